/*
 * Recognises picture formats by their leading bytes and packs the bytes into a data URL. The MIME
 * type and the Base64 text are both computed from the same bytes, with no use of an address or a
 * declared content type.
 */
#include "vod/cover/picture.h"

#include <cstdint>

namespace kq::vod {
namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) {
  // substr clamps to the available length, so input shorter than the prefix compares unequal.
  return bytes.substr(0, prefix.size()) == prefix;
}

bool is_webp(std::string_view bytes) {
  // The size test must come first: substr(8, 4) throws on fewer than 8 bytes.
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
  // Rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  // Going through unsigned char keeps bytes from 0x80 up from sign-extending over their
  // neighbours.
  auto byte = [&bytes](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t in = 0;
  std::size_t at = 0;
  for (; in + 3 <= bytes.size(); in += 3, at += 4) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    const std::uint32_t v = byte(in) << 16 | byte(in + 1) << 8 | byte(in + 2);
    out[at] = kAlphabet[v >> 18];
    out[at + 1] = kAlphabet[(v >> 12) & 63];
    out[at + 2] = kAlphabet[(v >> 6) & 63];
    out[at + 3] = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - in;
  if (rest == 0) return out;
  // One or two bytes left: two or three characters, the rest stays '='.
  const std::uint32_t v = byte(in) << 16 | (rest == 2 ? byte(in + 1) << 8 : 0);
  // A lone "M" gives 19 and 16, hence "TQ==".
  out[at] = kAlphabet[v >> 18];
  out[at + 1] = kAlphabet[(v >> 12) & 63];
  if (rest == 2) out[at + 2] = kAlphabet[(v >> 6) & 63];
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
