// The fast pass of the list reader: one walk over the reply text, no tree of values. It accepts only
// what the strict JSON reader accepts, and refuses the whole reply at the first card it cannot take;
// the lenient pass then reads the reply again.
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/parse.h"
#include "json/value.h"
#include "records/text_rules.h"
#include "text/text.h"
#include "vod/reply/list_reader.h"

namespace kq::vod {

namespace {

// Levels of arrays and objects read; one more is refused.
constexpr std::size_t kDepthLimit = json::kMaxDepth - 1;

// Gives 0 to 15, or -1 for a character that is no hex digit; 'f' is 5 + 10 = 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using text::append_utf8;

// Length of the well-formed UTF-8 sequence at p (shortest form, no surrogates, at most U+10FFFF), or 0.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  std::size_t n = 0;
  // Range of the second byte, narrowed by some lead bytes. E0 needs at least A0 and F0 at least
  // 90, or a shorter form would exist; ED stops at 9F to keep out surrogates; F4 stops at 8F, the
  // end of Unicode.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so none of
  // them may lead.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before p[1] is read, as the text can end inside a sequence.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return n;
}

// A scalar read by the walk: what the text rules need, nothing more.
struct Scalar {
  json::Kind kind = json::Kind::null;
  std::string_view text;  // string contents (borrowed or in the scratch buffer)
  json::Number number;
};

// A forward-only cursor over a borrowed body, meant for one run. Each read method returns false to
// refuse, and that false is passed straight up to run, so nothing restores the cursor, the depth
// or half-filled output. On success the cursor stands just behind what was read.
class FastReader {
 public:
  explicit FastReader(std::string_view body)
      : p_(body.data()), end_(body.data() + body.size()) {}

  bool run(RawList& out);

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool peek(char c) {
    // White space is consumed even when the answer is false, so callers may look at *p_ afterwards
    // without skipping again.
    skip_ws();
    return p_ != end_ && *p_ == c;
  }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  // The count goes up even when the limit is passed; that needs no undoing because the refusal
  // ends the run.
  bool enter() { return ++depth_ <= kDepthLimit; }
  void leave() { --depth_; }

  bool read_string(std::string_view& out, std::string& scratch);
  bool read_escape(std::string& scratch);
  bool read_hex4(std::uint32_t& out);
  bool read_number(json::Number& out);
  bool read_literal(std::string_view word);
  bool read_scalar(Scalar& out, std::string& scratch);
  bool skip_value();
  bool skip_container();

  // Items of an array or members of an object; `item` is called for each element (with the key
  // for object members) and reads it.
  template <class Item>
  bool read_array(Item&& item);
  template <class Member>
  bool read_object(Member&& member);

  bool read_count(std::uint64_t& out);
  bool read_card(RawCard& card);
  bool read_card_member(std::size_t index, RawCard& card);
  bool read_list(std::vector<RawCard>& cards);

  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
  // Holds a key that had escapes. A nested object overwrites it, so a member callback must finish
  // comparing its key before it reads the value.
  std::string key_scratch_;
  // Holds the last string value that had escapes; callers copy or convert the text before they
  // read another value.
  std::string text_scratch_;
};

bool FastReader::read_hex4(std::uint32_t& out) {
  if (end_ - p_ < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(*p_++);
    if (h < 0) return false;
    // Each digit shifts the former ones by four bits: 4e2d gives 0x4E2D.
    out = out * 16 + static_cast<std::uint32_t>(h);
  }
  return true;
}

bool FastReader::read_escape(std::string& scratch) {
  if (p_ == end_) return false;
  // The caller has already stepped over the backslash, so this is the character that names the
  // escape.
  const char c = *p_++;
  switch (c) {
    case '"': scratch += '"'; return true;
    case '\\': scratch += '\\'; return true;
    case '/': scratch += '/'; return true;
    case 'b': scratch += '\b'; return true;
    case 'f': scratch += '\f'; return true;
    case 'n': scratch += '\n'; return true;
    case 'r': scratch += '\r'; return true;
    case 't': scratch += '\t'; return true;
    case 'u': break;
    default: return false;
  }
  std::uint32_t cp = 0;
  if (!read_hex4(cp)) return false;
  // A low surrogate is valid only behind a high one, where the branch below consumes it.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    std::uint32_t low = 0;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    // Each half gives ten bits. For d83d and de00: 0x3D shifted left by 10 is 0xF400, plus 0x200
    // and 0x10000 gives U+1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(scratch, cp);
  return true;
}

// The contents of a string; borrowed from the text when it has no escapes, else decoded in scratch.
bool FastReader::read_string(std::string_view& out, std::string& scratch) {
  if (p_ == end_ || *p_ != '"') return false;
  const char* start = ++p_;
  bool escaped = false;
  while (true) {
    if (p_ == end_) return false;
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') break;
    // Raw control characters are not allowed inside JSON strings; they must be escaped.
    if (c < 0x20) return false;
    if (c == '\\') {
      // The first escape ends borrowing: the text so far is copied, which also drops what an
      // earlier string left in the buffer. From here on every piece is appended.
      if (!escaped) scratch.assign(start, p_);
      escaped = true;
      ++p_;
      if (!read_escape(scratch)) return false;
      continue;
    }
    std::size_t n = 1;
    if (c >= 0x80) {
      // The whole sequence is checked and stepped over at once, so the loop stands on a lead byte
      // each time round.
      n = utf8_length(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return false;
    }
    if (escaped) scratch.append(p_, n);
    p_ += n;
  }
  // A borrowed view lasts as long as the body, a decoded one only until the scratch buffer is used
  // again.
  out = escaped ? std::string_view(scratch) : std::string_view(start, static_cast<std::size_t>(p_ - start));
  ++p_;
  return true;
}

bool FastReader::read_number(json::Number& out) {
  const char* start = p_;
  if (p_ != end_ && *p_ == '-') ++p_;
  if (p_ == end_) return false;
  if (*p_ == '0') {
    // Nothing may follow a leading zero but a fraction or an exponent. For 012 the cursor stops at
    // the 1, and the caller then finds no comma or closing bracket and refuses.
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    return false;
  }
  bool integral = true;
  if (p_ != end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  // Plain non-negative integers are converted here. 18446744073709551615 still fits; one more
  // overflows from_chars and falls through to the JSON reader, as do negative numbers, fractions
  // and exponents.
  if (integral && *start != '-') {
    std::uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(start, p_, u);
    if (ec == std::errc() && ptr == p_) {
      out = json::Number::from_unsigned(u);
      return true;
    }
  }
  // Rarer forms: the JSON reader decides, so both passes hold the same number.
  Result<json::Value> v = json::parse(std::string_view(start, static_cast<std::size_t>(p_ - start)));
  if (!v || !v->is_number()) return false;
  out = v->as_number();
  return true;
}

bool FastReader::read_literal(std::string_view word) {
  // The length is tested first so that the comparison stays inside the body. A longer word such as
  // nullx passes here and is refused by the caller at the x.
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

bool FastReader::read_scalar(Scalar& out, std::string& scratch) {
  skip_ws();
  if (p_ == end_) return false;
  switch (*p_) {
    case '"': out.kind = json::Kind::string; return read_string(out.text, scratch);
    case 't': out.kind = json::Kind::boolean; return read_literal("true");
    case 'f': out.kind = json::Kind::boolean; return read_literal("false");
    case 'n': out.kind = json::Kind::null; return read_literal("null");
    // Any other character lands here; read_number refuses it unless it is a minus sign or a digit.
    default: out.kind = json::Kind::number; return read_number(out.number);
  }
}

bool FastReader::skip_container() {
  // Needs the cursor on '[' or '{'. Skipped contents are walked with the same readers, so a
  // malformed value in an unused member still refuses the reply.
  if (*p_ == '[') return read_array([this] { return skip_value(); });
  return read_object([this](std::string_view) { return skip_value(); });
}

bool FastReader::skip_value() {
  skip_ws();
  if (p_ != end_ && (*p_ == '[' || *p_ == '{')) return skip_container();
  Scalar s;
  return read_scalar(s, text_scratch_);
}

template <class Item>
bool FastReader::read_array(Item&& item) {
  // Entering counts one level, and both successful exits give it back. Since containers nest by
  // recursion, this limit also bounds the call stack.
  if (!eat('[') || !enter()) return false;
  if (eat(']')) {
    leave();
    return true;
  }
  do {
    // The item must consume a value, so a trailing comma is refused: in [1,] it meets the closing
    // bracket, which starts no value.
    if (!item()) return false;
  } while (eat(','));
  if (!eat(']')) return false;
  leave();
  return true;
}

template <class Member>
bool FastReader::read_object(Member&& member) {
  if (!eat('{') || !enter()) return false;
  if (eat('}')) {
    leave();
    return true;
  }
  do {
    skip_ws();
    std::string_view key;
    // After a trailing comma the closing brace is no quote, so read_string refuses it.
    if (!read_string(key, key_scratch_) || !eat(':')) return false;
    if (!member(key)) return false;
  } while (eat(','));
  if (!eat('}')) return false;
  leave();
  return true;
}

// The order serves twice: it gives the slots of the fields table in read_card_member and the
// meaning of each position in a card written as an array.
constexpr std::array<std::string_view, 6> kCardKeys{"vod_id",    "vod_name", "vod_pic",
                                                     "vod_remarks", "type_name", "vod_year"};

bool FastReader::read_card_member(std::size_t index, RawCard& card) {
  std::string* const fields[6] = {&card.id, &card.name, &card.pic, &card.remarks, &card.type_name, &card.year};
  skip_ws();
  if (p_ != end_ && (*p_ == '[' || *p_ == '{')) {
    if (index != 0) return false;  // a card text cannot be an array or an object
    // An id that is an array or an object counts as empty, but its contents must still be well
    // formed.
    card.id.clear();
    return skip_container();
  }
  Scalar s;
  if (!read_scalar(s, text_scratch_)) return false;
  std::string& field = *fields[index];
  // The text is copied, because it may lie in the shared scratch buffer. Numbers follow the
  // identifier rule for the id and the content rule for the other fields; null and booleans leave
  // the field empty.
  if (s.kind == json::Kind::string) field.assign(s.text);
  else if (s.kind == json::Kind::number)
    field = index == 0 ? number_to_identifier_text(s.number) : number_to_content_text(s.number);
  else field.clear();
  return true;
}

bool FastReader::read_card(RawCard& card) {
  skip_ws();
  if (p_ == end_) return false;
  if (*p_ == '[') {
    std::size_t index = 0;
    // A seventh element is refused before it is read. A shorter array is accepted and leaves the
    // remaining fields as they were made.
    return read_array([&] { return index < kCardKeys.size() && read_card_member(index++, card); });
  }
  if (*p_ != '{') return false;
  // One bit for each known key, so vod_name at index 1 sets the value 2. A known key that comes
  // twice refuses the reply; unknown keys are skipped without this check.
  unsigned seen = 0;
  return read_object([&](std::string_view key) {
    for (std::size_t i = 0; i < kCardKeys.size(); ++i) {
      if (kCardKeys[i] != key) continue;
      if (seen & (1u << i)) return false;
      seen |= 1u << i;
      return read_card_member(i, card);
    }
    return skip_value();
  });
}

bool FastReader::read_list(std::vector<RawCard>& cards) {
  skip_ws();
  // Anything but an array is refused, null included, which leaves the decision to the lenient
  // pass.
  if (p_ == end_ || *p_ != '[') return false;
  return read_array([&] {
    // The card is added first and filled in place. A refusal leaves it half read, but
    // read_list_fast then drops the whole list.
    cards.emplace_back();
    return read_card(cards.back());
  });
}

bool FastReader::read_count(std::uint64_t& out) {
  skip_ws();
  if (p_ != end_ && (*p_ == '[' || *p_ == '{')) {
    // A container, null or a boolean counts as 0; strings and numbers go through
    // read_lenient_count.
    out = 0;
    return skip_container();
  }
  Scalar s;
  if (!read_scalar(s, text_scratch_)) return false;
  if (s.kind == json::Kind::string) out = read_lenient_count(json::Value(s.text));
  else if (s.kind == json::Kind::number) out = read_lenient_count(json::Value(s.number));
  else out = 0;
  return true;
}

bool FastReader::run(RawList& out) {
  skip_ws();
  if (p_ == end_) return false;
  // Stays false for a reply that is neither an array nor an object.
  bool ok = false;
  if (*p_ == '[') {
    std::size_t index = 0;
    ok = read_array([&] {
      // The array form goes by position: cards, total, page count. Fewer elements are accepted, so
      // [] is a reply without cards, while a fourth one is refused.
      switch (index++) {
        case 0: return read_list(out.cards);
        case 1: return read_count(out.total);
        case 2: return read_count(out.pagecount);
        default: return false;
      }
    });
  } else if (*p_ == '{') {
    unsigned seen = 0;
    ok = read_object([&](std::string_view key) {
      constexpr std::array<std::string_view, 3> keys{"list", "total", "pagecount"};
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != key) continue;
        // The rule for repeated keys is the same as in read_card. None of the three is required:
        // {} is accepted and leaves the output untouched.
        if (seen & (1u << i)) return false;
        seen |= 1u << i;
        if (i == 0) return read_list(out.cards);
        return read_count(i == 1 ? out.total : out.pagecount);
      }
      return skip_value();
    });
  }
  skip_ws();
  // Only white space may follow the outermost value, so trailing text refuses the reply.
  return ok && p_ == end_;
}

}  // namespace

Result<RawList> read_list_fast(std::string_view body) {
  RawList out;
  // A partly filled list goes no further than this function. The message is fixed and carries no
  // position, as it does not say where the walk stopped.
  if (!FastReader(body).run(out)) return make_error("the fast pass refused the reply");
  return out;
}

}  // namespace kq::vod
