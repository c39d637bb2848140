#pragma once
// The update download: fetches the program asset into the private update folder over the routes of
// its address, one download at a time, as "{name}.part"; only a file that passed every check (size,
// program check, MD5) is renamed to its name, with mode 755. Progress is published in DL_STATE.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "json/value.h"
#include "platform/result.h"
#include "rt/runtime.h"
#include "rt/semaphore.h"
#include "update/program_kind.h"

namespace kq::update {

struct DlState {
  std::string phase = "idle";  // "idle", "downloading", "verifying", "ready" or "error"
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::string message;
};

json::Value to_json(const DlState& state);

// A copy of DL_STATE taken under its lock.
DlState update_download_state();

// The update folder: the data folder's "KorvidQeld/update" (never the shared temporary folder),
// computed on each call; creates nothing.
std::filesystem::path update_dir();

struct DownloadOrder {
  std::string url;   // must begin with "https://"
  std::string name;  // a program name of the platform (ProgramKind::is_allowed_file_name)
  std::uint64_t size = 0;  // expected bytes; 0: none expected (then at most kUnsizedDownloadLimit)
  std::optional<std::string> md5;
};

inline constexpr std::uint64_t kUnsizedDownloadLimit = 512ull << 20;

// Answers the verified file's path as display text, or fails with the texts of the download
// ("下载地址无效", "更新文件名无效", "创建更新目录失败：…", "写入更新文件失败：…", "读取更新文件失败：…",
// "下载失败：…"). A second call waits until the first has ended.
rt::Async<Result<std::string>> update_download(DownloadOrder order, ProgramKind kind);

// The file that this process's last download verified, while it is the ready one and no download
// runs: its path (as answered), size and MD5.
struct VerifiedDownload {
  std::string path;
  std::uint64_t size = 0;
  std::string md5;
};
std::optional<VerifiedDownload> ready_download();

// The ready download together with the download turn: while the handover lives no download starts
// (a later one waits), so nothing deletes or replaces the file. None while a download runs or when
// none is ready.
struct Handover {
  VerifiedDownload file;
  rt::Permit turn;
};
std::optional<Handover> take_ready_download();

}  // namespace kq::update
