#include "driver.h"

#include <unistd.h>

namespace kq::bench {

std::string base64_decode(std::string_view text) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) continue;  // padding
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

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
    waiting_.emplace(id, std::move(promise));
  }
  {
    std::size_t done = 0;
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
    std::size_t start = pending.size();
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = 0) {
      const Clock::time_point at = Clock::now();
      DriverAnswer answer;
      answer.at = at;
      std::uint64_t id = 0;
      try {
        auto line = nlohmann::json::parse(std::string_view(pending).substr(0, nl));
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
      pending.erase(0, nl + 1);
      std::lock_guard lock(mutex_);
      if (auto it = waiting_.find(id); it != waiting_.end()) {
        it->second.set_value(std::move(answer));
        waiting_.erase(it);
      }
    }
  }
  std::lock_guard lock(mutex_);
  for (auto& [id, promise] : waiting_) promise.set_value({});
  waiting_.clear();
}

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
