/*
 * Turns a child process that speaks JSON lines into calls that return futures. call() files a
 * promise under a new id and writes the request; a single reader thread splits the output into
 * lines, decodes them and fulfils the promises. mutex_ guards the id counter and the waiting
 * calls, while write_mutex_ keeps request lines whole; where both are needed, write_mutex_ is
 * taken first. finish() closes the child's input, and the end of the child's output then stops the
 * reader.
 */
#include "driver.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <fstream>

namespace kq::bench {

// Gathers six bits per character and emits a byte whenever eight are there. "TWE=" loses its
// padding, gives 'M' and 'a', and drops the two bits left over. A character outside the alphabet
// makes the whole result empty.
std::string base64_decode(std::string_view text) {
  static const auto table = [] {
    std::array<std::int16_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int16_t>(i);
    return t;
  }();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // An upper bound, cut to the real length at the end: three characters reserve 3 bytes and fill
  // 2.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t n = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return {};
    // At most the low 12 bits still matter here, so older bits may shift out at the top.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<char>((acc >> bits) & 0xff);
    }
  }
  out.resize(n);
  return out;
}

namespace {

// {"id":N,"bytes":"BASE64"} read without a JSON parser: the byte answers are most of the traffic and
// a general parser would put the benchmark's own time into the player's path.
bool read_bytes_line(std::string_view line, std::uint64_t& id, DriverAnswer& answer) {
  constexpr std::string_view kHead = "{\"id\":";
  constexpr std::string_view kBytes = ",\"bytes\":\"";
  // Accepts only this exact spelling, with the id first and no spaces; other lines go to the JSON
  // parser. {"id":7,"bytes":"TWE="} gives id 7 and the text "Ma".
  if (!line.starts_with(kHead) || !line.ends_with("\"}")) return false;
  const auto digits = line.substr(kHead.size());
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc()) return false;
  const std::string_view rest(end, static_cast<std::size_t>(line.data() + line.size() - end));
  if (!rest.starts_with(kBytes)) return false;
  answer.kind = DriverAnswer::Kind::bytes;
  answer.text = base64_decode(rest.substr(kBytes.size(), rest.size() - kBytes.size() - 2));
  return true;
}

// Runs on the reader thread, where an escaping exception would end the process, so a malformed
// line becomes a lost answer. A missing id reads as 0, which matches no call because ids start at
// 1.
void read_json_line(std::string_view text, std::uint64_t& id, DriverAnswer& answer) {
  try {
    auto line = nlohmann::json::parse(text);
    id = line.value("id", std::uint64_t{0});
    if (line.contains("bytes")) {
      answer.kind = DriverAnswer::Kind::bytes;
      answer.text = base64_decode(line["bytes"].get_ref<const std::string&>());
    } else if (line.contains("err")) {
      answer.kind = DriverAnswer::Kind::err;
      answer.text = line["err"].get<std::string>();
    } else {
      answer.kind = DriverAnswer::Kind::ok;
      answer.value = std::move(line["ok"]);
    }
  } catch (const std::exception&) {
    answer.kind = DriverAnswer::Kind::lost;
  }
}

}  // namespace

// The reader thread uses this object and has to be joined before the members go.
Driver::~Driver() { finish(); }

bool Driver::start(const std::string& exe, const std::string& data_dir, const std::string& log_file) {
  SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.stderr_file = log_file;
  options.extra_env = {{"LOCALAPPDATA", data_dir}};
  Spawned child = spawn_child({exe}, options);
  if (child.pid < 0) return false;
  pid_ = child.pid;
  to_ = child.pipes.to_child;
  from_ = child.pipes.from_child;
  // The reader must be running before the first call, whose answer it delivers.
  reader_ = std::thread([this] { read_answers(); });
  // Any answer, even a refusal, shows that start-up is over and the table answers.
  auto first = call("seg_progress", {{"id", "none"}});
  return first.wait_for(std::chrono::seconds(30)) == std::future_status::ready && first.get().kind != DriverAnswer::Kind::lost;
}

std::future<DriverAnswer> Driver::call(const std::string& command, const nlohmann::json& args) {
  std::promise<DriverAnswer> promise;
  auto future = promise.get_future();
  // Writes have a lock of their own: the reader must be able to hand answers over while a write waits.
  std::lock_guard write_lock(write_mutex_);
  std::string line;
  {
    std::lock_guard lock(mutex_);
    if (to_ < 0) {
      promise.set_value({});
      return future;
    }
    const std::uint64_t id = next_id_++;
    line = nlohmann::json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
    // Registered before the line is written; otherwise a quick answer could find no one waiting
    // and be dropped.
    waiting_.emplace(id, std::move(promise));
  }
  {
    std::size_t done = 0;
    // A pipe may take only part of a line at once.
    while (done < line.size()) {
      const ssize_t n = write(to_, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  return future;
}

DriverAnswer Driver::call_wait(const std::string& command, const nlohmann::json& args) {
  return call(command, args).get();
}

void Driver::read_answers() {
  std::string pending;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(from_, buf, sizeof buf);
    if (n <= 0) break;
    // Bytes before this point were already searched and hold no newline. Once a line has been
    // removed, the search restarts at 0.
    std::size_t start = pending.size();
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = 0) {
      const Clock::time_point at = Clock::now();
      DriverAnswer answer;
      answer.at = at;
      std::uint64_t id = 0;
      // A view into pending, so it must be decoded before the erase below.
      const std::string_view text = std::string_view(pending).substr(0, nl);
      if (!read_bytes_line(text, id, answer)) read_json_line(text, id, answer);
      pending.erase(0, nl + 1);
      std::lock_guard lock(mutex_);
      if (auto it = waiting_.find(id); it != waiting_.end()) {
        it->second.set_value(std::move(answer));
        waiting_.erase(it);
      }
    }
  }
  std::lock_guard lock(mutex_);
  // The output has ended, so each call still waiting gets a default answer, whose kind is lost.
  for (auto& [id, promise] : waiting_) promise.set_value({});
  waiting_.clear();
}

double Driver::peak_rss_mib() const {
  if (pid_ < 0 || finished_) return 0;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmHWM: 2048 kB" gives 2.0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // "VmHWM:  1234 kB"
  }
  return 0;
}

// A second call returns a default result with exit code -1. The order matters: closing the input
// lets the child end, the reader is joined once the output ends, and only then is from_ closed and
// the child reaped.
Ended Driver::finish() {
  if (finished_ || pid_ < 0) return {};
  finished_ = true;
  {
    std::lock_guard write_lock(write_mutex_);
    std::lock_guard lock(mutex_);
    close(to_);
    to_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  close(from_);
  from_ = -1;
  return wait_child(pid_);
}

}  // namespace kq::bench
