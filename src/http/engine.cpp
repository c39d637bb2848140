// The engine thread: one io_context thread drives one curl multi handle per client through
// curl_multi_socket_action. Every curl call on a multi handle and its transfers happens on that thread.
#include <curl/curl.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/detail/setup.h"
#include "http/http.h"
#include "text/text.h"

namespace kq::http::detail {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(Outcome)>;

struct EngineCore {
  asio::io_context io{1};
  // Keeps io.run() from returning while the engine is idle; shutdown() resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
  std::thread thread;
  // A copy, because thread.get_id() no longer names the thread once it has been joined.
  std::thread::id thread_id;

  std::mutex mu;
  std::condition_variable joined_cv;
  bool accepting = true;  // under mu
  bool stopping = false;  // under mu: a shutdown has begun
  bool joined = false;    // under mu
  std::vector<std::weak_ptr<ClientCore>> clients;  // under mu

  bool on_engine_thread() const { return std::this_thread::get_id() == thread_id; }

  // Posts fn to the engine thread; false when the engine takes no more work.
  template <class Fn>
  bool try_post(Fn&& fn) {
    // accepting is tested and the work is queued under one lock. shutdown() clears the flag from a
    // job on the engine thread, so work accepted before that is in the queue while io.run() is
    // still going, and it gets run.
    std::lock_guard lock(mu);
    if (!accepting) return false;
    asio::post(io, std::forward<Fn>(fn));
    return true;
  }

  // Runs fn on the engine thread, or once the engine thread has ended.
  template <class Fn>
  void run_on_engine(Fn fn) {
    std::unique_lock lock(mu);
    if (accepting) {
      asio::post(io, std::move(fn));
      return;
    }
    // With the engine thread joined, nothing can touch the client at the same time as fn. On the
    // engine thread itself, waiting for its own end would never finish, so fn runs directly.
    if (!on_engine_thread()) joined_cv.wait(lock, [&] { return joined; });
    lock.unlock();
    fn();
  }
};

// One request from start_fetch to complete(). While it runs, ClientCore::transfers owns it and
// curl holds raw pointers to it; its client member in turn keeps the client alive until finish()
// takes it out of the map.
struct Transfer {
  // Move construction only: any_completion_handler's move assignment wraps the handler in itself.
  explicit Transfer(Handler h) : handler(std::move(h)) {}

  std::shared_ptr<ClientCore> client;
  Request req;
  Handler handler;
  asio::any_io_executor handler_ex;  // the caller's executor, tracking outstanding work
  asio::cancellation_slot slot;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  bool connected = false;
  bool head_done = false;
  bool decoding = false;  // curl decodes gzip/br for us
  // Set by a callback just before it aborts the transfer. curl then reports only a general write
  // error, so outcome_of() reads the real reason from here.
  enum class Stop { kNone, kHeadOnly, kTooLarge, kCaller } stop = Stop::kNone;
  std::vector<Header> pending;  // headers of the answer being received
  Head head;
  std::string body;
  // Body bytes after decoding, counted against body_limit in kStream mode too, where body stays
  // empty.
  std::size_t received = 0;

  ~Transfer() {
    // The easy handle goes first, since it still refers to the header list.
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }
};

// Waits on one of curl's sockets. The sockets map and each pending wait share ownership, so the
// flags stay valid when a wait completes after curl has dropped the socket.
struct SocketWatch {
  SocketWatch(asio::io_context& io, curl_socket_t s) : sd(io, s), fd(s) {}
  asio::posix::stream_descriptor sd;
  curl_socket_t fd;
  int what = 0;
  // At most one wait is pending per direction; arm() sets the flag and the wait's completion
  // clears it.
  bool reading = false;
  bool writing = false;
  bool removed = false;  // curl is done with the socket: never touch the client again from its waits

  void forget() {
    removed = true;
    sd.release();  // curl owns and closes the descriptor; release also ends pending waits
  }
};

struct ClientCore : std::enable_shared_from_this<ClientCore> {
  ClientCore(std::shared_ptr<EngineCore> e, ClientConfig c)
      : engine(std::move(e)), config(std::move(c)), timer(engine->io) {}
  ~ClientCore() {
    close_all();
    curl_slist_free_all(resolve_list);
  }

  // Declared ahead of timer and sockets, which use engine->io: members are built in this order and
  // destroyed in reverse.
  std::shared_ptr<EngineCore> engine;
  ClientConfig config;
  CURLM* multi = nullptr;
  curl_slist* resolve_list = nullptr;
  asio::steady_timer timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
  // Keyed by the raw pointer that curl hands back through CURLINFO_PRIVATE; the value keeps the
  // object alive.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> transfers;

  void start(std::shared_ptr<Transfer> t);
  void cancel(Transfer* t);
  void act(curl_socket_t s, int events);
  void arm(const std::shared_ptr<SocketWatch>& w);
  void on_ready(const std::shared_ptr<SocketWatch>& w, int event);
  void finish(Transfer* t, Outcome outcome);
  void close_all();
};

namespace {

// The handler travels in a shared box: a lambda holding it could be copied, and any_completion_handler
// built from an lvalue of itself wraps itself endlessly.
struct Completion {
  Handler handler;
  std::optional<Outcome> outcome;
  asio::cancellation_slot slot;
};

// Ends a transfer by moving its handler and executor out, so it may run only once per transfer.
// The handler is posted, never called from here, and so runs on the caller's executor and not
// inside a curl loop.
void complete(Transfer& t, Outcome outcome) {
  auto box = std::make_shared<Completion>(Completion{std::move(t.handler), std::move(outcome), t.slot});
  // Moved, never copied: one owner of the work-tracking executor, released on the caller's side.
  auto ex = std::move(t.handler_ex);
  asio::post(ex, [box] {
    // The cancel function is taken out before the handler runs, because the resumed code may reuse
    // or destroy the signal behind the slot.
    if (box->slot.is_connected()) box->slot.clear();
    std::move(box->handler)(std::move(*box->outcome));
  });
}

Failure make_failure(FailureKind kind, std::string text, const Transfer* t = nullptr) {
  Failure f{kind, false, std::move(text), std::nullopt};
  if (t && t->head_done) f.head = t->head;
  return f;
}

// Readiness that arrived while curl was still reading: the reactor reports only new edges.
bool ready_now(curl_socket_t fd, int event) {
  pollfd p{fd, static_cast<short>(event == CURL_CSELECT_IN ? POLLIN : POLLOUT), 0};
  // poll reports errors and hang-ups unasked; the mask counts only the direction that was asked
  // for.
  return ::poll(&p, 1, 0) > 0 && (p.revents & p.events);
}

// ---- curl callbacks -------------------------------------------------------------------------------

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // curl passes header lines with their line end, so the blank line "\r\n" that closes a head
  // becomes empty here.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_length(std::string_view v) {
  // The largest 19-digit number is below 2^64, so n cannot overflow. A longer or non-numeric value
  // counts as no length, and on_body() alone then enforces the limit.
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// True when this blank line ends an interim head: 1xx, or a redirect that curl follows next.
bool interim_head(long status, const std::vector<Header>& headers) {
  // 100, and 302 with a Location, are interim; 304, and 302 without a Location, are final. The
  // redirect that exceeds the limit of 10 counts as interim too, so that failure carries no head.
  if (status < 200) return true;
  if (status < 300 || status >= 400 || status == 304) return false;
  for (const Header& h : headers)
    if (text::ascii_iequals(h.name, "Location") && !h.value.empty()) return true;
  return false;
}

void build_head(Transfer& t, long status) {
  Head& h = t.head;
  h.status = static_cast<int>(status);
  h.headers = std::move(t.pending);
  t.pending.clear();
  if (auto ct = h.header("Content-Type")) h.content_type = std::string(*ct);
  auto encoding = h.header("Content-Encoding");
  // Content-Length counts the encoded bytes. For a gzip body of 500 bytes that unpacks to 2000,
  // keeping 500 would misstate the body the caller receives.
  bool decoded = t.decoding && encoding && !text::ascii_iequals(*encoding, "identity");
  if (auto cl = h.header("Content-Length"); cl && !decoded) h.content_length = parse_length(*cl);
  char* url = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
  if (url) h.final_url = url;
  // From here on, on_header() ignores further lines as trailers and on_body() starts to keep data.
  t.head_done = true;
}

// Decides what happens after the final head; false stops the transfer.
bool accept_head(Transfer& t) {
  if (t.req.on_head && !t.req.on_head(t.head)) {
    t.stop = Transfer::Stop::kCaller;
    return false;
  }
  // The length in a HEAD answer describes a body that is not sent, so it must not trip the limit
  // below.
  if (t.req.method == Method::kHead) return true;
  if (t.req.body_mode == BodyMode::kHeadOnly) {
    t.stop = Transfer::Stop::kHeadOnly;
    return false;
  }
  if (t.head.content_length && *t.head.content_length > t.req.body_limit) {
    t.stop = Transfer::Stop::kTooLarge;
    return false;
  }
  // The check above bounds this by body_limit, so a server cannot cause a larger reservation by
  // announcing a huge length.
  if (t.req.body_mode == BodyMode::kWhole && t.head.content_length) t.body.reserve(*t.head.content_length);
  return true;
}

// Gathers lines into pending until a blank line ends the head. Returning anything but len makes
// curl abort the transfer, which is how accept_head() stops it.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t.head_done) return len;  // trailers
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // Every status line begins a new answer, so headers of the one before must not leak into it.
    t.pending.clear();
    return len;
  }
  std::string_view bare = trim_ows(line);
  if (bare.empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (interim_head(status, t.pending)) {
      t.pending.clear();
      return len;
    }
    build_head(t, status);
    return accept_head(t) ? len : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.pending.empty()) {
    t.pending.back().value.append(" ").append(bare);  // folded continuation line
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.pending.push_back({std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t.head_done) return len;
  // received never exceeds body_limit, so the subtraction cannot wrap, as received + len could.
  // With a limit of 100 and 90 received, a chunk of 10 passes and one of 11 stops the transfer.
  if (len > t.req.body_limit - t.received) {
    t.stop = Transfer::Stop::kTooLarge;
    return 0;
  }
  t.received += len;
  if (t.req.body_mode == BodyMode::kStream) {
    if (t.req.on_chunk && !t.req.on_chunk(std::string_view(data, len))) {
      t.stop = Transfer::Stop::kCaller;
      return 0;
    }
    return len;
  }
  t.body.append(data, len);
  return len;
}

// curl calls this when the connection, TLS included, is ready and the request is about to be sent.
// The flag is never reset, so a failed connection to a redirect's target is reported as
// kTransport, not kConnect.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
  auto& c = *static_cast<ClientCore*>(user);
  auto it = c.sockets.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it != c.sockets.end()) {
      // Must happen before curl closes the descriptor, so that Asio neither waits on it nor closes
      // it a second time.
      it->second->forget();
      c.sockets.erase(it);
    }
    return 0;
  }
  if (it == c.sockets.end()) it = c.sockets.emplace(s, std::make_shared<SocketWatch>(c.engine->io, s)).first;
  it->second->what = what;
  c.arm(it->second);
  return 0;
}

int on_timer(CURLM*, long ms, void* user) {
  auto& c = *static_cast<ClientCore*>(user);
  // curl wants a single timer per multi handle: each call replaces the previous deadline, and a
  // negative value only removes it.
  c.timer.cancel();
  if (ms < 0) return 0;
  c.timer.expires_after(Millis(ms));
  // Even a delay of 0 goes through the io_context, because curl must not be re-entered from its
  // own callback. The weak pointer keeps a waiting timer from prolonging the client's life.
  c.timer.async_wait([weak = c.weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

// ---- outcome of a finished transfer --------------------------------------------------------------

struct CodeText {
  CURLcode code;
  const char* text;
};

constexpr CodeText kCodeTexts[] = {
    {CURLE_COULDNT_RESOLVE_HOST, "host name not resolved"},
    {CURLE_COULDNT_RESOLVE_PROXY, "proxy name not resolved"},
    {CURLE_COULDNT_CONNECT, "connection failed"},
    {CURLE_SSL_CONNECT_ERROR, "TLS handshake failed"},
    {CURLE_PEER_FAILED_VERIFICATION, "server certificate not trusted"},
    {CURLE_SSL_CACERT_BADFILE, "trusted certificates unreadable"},
    {CURLE_TOO_MANY_REDIRECTS, "too many redirects"},
    {CURLE_GOT_NOTHING, "empty reply"},
    {CURLE_SEND_ERROR, "sending failed"},
    {CURLE_RECV_ERROR, "receiving failed"},
    {CURLE_PARTIAL_FILE, "body ended early"},
    {CURLE_BAD_CONTENT_ENCODING, "body decoding failed"},
    {CURLE_WEIRD_SERVER_REPLY, "malformed reply"},
    {CURLE_HTTP2, "HTTP/2 failure"},
    {CURLE_HTTP2_STREAM, "HTTP/2 stream failure"},
    {CURLE_OUT_OF_MEMORY, "out of memory"},
};

std::string code_text(CURLcode code) {
  for (const auto& e : kCodeTexts)
    if (e.code == code) return e.text;
  return "transfer failed";
}

// curl's own error texts name hosts, ports and times; only our fixed texts leave the engine.
Failure classify(CURLcode code, const Transfer& t) {
  // These two codes keep their kind in every phase, for instance when a redirect leads to a scheme
  // that is not allowed.
  if (code == CURLE_UNSUPPORTED_PROTOCOL) return make_failure(FailureKind::kRefusedScheme, "scheme not allowed", &t);
  if (code == CURLE_URL_MALFORMAT) return make_failure(FailureKind::kBadRequest, "invalid address", &t);
  FailureKind phase = !t.connected ? FailureKind::kConnect
                      : t.head_done ? FailureKind::kBody
                                    : FailureKind::kTransport;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    Failure f = make_failure(phase, phase == FailureKind::kConnect ? "connection timed out" : "request timed out", &t);
    f.timed_out = true;
    return f;
  }
  return make_failure(phase, code_text(code), &t);
}

Outcome outcome_of(CURLcode code, Transfer& t) {
  // stop is looked at before code: a callback's abort reaches us as a curl error, yet for
  // kHeadOnly it is a success with an empty body.
  switch (t.stop) {
    case Transfer::Stop::kHeadOnly:
      return Response{t.head, {}};
    case Transfer::Stop::kTooLarge:
      return make_failure(FailureKind::kTooLarge, "response body too large", &t);
    case Transfer::Stop::kCaller:
      return make_failure(FailureKind::kStopped, "stopped", &t);
    case Transfer::Stop::kNone:
      break;
  }
  if (code != CURLE_OK) return classify(code, t);
  // curl can report success without on_header() having accepted a final head; the response then
  // still gets curl's last status and address.
  if (!t.head_done) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    build_head(t, status);
  }
  return Response{std::move(t.head), std::move(t.body)};
}

}  // namespace

// ---- the client's multi handle ---------------------------------------------------------------------

void ClientCore::arm(const std::shared_ptr<SocketWatch>& w) {
  // busy points to the member reading or writing, so one lambda serves both directions.
  auto wait = [this, w](asio::posix::descriptor_base::wait_type type, bool SocketWatch::*busy, int event) {
    if ((*w).*busy) return;
    (*w).*busy = true;
    // The wait holds w strongly but the client weakly: an idle connection must not keep its client
    // alive. The busy flag is cleared ahead of the checks, or the direction could never be armed
    // again.
    w->sd.async_wait(type, [weak = weak_from_this(), w, busy, event](boost::system::error_code ec) {
      (*w).*busy = false;
      if (ec || w->removed) return;
      if (auto self = weak.lock()) self->on_ready(w, event);
    });
  };
  if (w->what & CURL_POLL_IN) wait(asio::posix::descriptor_base::wait_read, &SocketWatch::reading, CURL_CSELECT_IN);
  if (w->what & CURL_POLL_OUT) wait(asio::posix::descriptor_base::wait_write, &SocketWatch::writing, CURL_CSELECT_OUT);
}

void ClientCore::on_ready(const std::shared_ptr<SocketWatch>& w, int event) {
  act(w->fd, event);
  // curl may have dropped the socket during act(); its descriptor must not be touched after that.
  if (w->removed) return;
  arm(w);
  // Only reads can leave data behind that no new edge will announce.
  if (event != CURL_CSELECT_IN || !(w->what & CURL_POLL_IN) || !ready_now(w->fd, event)) return;
  // Posted rather than looped, so that a fast connection leaves room for the other sockets, timers
  // and cancellations.
  asio::post(engine->io, [weak = weak_from_this(), w, event] {
    auto self = weak.lock();
    if (self && !w->removed) self->on_ready(w, event);
  });
}

// Tells curl about a ready socket or an expired timer, then finishes each transfer that curl
// reports as done.
void ClientCore::act(curl_socket_t s, int events) {
  if (!multi) return;
  auto keep = shared_from_this();  // a finishing transfer may drop the last other reference
  int running = 0;
  curl_multi_socket_action(multi, s, events, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    // Copied now, because msg is no longer valid once finish() has removed the easy handle.
    // outcome_of() likewise runs before finish(), while it can still query that handle.
    CURLcode code = msg->data.result;
    finish(t, outcome_of(code, *t));
  }
}

void ClientCore::finish(Transfer* t, Outcome outcome) {
  auto it = transfers.find(t);
  // A transfer no longer in the map has already completed, so a second call does nothing and the
  // handler runs once.
  if (it == transfers.end()) return;
  // Taken out of the map before the erase, so that the transfer lives until complete() has moved
  // its handler away.
  auto owned = std::move(it->second);
  transfers.erase(it);
  curl_multi_remove_handle(multi, owned->easy);
  curl_easy_cleanup(owned->easy);  // a transfer cut short closes its connection here
  owned->easy = nullptr;
  complete(*owned, std::move(outcome));
}

void ClientCore::start(std::shared_ptr<Transfer> t) {
  if (!multi) return complete(*t, make_failure(FailureKind::kShutdown, "engine shut down"));
  t->easy = curl_easy_init();
  if (!t->easy) return complete(*t, make_failure(FailureKind::kTransport, "out of memory"));
  t->decoding = setup_easy(t->easy, config, t->req, resolve_list, &t->header_list);
  curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(t->easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(t->easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(t->easy, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(t->easy, CURLOPT_PREREQDATA, t.get());
  Transfer* raw = t.get();
  // Registered before curl sees it, so that finish() finds it if adding fails. No I/O is started
  // here: adding the handle makes curl set its timer, and act() takes over from there.
  transfers.emplace(raw, std::move(t));
  if (curl_multi_add_handle(multi, raw->easy) != CURLM_OK)
    finish(raw, make_failure(FailureKind::kTransport, "transfer not started"));
}

void ClientCore::cancel(Transfer* t) {
  // t serves only as a key until the map confirms that the transfer is still running.
  if (!transfers.count(t)) return;  // already finished
  // The transfer's own reference to the client may be the last one, and finish() drops it.
  auto keep = shared_from_this();
  finish(t, make_failure(FailureKind::kStopped, "stopped", t));
}

// Completes all transfers with kShutdown before it frees the multi handle. Clearing multi makes
// later calls return early, so shutdown() and the destructor can both call it.
void ClientCore::close_all() {
  if (!multi) return;
  while (!transfers.empty())
    finish(transfers.begin()->first, make_failure(FailureKind::kShutdown, "engine shut down"));
  curl_multi_cleanup(multi);  // closes the idle connections; their sockets are removed on the way
  multi = nullptr;
  for (auto& [fd, w] : sockets) w->forget();
  sockets.clear();
  timer.cancel();
}

// ---- entry points ---------------------------------------------------------------------------------

void start_fetch(const std::shared_ptr<ClientCore>& core, Request request, asio::any_io_executor caller_ex,
                 Handler handler) {
  // Tracked work keeps the caller's io_context running until the handler has been posted, even if
  // it has nothing else to do.
  asio::any_io_executor ex = asio::prefer(std::move(caller_ex), asio::execution::outstanding_work.tracked);
  // Read before the handler is moved into the transfer.
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto t = std::make_shared<Transfer>(std::move(handler));
  t->handler_ex = std::move(ex);
  t->slot = slot;
  t->client = core;
  t->req = std::move(request);
  // A refused request never reaches the engine thread, but it still completes through a post to
  // the caller's executor.
  if (auto refused = check_request(t->req)) return complete(*t, std::move(*refused));

  std::weak_ptr<Transfer> weak = t;
  EngineCore* engine = core->engine.get();
  if (t->slot.is_connected()) {
    // Runs wherever the signal is emitted, so it only posts the cancellation. The weak pointers
    // keep a slot that was never triggered from holding the transfer or the client.
    t->slot.assign([weak, engine = core->engine, core = std::weak_ptr<ClientCore>(core)](asio::cancellation_type) {
      engine->try_post([weak, core] {
        auto c = core.lock();
        auto tr = weak.lock();
        if (c && tr) c->cancel(tr.get());
      });
    });
  }
  bool posted = engine->try_post([t]() mutable {
    // start() may finish the transfer at once and drop its reference to the client; c keeps the
    // client alive until start() returns.
    auto c = t->client;
    c->start(std::move(t));
  });
  // The lambda took a copy of t, so the transfer is still here to be completed.
  if (!posted) complete(*t, make_failure(FailureKind::kShutdown, "engine shut down"));
}

// The descriptors of the process open at this moment.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);  // the listing's own descriptor, gone afterwards
    while (dirent* e = ::readdir(dir)) {
      // Skips "." and ".."; the other names are descriptor numbers.
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.push_back(std::atoi(e->d_name));
    }
    ::closedir(dir);
  }
  return fds;
}

// curl's multi handle opens its wake-up socket pair without close-on-exec: whatever appeared meanwhile
// gets it (a descriptor another thread opened then only gains what it should have had anyway).
CURLM* multi_init_close_on_exec() {
  const std::vector<int> before = open_descriptors();
  CURLM* multi = curl_multi_init();
  for (int fd : open_descriptors()) {
    // If 0, 1, 2 and 5 were open before and 7 and 8 appear afterwards, only 7 and 8 get the flag.
    if (std::find(before.begin(), before.end(), fd) == before.end()) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  return multi;
}

std::shared_ptr<ClientCore> make_client_core(const std::shared_ptr<EngineCore>& engine, ClientConfig config,
                                             curl_slist* resolve_list) {
  auto* raw = new ClientCore(engine, std::move(config));
  // The last reference can be dropped on any thread, so the deleter passes the deletion to the
  // engine thread, where the multi handle is used.
  std::shared_ptr<ClientCore> core(raw, [](ClientCore* c) {
    auto e = c->engine;  // keeps the io_context alive while the client is torn down
    e->run_on_engine([c] { delete c; });
  });
  core->resolve_list = resolve_list;
  core->multi = multi_init_close_on_exec();
  if (!core->multi) return nullptr;
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETFUNCTION, &on_socket);
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETDATA, raw);
  curl_multi_setopt(core->multi, CURLMOPT_TIMERFUNCTION, &on_timer);
  curl_multi_setopt(core->multi, CURLMOPT_TIMERDATA, raw);
  curl_multi_setopt(core->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(core->config.max_idle_per_host));
  std::lock_guard lock(engine->mu);
  // Testing accepting and registering the client share one lock: either the shutdown job finds the
  // client in the list, or the client is closed here.
  if (!engine->accepting) core->close_all();
  // Entries of deleted clients are dropped on each creation, so the list does not grow without
  // end.
  std::erase_if(engine->clients, [](const std::weak_ptr<ClientCore>& w) { return w.expired(); });
  engine->clients.push_back(core);
  return core;
}

}  // namespace kq::http::detail

namespace kq::http {

namespace asio = boost::asio;
using detail::EngineCore;

Engine::Engine() : core_(std::make_shared<EngineCore>()) {
  static std::once_flag curl_once;
  // curl's global set-up runs once per process, before this engine's thread starts.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  core_->thread = std::thread([core = core_.get()] { core->io.run(); });
  core_->thread_id = core_->thread.get_id();
}

Engine::~Engine() { shutdown(); }

// Order matters: queue the closing job, release the guard, then join without holding mu, which
// that job needs.
void Engine::shutdown() {
  EngineCore& e = *core_;
  {
    std::unique_lock lock(e.mu);
    if (e.stopping) {
      // One caller joins the thread; the others wait for it, so that every caller returns after the end.
      if (!e.on_engine_thread()) e.joined_cv.wait(lock, [&] { return e.joined; });
      return;
    }
    e.stopping = true;
    asio::post(e.io, [&e] {
      std::vector<std::shared_ptr<detail::ClientCore>> live;
      {
        std::lock_guard inner(e.mu);
        e.accepting = false;
        for (auto& w : e.clients)
          if (auto c = w.lock()) live.push_back(std::move(c));
        e.clients.clear();
      }
      // Done without mu: the last reference to a client may go here, and its deleter locks mu in
      // run_on_engine().
      for (auto& c : live) c->close_all();
    });
    // io.run() now returns as soon as the queue is empty and no wait is left.
    e.guard.reset();
  }
  e.thread.join();
  std::lock_guard lock(e.mu);
  // Releases other callers of shutdown() and any deleter waiting in run_on_engine().
  e.joined = true;
  e.joined_cv.notify_all();
}

Engine& shared_engine() {
  // Built on the first call, which C++ makes thread-safe, and shut down by its destructor at
  // process exit.
  static Engine engine;
  return engine;
}

}  // namespace kq::http

namespace kq::http {
// The proxy address in it is the completed form that create() stored.
const ClientConfig& Client::config() const { return core_->config; }
}  // namespace kq::http
