#pragma once
// MD5 (RFC 1321), fed piece by piece, for the digest check of a downloaded file.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kq::update {

class Md5 {
 public:
  Md5();
  void update(std::string_view bytes);
  // 32 lower-case hexadecimal digits; ends the hashing (call once).
  std::string hex_digest();

 private:
  void block(const unsigned char* data);
  std::array<std::uint32_t, 4> state_;
  std::array<unsigned char, 64> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// The digest of one text.
std::string md5_hex(std::string_view bytes);

}  // namespace kq::update
