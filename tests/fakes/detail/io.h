/*
 * Reads requests, writes answers, and stages waits, closes and resets for the fake endpoints. A
 * peer that leaves shows up as false or as the kind closed, not as an exception. read_request
 * works on a buffer owned by the caller, which carries surplus bytes over to the next request on
 * the same connection. The wait and close helpers act on the TCP socket underneath, even for a TLS
 * stream.
 */
#pragma once
// Coroutine helpers over a plain or TLS stream, shared by the server and the proxy.
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <string>

#include "fakes/detail/wire.h"
#include "fakes/server.h"

namespace kq::fakes::io {

namespace asio = boost::asio;
using asio::awaitable;
// With this token co_await yields a tuple such as {error_code, size} and does not throw on an I/O
// error.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// After the socket became readable: true when the peer closed or reset it (no data waiting).
inline bool peer_gone(asio::ip::tcp::socket& sock) {
  char c;
  // MSG_PEEK leaves the byte in place for the next real read, and MSG_DONTWAIT keeps the call from
  // blocking the thread that runs all the coroutines.
  ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

template <class Stream>
asio::ip::tcp::socket& tcp_of(Stream& s) {
  // Decided at compile time, since a plain socket has no next_layer() and the other branch would
  // not compile for it.
  if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) return s;
  else return s.next_layer();
}

// Waits until `until`, watching the connection: false when the peer went away meanwhile.
template <class Stream>
awaitable<bool> pause_until(Stream& s, Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  auto& sock = tcp_of(s);
  asio::steady_timer timer(sock.get_executor());
  while (Clock::now() < until) {
    timer.expires_at(until);
    // The operator finishes with whichever wait ends first and cancels the other; index 0 is the
    // timer, index 1 the socket.
    auto which = co_await (timer.async_wait(use_tuple) ||
                           sock.async_wait(asio::socket_base::wait_read, use_tuple));
    if (which.index() == 0) co_return true;
    if (peer_gone(sock)) co_return false;
    // Bytes are waiting (a pipelined request or a TLS record): finish the wait without watching.
    timer.expires_at(until);
    // A socket with unread bytes reports readable at once, so watching it again would make the
    // loop spin.
    co_await timer.async_wait(use_tuple);
    co_return true;
  }
  co_return true;
}

template <class Stream>
awaitable<bool> pause_for(Stream& s, Millis d) {
  if (d.count() <= 0) co_return true;
  co_return co_await pause_until(s, Clock::now() + d);
}

template <class Stream>
awaitable<bool> write_all(Stream& s, std::string_view data) {
  // The bytes are not copied, so the text behind the view must live until the co_await ends; a
  // temporary in the awaiting expression does.
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()), use_tuple);
  co_return !ec;
}

// Reads until the peer closes; for stalls, where nothing more will be answered.
template <class Stream>
awaitable<void> drain_until_closed(Stream& s) {
  char scratch[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) co_return;
  }
}

// Sends RST instead of FIN.
template <class Stream>
void reset(Stream& s) {
  boost::system::error_code ec;
  auto& sock = tcp_of(s);
  // Linger with a timeout of 0 makes close() drop unsent data and abort the connection, so it must
  // be set first.
  sock.set_option(asio::socket_base::linger(true, 0), ec);
  sock.close(ec);
}

template <class Stream>
void close(Stream& s) {
  boost::system::error_code ec;
  auto& sock = tcp_of(s);
  sock.shutdown(asio::socket_base::shutdown_send, ec);
  sock.close(ec);
}

struct ReadOutcome {
  // Starts as closed, so a return straight after a read error reports a closed connection, even in
  // mid-body.
  enum Kind { request, closed, malformed } kind = closed;
  wire::RequestHead head;
  std::string body;
  std::string error;
};

// Reads one request (head and body) from `s`; `buffer` keeps bytes that arrived beyond it.
template <class Stream>
awaitable<ReadOutcome> read_request(Stream& s, std::string& buffer, bool read_body = true) {
  ReadOutcome out;
  char chunk[16384];
  std::optional<std::size_t> end;
  for (;;) {
    end = wire::head_end(buffer);
    // A head can be complete yet too long, or pass 64 KiB with no end found, so both cases are
    // tested.
    if ((end && *end > wire::kHeadLimit) || (!end && buffer.size() > wire::kHeadLimit)) {
      out.kind = ReadOutcome::malformed;
      out.error = "request head too large";
      co_return out;
    }
    if (end) break;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) co_return out;  // closed (possibly mid-head)
    buffer.append(chunk, n);
  }
  // *end counts the closing "\r\n\r\n", which the parser does not want: "GET / HTTP/1.1" with it
  // is 18 bytes, of which 14 are parsed. The view points into buffer, so the erase comes after.
  auto head = wire::parse_request_head(std::string_view(buffer).substr(0, *end - 4));
  buffer.erase(0, *end);
  if (!head) {
    out.kind = ReadOutcome::malformed;
    out.error = head.message();
    co_return out;
  }
  out.head = std::move(head.value());
  if (!read_body) {
    out.kind = ReadOutcome::request;
    co_return out;
  }
  auto length = wire::content_length(out.head.headers);
  bool chunked = wire::is_chunked(out.head.headers);
  if (!length) {
    out.kind = ReadOutcome::malformed;
    out.error = length.message();
    co_return out;
  }
  if (*length && **length > wire::kBodyLimit) {
    out.kind = ReadOutcome::malformed;
    out.error = "request body too large";
    co_return out;
  }
  auto expect = find_header(out.head.headers, "Expect");
  // The interim answer goes out only when a body is expected and none of it has arrived; a client
  // waiting for it would otherwise stall.
  if (expect && wire::iequals(*expect, "100-continue") && buffer.empty() && (chunked || (*length && **length > 0))) {
    const bool sent = co_await write_all(s, "HTTP/1.1 100 Continue\r\n\r\n");
    if (!sent) co_return out;
  }
  for (;;) {
    if (chunked) {
      // Nothing is erased until the whole body is present, so each round decodes again from the
      // front of buffer.
      auto used = wire::decode_chunked(buffer, out.body, wire::kBodyLimit);
      if (!used) {
        out.kind = ReadOutcome::malformed;
        out.error = used.message();
        co_return out;
      }
      if (*used) {
        buffer.erase(0, **used);
        break;
      }
    } else {
      // Without a Content-Length the body is empty and the request is complete without another
      // read.
      std::size_t want = length->value_or(0);
      if (buffer.size() >= want) {
        out.body = buffer.substr(0, want);
        buffer.erase(0, want);
        break;
      }
    }
    // Bounds the raw bytes of a chunked body, whose size lines and trailers come on top of the
    // decoded text.
    if (buffer.size() > wire::kBodyLimit + wire::kHeadLimit) {
      out.kind = ReadOutcome::malformed;
      out.error = "request body too large";
      co_return out;
    }
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) co_return out;
    buffer.append(chunk, n);
  }
  out.kind = ReadOutcome::request;
  co_return out;
}

}  // namespace kq::fakes::io
