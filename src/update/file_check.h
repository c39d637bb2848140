#pragma once
// Reading a downloaded file back in pieces: its size, whether it starts like a program, its MD5.
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/result.h"
#include "update/program_kind.h"

namespace kq::update {

struct FileFacts {
  std::uint64_t size = 0;
  bool is_program = false;  // the first bytes pass the program check of the kind
  std::string md5;          // 32 lower-case hexadecimal digits
};

// Fails with the system's text when the file cannot be opened or read, or is no regular file.
Result<FileFacts> read_file_facts(const std::filesystem::path& path, const ProgramKind& kind);

}  // namespace kq::update
