/*
 * Reads a file once from start to end and derives its size, MD5 and program check from the same
 * bytes, keeping one piece of at most 1 MiB in memory at a time.
 */
#include "update/file_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/errors.h"
#include "platform/fd.h"
#include "update/md5.h"

namespace kq::update {
namespace {
constexpr std::size_t kPieceBytes = 1u << 20;
}  // namespace

Result<FileFacts> read_file_facts(const std::filesystem::path& path, const ProgramKind& kind) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer before the file type could be
  // checked.
  Result<platform::UniqueFd> fd = platform::open_fd(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  struct stat st {};
  // Asks about the open descriptor, not the path, so the type belongs to the file that is read.
  if (::fstat(fd->get(), &st) != 0) return platform::system_error("fstat", errno);
  if (!S_ISREG(st.st_mode)) return make_error("不是普通文件");
  FileFacts facts;
  Md5 md5;
  std::string head;
  std::vector<char> piece(kPieceBytes);
  for (;;) {
    const ssize_t got = ::read(fd->get(), piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return platform::system_error("read", errno);
    if (got == 0) break;
    const std::string_view bytes(piece.data(), static_cast<std::size_t>(got));
    // A read may return less than the header: with 20 bytes needed and 12 read first, the next
    // piece adds the missing 8.
    if (head.size() < kind.header_size()) head.append(bytes.substr(0, kind.header_size() - head.size()));
    md5.update(bytes);
    facts.size += static_cast<std::uint64_t>(got);
  }
  facts.is_program = kind.is_program_start(head);
  facts.md5 = md5.hex_digest();
  return facts;
}

}  // namespace kq::update
