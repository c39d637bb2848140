#pragma once
// Recognising picture bytes and turning them into a data URL the page can show directly.
#include <string>
#include <string_view>

namespace kq::vod {

// True when the bytes begin like a JPEG (FF D8 FF), PNG (89 50 4E 47), GIF ("GIF8"), bitmap ("BM") or
// WebP ("RIFF" at 0 and "WEBP" at 8). Length limits are the caller's business.
bool looks_like_picture(std::string_view bytes);

// "image/png", "image/gif", "image/webp" (only for 13 bytes or more) or "image/jpeg" for everything
// else, bitmaps included.
std::string_view picture_mime_type(std::string_view bytes);

// Standard Base64 with '=' padding and no line breaks.
std::string base64_encode(std::string_view bytes);

// "data:{mime};base64,{base64}".
std::string make_data_url(std::string_view bytes);

}  // namespace kq::vod
