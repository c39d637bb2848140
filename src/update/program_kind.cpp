/*
 * Decides which file names and first bytes count as a program for a given system and processor,
 * and finds out both facts and the path for the running process. A ProgramKind holds the system,
 * the lower-cased architecture name and the ELF machine number; the name checks use the first two,
 * the header check the system and the number. running_program_kind and running_program_path are
 * worked out on first use and kept for the life of the process.
 */
#include "update/program_kind.h"

#include <sys/utsname.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/env.h"
#include "platform/errors.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "text/text.h"

namespace kq::update {
namespace {

constexpr std::string_view kWindowsEnding = ".exe";
constexpr std::string_view kAppImageEnding = ".appimage";
constexpr std::size_t kElfHeaderPrefix = 20;  // e_ident, e_type, e_machine

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Needs at + 1 to be inside the bytes. The bytes 3E 00 read as little-endian give 62, and 00 B7 as
// big-endian give 183. The unsigned casts keep B7 from turning negative where char is signed.
std::uint16_t read_u16(std::string_view bytes, std::size_t at, bool little_endian) {
  const auto lo = static_cast<unsigned char>(bytes[little_endian ? at : at + 1]);
  const auto hi = static_cast<unsigned char>(bytes[little_endian ? at + 1 : at]);
  return static_cast<std::uint16_t>(lo | (hi << 8));
}

// The e_machine of the running executable; 0 when it cannot be read.
std::uint16_t own_elf_machine() {
  Result<platform::UniqueFd> fd = platform::open_fd("/proc/self/exe", O_RDONLY);
  if (!fd) return 0;
  char head[kElfHeaderPrefix];
  if (::pread(fd->get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return 0;
  const std::string_view bytes(head, sizeof head);
  if (bytes.substr(0, 4) != "\x7f" "ELF") return 0;
  // e_machine sits at offset 18, after 16 bytes of e_ident and 2 of e_type. Byte 5 names the byte
  // order, where 2 means big-endian.
  return read_u16(bytes, 18, bytes[5] != 2);
}

std::string machine_name() {
  struct utsname names {};
  // On failure the empty name leaves ".appimage" as the only accepted ending in is_program_name.
  if (::uname(&names) != 0) return {};
  return names.machine;
}

}  // namespace

ProgramKind ProgramKind::windows_exe() { return ProgramKind(Os::windows, {}, 0); }

ProgramKind ProgramKind::linux_elf(std::string arch, std::uint16_t elf_machine) {
  return ProgramKind(Os::gnu_linux, text::ascii_lower(arch), elf_machine);
}

bool ProgramKind::is_program_name(std::string_view name) const {
  const std::string lower = text::ascii_lower(name);
  if (os_ == Os::windows) return lower.ends_with(kWindowsEnding);
  if (lower.ends_with(kAppImageEnding)) return true;
  // For "x86_64" a name must end in "-linux-x86_64". The empty case is excluded because the ending
  // would shrink to "-linux-" and fit no particular processor.
  return !arch_.empty() && lower.ends_with("-linux-" + arch_);
}

bool ProgramKind::is_allowed_file_name(std::string_view name) const {
  if (!is_program_name(name)) return false;
  for (char c : name)
    if (!is_name_char(c)) return false;
  // Dots are allowed one at a time, so "tool-1.2.appimage" passes and "tool..appimage" does not.
  return name.find("..") == std::string_view::npos;
}

bool ProgramKind::is_program_start(std::string_view first_bytes) const {
  if (os_ == Os::windows) return first_bytes.size() >= 2 && first_bytes.substr(0, 2) == "MZ";
  // The reads below go up to byte 19, so a shorter start must be refused first.
  if (first_bytes.size() < kElfHeaderPrefix) return false;
  if (first_bytes.substr(0, 4) != "\x7f" "ELF") return false;
  if (first_bytes[4] != 2) return false;  // ELFCLASS64
  const char data = first_bytes[5];       // ELFDATA2LSB 1, ELFDATA2MSB 2
  if (data != 1 && data != 2) return false;
  const bool little = data == 1;
  const std::uint16_t type = read_u16(first_bytes, 16, little);
  if (type != 2 && type != 3) return false;  // ET_EXEC, or ET_DYN as position-independent programs are
  return read_u16(first_bytes, 18, little) == elf_machine_;
}

// The number of leading bytes is_program_start needs; read_file_facts collects that many.
std::size_t ProgramKind::header_size() const { return os_ == Os::windows ? 2 : kElfHeaderPrefix; }

std::string_view ProgramKind::not_program_message() const {
  return os_ == Os::windows ? "下载的文件不是有效的 Windows 程序" : "下载的文件不是有效的 Linux 程序";
}

const ProgramKind& running_program_kind() {
  static const ProgramKind kind = ProgramKind::linux_elf(machine_name(), own_elf_machine());
  return kind;
}

const Result<std::filesystem::path>& running_program_path() {
  static const Result<std::filesystem::path> path = []() -> Result<std::filesystem::path> {
    // Inside an AppImage the executable runs from a mounted image, while APPIMAGE names the image
    // file itself, which is the one to replace. A failure to find the path is kept as well.
    std::optional<std::string> appimage = platform::env_text("APPIMAGE");
    if (appimage && !appimage->empty()) return std::filesystem::path(*appimage);
    return platform::self_exe_path();
  }();
  return path;
}

}  // namespace kq::update
