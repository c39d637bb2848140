#pragma once
// The command driver as a child process: requests written as JSON lines, answers read back by id, each
// wait with a deadline. A session that is still running when it goes away is killed.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace kq::integration {

// Deadlines of the waits: generous, since they only end a hung test, never judge its speed.
inline constexpr std::chrono::seconds kAnswerDeadline{30};

// One answer line of the driver.
struct Answer {
  enum class Kind { ok, err, bytes, unreadable };
  Kind kind = Kind::unreadable;
  json::Value ok;       // the answer value when kind == ok
  std::string ok_text;  // that value as the driver wrote it
  std::string text;     // the message when kind == err, base64 when kind == bytes, the line otherwise
  std::string line;     // the whole line as received
  json::Value id;       // the id the line carries (null when it carries none)
};

// Environment changes for the driver: a variable set (value) or removed (nullopt).
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Environment for a driver whose data folder lies in `local_app_data`, with no proxy, no diagnostics
// probe and nothing else of the test's own environment that the driver reads.
EnvChanges driver_env(const std::filesystem::path& local_app_data);

class DriverSession {
 public:
  DriverSession() = default;
  ~DriverSession();
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  // Starts the driver with this process's environment changed by `env`. False when it cannot start.
  bool start(const EnvChanges& env);
  bool running() const { return pid_ > 0; }

  // Sends one request and reads lines until the answer with its id; nothing at end of output or when
  // the deadline passes. Lines of other ids that arrive meanwhile are kept for take_answer.
  std::optional<Answer> call(std::string_view command, std::string_view args_json = "{}");

  // Sends one request without waiting; answers the id it was given.
  long long send(std::string_view command, std::string_view args_json = "{}");
  // Reads until the answer with `id` has arrived (or returns one already kept).
  std::optional<Answer> take_answer(long long id);
  // The next whole line of output; nothing at end of output or after the deadline.
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);

  // Closes the input, reads what is left, and waits for the exit: the exit status, or nothing when the
  // driver was ended by a signal or did not end before the deadline (it is then killed).
  std::optional<int> finish(std::vector<std::string>* rest_lines = nullptr);
  // Ends the driver with SIGKILL and reaps it; the lines it wrote before can still be read.
  void kill_now();

 private:
  bool write(std::string_view text);  // false when the pipe is closed
  bool fill(std::chrono::steady_clock::time_point deadline);
  void close_fds();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool out_ended_ = false;
  std::string buffered_;
  long long next_id_ = 1;
  std::map<long long, Answer> kept_;
};

// Reads one answer line.
Answer read_answer(const std::string& line);

// The answer as text for failure messages.
std::string describe(const std::optional<Answer>& answer);

// The compact JSON text of a value, for comparisons and messages.
std::string compact(const json::Value& value);

}  // namespace kq::integration
