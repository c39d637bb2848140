#pragma once
// What counts as this platform's program: which release asset is one, which file names a download may
// take, and how a downloaded file proves to be a runnable program. The Windows rules stay as they are
// (and are tested as such); a Linux build uses its own, so it never installs a Windows file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace kq::update {

class ProgramKind {
 public:
  // ".exe" assets and names, files beginning with "MZ".
  static ProgramKind windows_exe();
  // Assets and names ending with ".appimage" or "-linux-{arch}" (lower-cased); 64-bit ELF executables
  // for `elf_machine` (e_machine, e.g. 62 for x86_64, 183 for aarch64).
  static ProgramKind linux_elf(std::string arch, std::uint16_t elf_machine);

  // The lower-cased name ends with one of the program endings.
  bool is_program_name(std::string_view name) const;
  // The name a download may be stored under: a program name of ASCII letters, digits, '-', '.' and
  // '_' only, without "..".
  bool is_allowed_file_name(std::string_view name) const;
  // The first bytes of a file (at least header_size() of them when the file has so many) look like a
  // runnable program of this platform.
  bool is_program_start(std::string_view first_bytes) const;
  std::size_t header_size() const;
  // The attempt failure when a downloaded file is no such program.
  std::string_view not_program_message() const;

 private:
  enum class Os { windows, gnu_linux };
  ProgramKind(Os os, std::string arch, std::uint16_t elf_machine)
      : os_(os), arch_(std::move(arch)), elf_machine_(elf_machine) {}
  Os os_;
  std::string arch_;
  std::uint16_t elf_machine_ = 0;
};

// The rules of the running build: Linux with the machine's architecture name (uname) and the ELF
// machine of the running executable.
const ProgramKind& running_program_kind();

// The path of the running program, read once, at the first call (the entries make that call at
// start-up, before anything can replace the file): $APPIMAGE when set and not empty, else
// /proc/self/exe.
const Result<std::filesystem::path>& running_program_path();

}  // namespace kq::update
