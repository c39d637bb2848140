#include "vod/cover/picture.h"

namespace kq::vod {
namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

bool is_webp(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

constexpr std::string_view kJpeg("\xFF\xD8\xFF", 3);
constexpr std::string_view kPng("\x89PNG", 4);
constexpr std::string_view kGif = "GIF8";
constexpr std::string_view kBitmap = "BM";

}  // namespace

bool looks_like_picture(std::string_view bytes) {
  return starts_with_bytes(bytes, kJpeg) || starts_with_bytes(bytes, kPng) || starts_with_bytes(bytes, kGif) ||
         starts_with_bytes(bytes, kBitmap) || is_webp(bytes);
}

std::string_view picture_mime_type(std::string_view bytes) {
  if (starts_with_bytes(bytes, kJpeg)) return "image/jpeg";
  if (starts_with_bytes(bytes, kPng)) return "image/png";
  if (starts_with_bytes(bytes, kGif)) return "image/gif";
  // A 12-byte WebP header alone is accepted as a picture but named only once there is content after it.
  if (bytes.size() >= 13 && is_webp(bytes)) return "image/webp";
  return "image/jpeg";
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  out += kAlphabet[v >> 18];
  out += kAlphabet[(v >> 12) & 63];
  out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
  return out;
}

std::string make_data_url(std::string_view bytes) {
  std::string out = "data:";
  out += picture_mime_type(bytes);
  out += ";base64,";
  out += base64_encode(bytes);
  return out;
}

}  // namespace kq::vod
