#pragma once
// A URL as web browsers read it: the basic URL parser with an optional base, the href
// serialisation, the component getters and the setters the program needs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kq::url {

// A default-constructed Url is empty (no scheme, href ":"); real ones come from parse().
class Url {
 public:
  Url();  // defined out of line: `Url()` then skips zero-filling the record before its members are set
  // Parses `input` (UTF-8) against an optional base URL. Fails with a short English reason.
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);
  // Parses `base` first; a base that does not parse fails the whole call.
  static Result<Url> parse(std::string_view input, std::string_view base);

  // The serialisation of the whole URL.
  std::string href() const;
  // scheme "://" host ":" port for http(s), ws(s), ftp (and the inner URL of blob:); "null" otherwise.
  std::string origin() const;

  // Getters with the usual punctuation: protocol() is "http:", search() is "?a=1" or "",
  // hash() is "#x" or "", port() is "" when there is none (or it is the scheme's default).
  std::string protocol() const { return scheme_ + ":"; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;                 // hostname plus ":port" when a port is set
  const std::string& hostname() const { return host_; }  // IPv6 in brackets; "" when none
  std::string port() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;

  // The raw record.
  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  bool has_host() const { return has_host_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  std::optional<std::uint16_t> port_number() const { return port_; }
  bool has_opaque_path() const { return opaque_path_; }
  // Path segments of a hierarchical path (empty for an opaque one).
  const std::vector<std::string>& path_segments() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }  // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"

  // Setters. Each one behaves like assigning the matching attribute of a browser's URL object:
  // input is re-parsed for that component only and bad input leaves the URL unchanged.
  void set_pathname(std::string_view value);
  void set_search(std::string_view value);  // "" removes the query; a leading "?" is skipped
  void set_hash(std::string_view value);    // "" removes the fragment; a leading "#" is skipped
  // Sets the query to an already serialised text (no "?"), or removes it; percent-encodes
  // only what the query encode set demands, so serialised form pairs pass unchanged.
  void set_query(std::optional<std::string_view> query);
  void remove_fragment();

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class Parser;
  void strip_trailing_spaces_from_opaque_path();
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;  // serialised host
  bool has_host_ = false;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;   // hierarchical path
  std::string opaque_;              // opaque path text
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

}  // namespace kq::url
