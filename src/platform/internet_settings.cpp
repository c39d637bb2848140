#include "platform/internet_settings.h"

#include <string>
#include <vector>

#include "platform/env.h"
#include "text/text.h"

namespace kq::platform {
namespace {

bool starts_with_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// An address the proxy client can use: http or https, or no scheme at all (http is assumed then).
// SOCKS and other schemes are not used.
bool usable_proxy_address(std::string_view address) {
  if (address.find("://") == std::string_view::npos) return true;
  return starts_with_ascii_case(address, "http://") || starts_with_ascii_case(address, "https://");
}

struct ProxyVariables {
  bool any_set = false;                // some variable of the pair is non-empty, usable or not
  std::optional<std::string> usable;  // the first non-empty one that can be used, lower case first
};

// The lower-case variable, else the upper-case one; an empty or unusable value is passed over.
ProxyVariables proxy_env(const char* lower, const char* upper) {
  ProxyVariables found;
  for (const char* name : {lower, upper}) {
    auto value = env_text(name);
    if (!value || value->empty()) continue;
    found.any_set = true;
    if (usable_proxy_address(*value)) {
      found.usable = std::move(value);
      break;
    }
  }
  return found;
}

struct EnvProxies {
  bool enabled = false;
  std::optional<std::string> https;
  std::optional<std::string> http;
};

// Each scheme takes its own variable, else all_proxy; a variable that cannot be used counts as
// missing, so one SOCKS entry does not hide a usable proxy in the next variable.
EnvProxies read_env_proxies() {
  const ProxyVariables all = proxy_env("all_proxy", "ALL_PROXY");
  const ProxyVariables https = proxy_env("https_proxy", "HTTPS_PROXY");
  const ProxyVariables http = proxy_env("http_proxy", "HTTP_PROXY");
  return EnvProxies{all.any_set || https.any_set || http.any_set, https.usable ? https.usable : all.usable,
                    http.usable ? http.usable : all.usable};
}

std::optional<std::string> proxy_server(const EnvProxies& p) {
  std::string out;
  const auto add = [&](const char* scheme, const std::optional<std::string>& address) {
    if (!address) return;
    if (!out.empty()) out += ';';
    out += scheme;
    out += '=';
    out += *address;
  };
  add("https", p.https);
  add("http", p.http);
  if (out.empty()) return std::nullopt;
  return out;
}

// A domain name entry such as "example.com" (not an address, range or pattern).
bool covers_subdomains(std::string_view entry) {
  if (entry.front() == '.' || entry.find_first_of("*/:[]") != std::string_view::npos) return false;
  if (entry.find('.') == std::string_view::npos) return false;
  for (char c : entry)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return false;
}

std::optional<std::string> proxy_override() {
  // Unlike the proxies, a set-but-empty no_proxy still wins over NO_PROXY: it says "bypass nothing".
  auto raw = env_text("no_proxy");
  if (!raw) raw = env_text("NO_PROXY");
  if (!raw) return std::nullopt;
  std::string out;
  std::string_view rest = *raw;
  while (true) {
    auto comma = rest.find(',');
    auto entry = text::trim_white_space(rest.substr(0, comma));
    if (!entry.empty()) {
      if (!out.empty()) out += ';';
      if (entry.front() == '.') out += '*';
      out += entry;
      // In no_proxy a plain domain also covers the hosts below it; the bypass list needs both forms.
      if (covers_subdomains(entry)) {
        out += ";*.";
        out += entry;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

struct ProviderSlot {
  std::mutex mutex;
  std::shared_ptr<const InternetSettingsProvider> provider =
      std::make_shared<const EnvironmentInternetSettings>();
};

ProviderSlot& provider_slot() {
  static ProviderSlot slot;
  return slot;
}

}  // namespace

std::optional<std::uint32_t> read_dword_setting(const InternetSettingsProvider& provider,
                                                std::string_view name) {
  auto value = provider.read_value(name);
  if (!value) return std::nullopt;
  if (auto* number = std::get_if<std::uint32_t>(&*value)) return *number;
  return std::nullopt;
}

std::optional<std::string> read_text_setting(const InternetSettingsProvider& provider,
                                             std::string_view name) {
  auto value = provider.read_value(name);
  if (!value) return std::nullopt;
  if (auto* text = std::get_if<std::string>(&*value)) return std::move(*text);
  return std::nullopt;
}

std::optional<SettingValue> EnvironmentInternetSettings::read_value(std::string_view name) const {
  if (name == "ProxyEnable") {
    auto p = read_env_proxies();
    return SettingValue(std::uint32_t{p.enabled ? 1u : 0u});
  }
  if (name == "ProxyServer") {
    auto server = proxy_server(read_env_proxies());
    if (!server) return std::nullopt;
    return SettingValue(std::move(*server));
  }
  if (name == "ProxyOverride") {
    auto bypass = proxy_override();
    if (!bypass) return std::nullopt;
    return SettingValue(std::move(*bypass));
  }
  return std::nullopt;
}

std::optional<SettingValue> MemoryInternetSettings::read_value(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemoryInternetSettings::set(std::string name, SettingValue value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::move(name), std::move(value));
}

void MemoryInternetSettings::erase(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
}

std::shared_ptr<const InternetSettingsProvider> internet_settings() {
  auto& slot = provider_slot();
  std::lock_guard lock(slot.mutex);
  return slot.provider;
}

void install_internet_settings(std::shared_ptr<const InternetSettingsProvider> provider) {
  if (!provider) provider = std::make_shared<const EnvironmentInternetSettings>();
  auto& slot = provider_slot();
  std::lock_guard lock(slot.mutex);
  slot.provider = std::move(provider);
}

}  // namespace kq::platform
