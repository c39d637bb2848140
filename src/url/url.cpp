#include "url/url.h"

#include <cstdint>
#include <cstring>

#include "text/text.h"
#include "url/host.h"
#include "url/percent_encode.h"
#include "url/utf8.h"

namespace kq::url {
namespace {

constexpr int kEof = -1;

constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

bool is_single_dot(std::string_view s) { return s == "." || text::ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || text::ascii_iequals(s, ".%2e") || text::ascii_iequals(s, "%2e.") ||
         text::ascii_iequals(s, "%2e%2e");
}

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Whether any byte is below 0x20 (tabs and newlines among them) or above 0x7F; eight bytes at a
// time, since every address is checked.
bool has_control_or_non_ascii(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    // A byte below 0x20 borrows into its high bit; a byte above 0x7F has it already.
    if ((((x - 0x20 * kOnes) & ~x) | x) & kHigh) return true;
  }
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b > 0x7F) return true;
  }
  return false;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere; ill-formed UTF-8
// is repaired. The common address needs none of it and is read where it lies; otherwise the text
// is rebuilt in `storage`.
std::string_view preprocess(std::string_view input, bool trim, std::string& storage) {
  if (trim) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  }
  if (!has_control_or_non_ascii(input)) return input;
  std::string kept;
  kept.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') kept += c;
  }
  storage = detail::repair_utf8(kept);
  return storage;
}

// A set of bytes, looked up in one step; built at compile time.
struct ByteSet {
  bool has[256] = {};
  constexpr bool operator()(char c) const { return has[static_cast<unsigned char>(c)]; }
  constexpr bool operator()(int c) const { return c < 0 || c > 255 || has[c]; }  // the end stops every run
};

template <class Rule>
constexpr ByteSet byte_set(Rule&& rule) {
  ByteSet set;
  for (int b = 0; b < 256; ++b) set.has[b] = rule(static_cast<unsigned char>(b));
  return set;
}

// The bytes each state cannot take as part of a plain run: those that end or change what it reads,
// and those it must percent-encode. Every other byte is copied as it is, so runs of them are
// copied at once. ('\\' ends a path segment only in special URLs; stopping at it anyway is harmless.)
constexpr ByteSet kSchemeStops =
    byte_set([](unsigned char b) { return !(is_alpha(b) || is_digit(b) || b == '+' || b == '-' || b == '.'); });
constexpr ByteSet kAuthorityStops =
    byte_set([](unsigned char b) { return b == '@' || b == '/' || b == '\\' || b == '?' || b == '#'; });
constexpr ByteSet kHostStops = byte_set(
    [](unsigned char b) { return b == ':' || b == '[' || b == ']' || b == '/' || b == '\\' || b == '?' || b == '#'; });
constexpr ByteSet kPathStops =
    byte_set([](unsigned char b) { return in_encode_set(b, EncodeSet::path) || b == '/' || b == '\\'; });
constexpr ByteSet kOpaquePathStops =
    byte_set([](unsigned char b) { return in_encode_set(b, EncodeSet::c0_control) || b == '?' || b == '#'; });
constexpr ByteSet kQueryStops = byte_set(  // both query sets; '#' is in them
    [](unsigned char b) { return in_encode_set(b, EncodeSet::query) || in_encode_set(b, EncodeSet::special_query); });
constexpr ByteSet kFragmentStops = byte_set([](unsigned char b) { return in_encode_set(b, EncodeSet::fragment); });

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
  relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
  port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

// One run of the basic URL parser over one input. With an override state it edits an existing
// URL (the setters); the states the setters never start in ignore the override.
class Parser {
 public:
  Parser(std::string_view input, bool trim, Url& url, const Url* base, std::optional<State> override_state)
      : url_(url), base_(base), override_(override_state), special_(url.is_special()) {
    in_ = preprocess(input, trim, storage_);
  }

  // The query and fragment setters: "" removes the component; otherwise one leading `lead` is
  // skipped and the rest is parsed into that component alone.
  static void set_component(Url& url, std::optional<std::string> Url::*component, char lead, State state,
                            std::string_view value) {
    if (value.empty()) {
      (url.*component).reset();
      url.strip_trailing_spaces_from_opaque_path();
      return;
    }
    if (value.front() == lead) value.remove_prefix(1);
    Url edited = url;
    edited.*component = "";
    Parser parser(value, false, edited, nullptr, state);
    if (parser.run()) url = std::move(edited);
  }

  Status run() {
    State state = override_.value_or(State::scheme_start);
    for (p_ = 0;; ++p_) {
      if (auto step = dispatch(state, at(p_)); !step) return step;
      state = state_;
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) return {};
    }
  }

 private:
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(in_.size()) ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  std::string_view from_pointer() const {
    std::size_t here = static_cast<std::size_t>(p_);
    return here < in_.size() ? in_.substr(here) : std::string_view{};
  }
  void go(State s) { state_ = s; }
  // The bytes from the pointer up to the next one in `stops` (or the end), leaving the pointer on
  // the last of them. States call it on a byte outside `stops`, so each byte of the run gets the
  // treatment it would get alone.
  std::string_view take_run(const ByteSet& stops) {
    const auto from = static_cast<std::size_t>(p_);
    std::size_t end = from + 1;
    while (end < in_.size() && !stops(in_[end])) ++end;
    p_ = static_cast<std::ptrdiff_t>(end) - 1;
    return in_.substr(from, end - from);
  }
  // Appends the byte at the pointer, or the plain run that starts there, encoded by `set`.
  void append_byte_or_run(std::string& out, int c, const ByteSet& stops, EncodeSet set) {
    if (stops(c)) {
      const char b = static_cast<char>(c);
      append_percent_encoded(out, std::string_view(&b, 1), set);
    } else {
      out += take_run(stops);
    }
  }
  // Moves the pointer back one so the next round sees the same code point again.
  void back() { --p_; }
  bool special() const { return special_; }
  bool slash(int c) const { return c == '/' || (special() && c == '\\'); }

  Status dispatch(State state, int c) {
    state_ = state;
    switch (state) {
      case State::scheme_start: return scheme_start(c);
      case State::scheme: return scheme(c);
      case State::no_scheme: return no_scheme(c);
      case State::special_relative_or_authority:
        if (c == '/' && at(p_ + 1) == '/') {
          go(State::special_authority_ignore_slashes);
          ++p_;
        } else {
          go(State::relative);
          back();
        }
        return {};
      case State::path_or_authority:
        if (c == '/') {
          go(State::authority);
        } else {
          go(State::path);
          back();
        }
        return {};
      case State::relative: return relative(c);
      case State::relative_slash: return relative_slash(c);
      case State::special_authority_slashes:
        go(State::special_authority_ignore_slashes);
        if (c == '/' && at(p_ + 1) == '/') {
          ++p_;
        } else {
          back();
        }
        return {};
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          go(State::authority);
          back();
        }
        return {};
      case State::authority: return authority(c);
      case State::host: return host(c);
      case State::port: return port(c);
      case State::file: return file(c);
      case State::file_slash: return file_slash(c);
      case State::file_host: return file_host(c);
      case State::path_start: return path_start(c);
      case State::path: return path(c);
      case State::opaque_path: return opaque_path(c);
      case State::query: return query(c);
      case State::fragment:
        if (c != kEof) append_byte_or_run(*url_.fragment_, c, kFragmentStops, EncodeSet::fragment);
        return {};
    }
    return {};
  }

  Status scheme_start(int c) {
    if (is_alpha(c)) {
      buffer_ += text::ascii_lower(static_cast<char>(c));
      go(State::scheme);
      return {};
    }
    if (override_) return make_error("invalid scheme");
    go(State::no_scheme);
    back();
    return {};
  }

  Status scheme(int c) {
    if (!kSchemeStops(c)) {
      for (char b : take_run(kSchemeStops)) buffer_ += text::ascii_lower(b);
      return {};
    }
    if (c != ':') {
      if (override_) return make_error("invalid scheme");
      buffer_.clear();
      go(State::no_scheme);
      p_ = -1;
      return {};
    }
    url_.scheme_ = std::move(buffer_);
    buffer_.clear();
    special_ = url_.is_special();
    if (url_.scheme_ == "file") {
      go(State::file);
    } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
      go(State::special_relative_or_authority);
    } else if (special()) {
      go(State::special_authority_slashes);
    } else if (at(p_ + 1) == '/') {
      go(State::path_or_authority);
      ++p_;
    } else {
      url_.opaque_path_ = true;
      url_.opaque_.clear();
      go(State::opaque_path);
    }
    return {};
  }

  Status no_scheme(int c) {
    if (!base_ || (base_->opaque_path_ && c != '#')) return make_error("relative URL without a usable base");
    if (base_->opaque_path_) {
      url_.scheme_ = base_->scheme_;
      special_ = url_.is_special();
      url_.opaque_path_ = true;
      url_.opaque_ = base_->opaque_;
      url_.query_ = base_->query_;
      url_.fragment_ = "";
      go(State::fragment);
      return {};
    }
    go(base_->scheme_ == "file" ? State::file : State::relative);
    back();
    return {};
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.has_host_ = base_->has_host_;
    url_.port_ = base_->port_;
  }

  Status relative(int c) {
    url_.scheme_ = base_->scheme_;
    special_ = url_.is_special();
    if (slash(c)) {
      go(State::relative_slash);
      return {};
    }
    copy_authority_from_base();
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c == '?') {
      url_.query_ = "";
      go(State::query);
    } else if (c == '#') {
      url_.fragment_ = "";
      go(State::fragment);
    } else if (c != kEof) {
      url_.query_.reset();
      shorten_path();
      go(State::path);
      back();
    }
    return {};
  }

  Status relative_slash(int c) {
    if (special() && (c == '/' || c == '\\')) {
      go(State::special_authority_ignore_slashes);
    } else if (c == '/') {
      go(State::authority);
    } else {
      copy_authority_from_base();
      go(State::path);
      back();
    }
    return {};
  }

  // The authority and host states read their text where it lies: the buffer of the rules is the
  // input from `text_start_` to the pointer.
  std::string_view text_so_far() const {
    return in_.substr(static_cast<std::size_t>(text_start_), static_cast<std::size_t>(p_ - text_start_));
  }

  Status authority(int c) {
    if (text_start_ < 0) text_start_ = p_;
    if (c == '@') {
      if (at_sign_seen_) (password_token_seen_ ? url_.password_ : url_.username_) += "%40";
      at_sign_seen_ = true;
      for (char b : text_so_far()) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_, std::string_view(&b, 1),
                               EncodeSet::userinfo);
      }
      text_start_ = p_ + 1;
      return {};
    }
    if (c == kEof || c == '?' || c == '#' || slash(c)) {
      if (at_sign_seen_ && p_ == text_start_) return make_error("credentials without a host");
      p_ = text_start_ - 1;  // the host state reads the same text again
      go(State::host);
      return {};
    }
    take_run(kAuthorityStops);
    return {};
  }

  Status set_host(std::string_view text) {
    auto host = parse_host(text, special());
    if (!host) return host.error();
    url_.host_ = std::move(*host);
    url_.has_host_ = true;
    return {};
  }

  Status host(int c) {
    if (c == ':' && !inside_brackets_) {
      if (p_ == text_start_) return make_error("port without a host");
      if (auto s = set_host(text_so_far()); !s) return s;
      go(State::port);
      return {};
    }
    if (c == kEof || c == '?' || c == '#' || slash(c)) {
      if (special() && p_ == text_start_) return make_error("missing host");
      if (auto s = set_host(text_so_far()); !s) return s;
      back();
      go(State::path_start);
      return {};
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    if (!kHostStops(c)) take_run(kHostStops);
    return {};
  }

  Status port(int c) {
    if (is_digit(c)) {
      buffer_ += static_cast<char>(c);
      return {};
    }
    if (c == kEof || c == '?' || c == '#' || slash(c)) {
      if (!buffer_.empty()) {
        std::uint32_t value = 0;
        for (char d : buffer_) {
          value = value * 10 + static_cast<std::uint32_t>(d - '0');
          if (value > 65535) return make_error("port out of range");
        }
        auto port = static_cast<std::uint16_t>(value);
        if (default_port(url_.scheme_) == port) {
          url_.port_.reset();
        } else {
          url_.port_ = port;
        }
        buffer_.clear();
      }
      go(State::path_start);
      back();
      return {};
    }
    return make_error("invalid port");
  }

  Status file(int c) {
    url_.scheme_ = "file";
    special_ = true;
    url_.host_.clear();
    url_.has_host_ = true;
    if (c == '/' || c == '\\') {
      go(State::file_slash);
      return {};
    }
    if (base_ && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      url_.has_host_ = base_->has_host_;
      url_.path_ = base_->path_;
      url_.query_ = base_->query_;
      if (c == '?') {
        url_.query_ = "";
        go(State::query);
      } else if (c == '#') {
        url_.fragment_ = "";
        go(State::fragment);
      } else if (c != kEof) {
        url_.query_.reset();
        if (!starts_with_drive_letter(from_pointer())) {
          shorten_path();
        } else {
          url_.path_.clear();
        }
        go(State::path);
        back();
      }
      return {};
    }
    go(State::path);
    back();
    return {};
  }

  Status file_slash(int c) {
    if (c == '/' || c == '\\') {
      go(State::file_host);
      return {};
    }
    if (base_ && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      url_.has_host_ = base_->has_host_;
      if (!starts_with_drive_letter(from_pointer()) && !base_->path_.empty() &&
          is_normalized_drive_letter(base_->path_[0])) {
        url_.path_.push_back(base_->path_[0]);
      }
    }
    go(State::path);
    back();
    return {};
  }

  Status file_host(int c) {
    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
      back();
      if (is_drive_letter(buffer_)) {
        go(State::path);  // the buffer is kept: it is the first path segment
      } else if (buffer_.empty()) {
        url_.host_.clear();
        url_.has_host_ = true;
        go(State::path_start);
      } else {
        if (auto s = set_host(buffer_); !s) return s;
        buffer_.clear();
        if (url_.host_ == "localhost") url_.host_.clear();
        go(State::path_start);
      }
      return {};
    }
    buffer_ += static_cast<char>(c);
    return {};
  }

  Status path_start(int c) {
    if (url_.path_.capacity() == 0) url_.path_.reserve(8);  // one allocation for the usual address
    if (special()) {
      go(State::path);
      if (c != '/' && c != '\\') back();
    } else if (!override_ && c == '?') {
      url_.query_ = "";
      go(State::query);
    } else if (!override_ && c == '#') {
      url_.fragment_ = "";
      go(State::fragment);
    } else if (c != kEof) {
      go(State::path);
      if (c != '/') back();
    } else if (override_ && !url_.has_host_) {
      url_.path_.emplace_back();
    }
    return {};
  }

  // The path state goes on with the next byte itself rather than one round of the parser per run
  // and per slash.
  Status path(int c) {
    for (;;) {
      path_byte(c);
      if (state_ != State::path || c == kEof || p_ + 1 >= static_cast<std::ptrdiff_t>(in_.size())) return {};
      c = at(++p_);
    }
  }

  void path_byte(int c) {
    bool ends_segment = c == kEof || slash(c) || (!override_ && (c == '?' || c == '#'));
    if (!ends_segment) {
      append_byte_or_run(buffer_, c, kPathStops, EncodeSet::path);
      return;
    }
    bool at_slash = slash(c);
    if (is_double_dot(buffer_)) {
      shorten_path();
      if (!at_slash) url_.path_.emplace_back();
    } else if (is_single_dot(buffer_)) {
      if (!at_slash) url_.path_.emplace_back();
    } else {
      if (url_.scheme_ == "file" && url_.path_.empty() && is_drive_letter(buffer_)) buffer_[1] = ':';
      url_.path_.push_back(std::move(buffer_));
    }
    buffer_.clear();
    if (c == '?') {
      url_.query_ = "";
      go(State::query);
    } else if (c == '#') {
      url_.fragment_ = "";
      go(State::fragment);
    }
  }

  Status opaque_path(int c) {
    if (c == '?') {
      url_.query_ = "";
      go(State::query);
    } else if (c == '#') {
      url_.fragment_ = "";
      go(State::fragment);
    } else if (c != kEof) {
      append_byte_or_run(url_.opaque_, c, kOpaquePathStops, EncodeSet::c0_control);
    }
    return {};
  }

  // Each byte is encoded on its own, so the query is encoded run by run as it is read.
  Status query(int c) {
    if ((!override_ && c == '#') || c == kEof) {
      if (c == '#') {
        url_.fragment_ = "";
        go(State::fragment);
      }
      return {};
    }
    if (url_.query_->empty()) url_.query_->reserve(in_.size() - static_cast<std::size_t>(p_));
    append_byte_or_run(*url_.query_, c, kQueryStops, special() ? EncodeSet::special_query : EncodeSet::query);
    return {};
  }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  std::string storage_;  // the preprocessed input when it differs from the input
  std::string_view in_;
  Url& url_;
  const Url* base_;
  std::optional<State> override_;
  State state_ = State::scheme_start;
  std::ptrdiff_t p_ = 0;
  std::string buffer_;
  std::ptrdiff_t text_start_ = -1;  // where the authority text since the last '@' (then the host) starts
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  bool special_ = false;  // follows url_.scheme_, which only the scheme states change
};

Url::Url() = default;

Result<Url> Url::parse(std::string_view input, const Url* base) {
  Result<Url> out = Url();  // parsed where it is returned from, so the record is never moved
  Parser parser(input, true, *out, base, std::nullopt);
  if (Status s = parser.run(); !s) out = s.error();
  return out;
}

Result<Url> Url::parse(std::string_view input, std::string_view base) {
  auto parsed_base = parse(base);
  if (!parsed_base) return make_error("invalid base URL: " + parsed_base.message());
  return parse(input, &*parsed_base);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::pathname() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const std::string& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::host() const {
  if (!has_host_) return {};
  return port_ ? host_ + ":" + std::to_string(*port_) : host_;
}

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }
std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

std::string Url::href() const {
  std::size_t size = scheme_.size() + username_.size() + password_.size() + host_.size() + opaque_.size() + 16;
  for (const std::string& segment : path_) size += segment.size() + 1;
  if (query_) size += query_->size() + 1;
  if (fragment_) size += fragment_->size() + 1;
  std::string out;
  out.reserve(size);
  out += scheme_;
  out += ':';
  if (has_host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";  // keeps "//" at the path's start from reading as an authority
  }
  if (opaque_path_) {
    out += opaque_;
  } else {
    for (const std::string& segment : path_) {
      out += '/';
      out += segment;
    }
  }
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!is_special() || scheme_ == "file") return "null";
  return scheme_ + "://" + host();
}

void Url::set_pathname(std::string_view value) {
  if (opaque_path_) return;
  Url edited = *this;
  edited.path_.clear();
  Parser parser(value, false, edited, nullptr, State::path_start);
  if (parser.run()) *this = std::move(edited);
}

void Url::set_search(std::string_view value) { Parser::set_component(*this, &Url::query_, '?', State::query, value); }

void Url::set_hash(std::string_view value) {
  Parser::set_component(*this, &Url::fragment_, '#', State::fragment, value);
}

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
    strip_trailing_spaces_from_opaque_path();
    return;
  }
  query_ = percent_encode(*query, is_special() ? EncodeSet::special_query : EncodeSet::query);
}

void Url::remove_fragment() {
  fragment_.reset();
  strip_trailing_spaces_from_opaque_path();
}

// An opaque path's trailing spaces only survive parsing because a query or fragment followed;
// once both are gone they would be lost on the next parse, so they go now.
void Url::strip_trailing_spaces_from_opaque_path() {
  if (!opaque_path_ || fragment_ || query_) return;
  while (!opaque_.empty() && opaque_.back() == ' ') opaque_.pop_back();
}

}  // namespace kq::url
