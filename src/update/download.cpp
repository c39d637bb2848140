/*
 * Downloads a program file into the update folder and lets it take its final name only after its
 * checks have passed. update_download holds the single download turn and runs one attempt per
 * route; run_attempt streams the body through a PartWriter, waits for the disk, then has
 * verify_part read the file back and publish it. Disk work runs on the blocking pool, while the
 * head and chunk handlers run on the engine thread. Progress, the busy flag and the verified file
 * share one mutex, through which ready_download and take_ready_download decide whether a file can
 * be handed over.
 */
#include "update/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "http/http.h"
#include "net/routes.h"
#include "platform/dirs.h"
#include "platform/errors.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "rt/blocking.h"
#include "rt/semaphore.h"
#include "text/text.h"
#include "update/file_check.h"
#include "update/part_writer.h"

namespace kq::update {
namespace {

constexpr std::chrono::seconds kDownloadTimeLimit{60};
constexpr const char* kUpdaterAgent = "KorvidQeld-Updater";
constexpr const char* kWriteFailed = "写入更新文件失败：";

// DL_STATE, whether a download runs, and what the last one verified; one lock for one update each.
struct Shared {
  std::mutex mutex;
  DlState state;
  bool busy = false;
  // Set together with phase "ready" and cleared when the next download begins, so it describes a
  // file only until that download may delete it.
  std::optional<VerifiedDownload> verified;
};

Shared& shared() {
  static Shared s;
  return s;
}

// Runs the change with the lock held. The mutex is not recursive, so the change must not call
// update_download_state, ready_download or anything else that locks it.
template <class F>
void change_state(F change) {
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  change(s.state);
}

// One download at a time: a second one waits for its turn.
rt::Semaphore& download_turn() {
  static rt::Semaphore turn(1);
  return turn;
}

// Marks the download as running for as long as it lives.
class BusyMark {
 public:
  BusyMark() { set(true); }
  ~BusyMark() { set(false); }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  static void set(bool busy) {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    s.busy = busy;
    // Forgotten in the same locked step that sets busy, before update_download removes the old
    // file from disk.
    if (busy) s.verified.reset();
  }
};

bool is_success(int status) { return status >= 200 && status <= 299; }

// The digest to compare with: trimmed and lower-cased, and only when it has 32 characters.
std::optional<std::string> expected_md5(const std::optional<std::string>& md5) {
  if (!md5) return std::nullopt;
  // Md5 answers lower-case digits, so the expected text is brought to the same form before the
  // plain comparison.
  std::string digest = text::ascii_lower(text::trim_white_space(*md5));
  if (digest.size() != 32) return std::nullopt;
  return digest;
}

Status make_private_dir(const std::filesystem::path& dir) {
  Status made = platform::create_dirs(dir);
  if (!made) return made;
  // Also narrows a folder that existed already with a wider mode.
  if (::chmod(dir.c_str(), 0700) != 0) return platform::system_error("chmod", errno);
  return {};
}

void remove_quietly(const std::filesystem::path& path) { (void)::unlink(path.c_str()); }

// Mode 755, the final name, and the folder synced so the rename survives a crash.
Status publish(const std::filesystem::path& part, const std::filesystem::path& target) {
  // The mode is set while the file still has its ".part" name, so the final name never shows a
  // program that cannot be executed. The rename stays within one folder and replaces the target in
  // one step.
  if (::chmod(part.c_str(), 0755) != 0) return platform::system_error("chmod", errno);
  if (::rename(part.c_str(), target.c_str()) != 0) return platform::system_error("rename", errno);
  Result<platform::UniqueFd> dir = platform::open_fd(target.parent_path(), O_RDONLY | O_DIRECTORY);
  if (dir) (void)::fsync(dir->get());
  return {};
}

// What the engine thread saw of one transfer; read by the task after the fetch has completed.
struct TransferMarks {
  std::uint64_t received = 0;
  std::optional<int> refused_status;
  bool left_https = false;
  bool past_size = false;
};

http::Request download_request(const DownloadOrder& order, const std::shared_ptr<PartWriter>& writer,
                               const std::shared_ptr<TransferMarks>& marks) {
  http::Request req;
  req.url = order.url;
  req.headers = {{"User-Agent", kUpdaterAgent}};
  req.time_limit = kDownloadTimeLimit;
  req.body_mode = http::BodyMode::kStream;
  // With a known size the engine's own limit is lifted, because on_chunk counts the bytes and can
  // report both numbers. Without one, 512 MiB (536870912 bytes) is the ceiling.
  req.body_limit = order.size > 0 ? std::numeric_limits<std::size_t>::max() : kUnsizedDownloadLimit;
  const std::uint64_t size = order.size;
  req.on_head = [marks, size](const http::Head& head) {
    if (!is_success(head.status)) {
      marks->refused_status = head.status;
      return false;
    }
    // The order's address was checked before the request; this checks where the redirects ended,
    // before any of the body is accepted.
    if (!head.final_url.starts_with("https://")) {
      marks->left_https = true;
      return false;
    }
    // The server's length is preferred for the progress display only; the size checks go on using
    // the order's size.
    const std::uint64_t total = head.content_length.value_or(size);
    change_state([total](DlState& s) { s.total = total; });
    return true;
  };
  req.on_chunk = [marks, writer, size](std::string_view piece) {
    // Counted before the piece is queued, so bytes past the expected size never reach the disk.
    // With size 1000 and 900 received, a piece of 200 makes 1100 and stops the transfer; a body
    // that ends short is left to verify_part.
    marks->received += piece.size();
    if (size > 0 && marks->received > size) {
      marks->past_size = true;
      return false;
    }
    return writer->push(piece);
  };
  return req;
}

std::string size_mismatch(std::uint64_t got, std::uint64_t expected) {
  return "文件大小不符（得到 " + std::to_string(got) + "，应为 " + std::to_string(expected) + "）";
}

// The attempt failure of a transfer that did not complete.
std::string transfer_failure(const http::Failure& failure, const TransferMarks& marks, const PartWriter& writer,
                             std::uint64_t size) {
  // The handlers' own reasons come first: when one of them stops the transfer, the engine's
  // failure text cannot say why. Only when none applies does the head decide between a transfer
  // that broke off and one that never got an answer.
  if (marks.refused_status) return "HTTP " + std::to_string(*marks.refused_status);
  if (marks.left_https) return "下载被重定向到非 https 地址";
  if (marks.past_size) return size_mismatch(marks.received, size);
  if (std::optional<Error> wrote = writer.write_failure()) return kWriteFailed + wrote->message;
  if (failure.head) return "下载中断：" + failure.text;
  return failure.text;
}

// How one route ended: verified, a failure that lets the next route try, or one that ends the call.
struct Attempt {
  // A failure that another route might cure is next_route, such as a wrong size or digest. Trouble
  // reading or publishing the local file is fatal, since another route would meet the same disk.
  enum class End { verified, next_route, fatal } end = End::next_route;
  std::string failure;
  VerifiedDownload file;
};

Attempt next_route(std::string failure) { return {Attempt::End::next_route, std::move(failure), {}}; }
Attempt fatal(std::string failure) { return {Attempt::End::fatal, std::move(failure), {}}; }

struct Paths {
  std::filesystem::path target;
  std::filesystem::path part;
};

// Checks a completely written ".part" file; answers the failure of the attempt, or none.
Attempt verify_part(const Paths& paths, const DownloadOrder& order, const ProgramKind& kind, std::uint64_t count) {
  // The counts are compared first, as they need no disk access; reading back and hashing the whole
  // file comes after.
  if (count == 0) return next_route("下载内容为空");
  if (order.size != 0 && count != order.size) return next_route(size_mismatch(count, order.size));
  Result<FileFacts> facts = read_file_facts(paths.part, kind);
  if (!facts) return fatal("读取更新文件失败：" + facts.message());
  // The count comes from the writer and the size from reading the file back, so a difference means
  // the file changed in between.
  if (facts->size != count) return fatal("读取更新文件失败：文件长度已改变");
  if (!facts->is_program) return next_route(std::string(kind.not_program_message()));
  const std::optional<std::string> expected = expected_md5(order.md5);
  if (expected && facts->md5 != *expected) {
    return next_route("MD5 校验失败（得到 " + facts->md5 + "，应为 " + *expected + "）");
  }
  // Reached only when the checks above have passed; from here on the file carries its final name
  // and there is no ".part" left.
  Status published = publish(paths.part, paths.target);
  if (!published) return fatal(kWriteFailed + published.message());
  return {Attempt::End::verified, {}, VerifiedDownload{paths.target.string(), count, facts->md5}};
}

rt::Async<Attempt> run_attempt(const net::Route& route, const DownloadOrder& order, const ProgramKind& kind,
                               const Paths& paths) {
  // Called by the writer on a pool thread after each written piece, so "downloaded" counts bytes
  // written to the file and not bytes received.
  auto progress = [](std::uint64_t written) { change_state([written](DlState& s) { s.downloaded = written; }); };
  const std::filesystem::path part = paths.part;
  // Jobs are named before they are awaited: g++ 12 frees temporaries of a co_await expression early.
  auto create_job = [part, progress] { return PartWriter::create(part, progress); };
  Result<Result<std::shared_ptr<PartWriter>>> created = co_await rt::run_blocking(std::move(create_job));
  // Two layers of result: the outer one fails when the job could not be run, the inner one when
  // the file could not be created.
  if (!created) co_return fatal(kWriteFailed + created.message());
  if (!*created) co_return fatal(kWriteFailed + created->message());
  std::shared_ptr<PartWriter> writer = std::move(*created).value();

  auto marks = std::make_shared<TransferMarks>();
  http::Request request = download_request(order, writer, marks);
  http::Outcome outcome = co_await route.client->fetch(std::move(request));
  // Runs after a failed transfer too: queued pieces may still be on their way to the disk, and the
  // file must be at rest before it is removed or the next route truncates it.
  auto finish_job = [writer] { return writer->finish(); };
  Result<Status> finished = co_await rt::run_blocking(std::move(finish_job));

  std::optional<std::string> failure;
  if (!outcome) {
    failure = transfer_failure(outcome.failure(), *marks, *writer, order.size);
  } else if (!finished || !*finished) {
    // The transfer itself succeeded here, but the last pieces, the sync or the close did not.
    failure = kWriteFailed + (finished ? finished->message() : finished.message());
  }
  Attempt attempt;
  if (failure) {
    attempt = next_route(std::move(*failure));
  } else {
    change_state([](DlState& s) { s.phase = "verifying"; });
    // Final only because finish() has already waited for the last queued piece.
    const std::uint64_t count = writer->written();
    // The job owns copies of its inputs, so it does not depend on this coroutine's references
    // while it runs on the pool.
    auto verify_job = [paths, order, kind, count] { return verify_part(paths, order, kind, count); };
    Result<Attempt> verified = co_await rt::run_blocking(std::move(verify_job));
    attempt = verified ? std::move(verified).value() : fatal("读取更新文件失败：" + verified.message());
  }
  if (attempt.end != Attempt::End::verified) {
    // After a verified attempt the ".part" name is gone through the rename; any other end leaves a
    // partial or refused file to delete.
    auto remove_job = [part] { remove_quietly(part); };
    Result<void> removed = co_await rt::run_blocking(std::move(remove_job));
    (void)removed;
  }
  co_return attempt;
}

}  // namespace

json::Value to_json(const DlState& state) {
  return json::Value(json::Object{{"phase", json::Value(state.phase)},
                                  {"downloaded", json::Value(state.downloaded)},
                                  {"total", json::Value(state.total)},
                                  {"message", json::Value(state.message)}});
}

DlState update_download_state() {
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  return s.state;
}

std::filesystem::path update_dir() {
  return platform::app_dir(platform::BaseFallback::current_folder) / "update";
}

std::optional<VerifiedDownload> ready_download() {
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  // While a download runs the old file may already be deleted, so busy rules it out whatever the
  // phase says.
  if (s.busy || s.state.phase != "ready") return std::nullopt;
  return s.verified;
}

std::optional<Handover> take_ready_download() {
  // The turn is taken before the state is read; the other way round, a download could start in
  // between and delete the file. It does not wait: a running download gives none at once. If no
  // file is ready, the permit is released on return.
  std::optional<rt::Permit> turn = download_turn().try_acquire();
  if (!turn) return std::nullopt;
  std::optional<VerifiedDownload> file = ready_download();
  if (!file) return std::nullopt;
  return Handover{std::move(*file), std::move(*turn)};
}

rt::Async<Result<std::string>> update_download(DownloadOrder order, ProgramKind kind) {
  if (!order.url.starts_with("https://")) co_return make_error("下载地址无效");
  // The name becomes part of a path below, and the allowed characters leave out the slash. Both
  // refusals come before the turn is requested, so a bad order neither waits nor disturbs a ready
  // file.
  if (!kind.is_allowed_file_name(order.name)) co_return make_error("更新文件名无效");
  rt::Permit turn = co_await download_turn().acquire();
  // Declared after the turn and therefore destroyed before it: busy is cleared while the turn is
  // still held, so it cannot wipe out the mark of the next download.
  BusyMark busy;

  const std::filesystem::path dir = update_dir();
  Status made = make_private_dir(dir);
  if (!made) co_return make_error("创建更新目录失败：" + made.message());
  const Paths paths{dir / order.name, dir / (order.name + ".part")};
  remove_quietly(paths.target);
  remove_quietly(paths.part);

  // The message depends on the phase: the file name while downloading, the full path once ready,
  // the failure text after an error.
  change_state([&order](DlState& s) { s = DlState{"downloading", 0, order.size, order.name}; });
  std::string last_failure;
  for (const net::Route& route : net::select_routes(order.url)) {
    Attempt attempt = co_await run_attempt(route, order, kind, paths);
    if (attempt.end == Attempt::End::fatal) co_return make_error(std::move(attempt.failure));
    if (attempt.end == Attempt::End::next_route) {
      last_failure = std::move(attempt.failure);
      continue;
    }
    // State and verified file change under one lock, so no reader sees "ready" with the file
    // missing. ready_download still answers none until the busy mark ends with this call.
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    s.state = DlState{"ready", attempt.file.size, attempt.file.size, attempt.file.path};
    s.verified = attempt.file;
    co_return attempt.file.path;
  }
  change_state([&last_failure](DlState& s) {
    s.phase = "error";
    s.message = last_failure;
  });
  co_return make_error("下载失败：" + last_failure);
}

}  // namespace kq::update
