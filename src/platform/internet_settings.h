#pragma once
// The proxy settings values "ProxyEnable" (a 32-bit number), "ProxyServer" and "ProxyOverride" (texts),
// read through a provider so that tests can set them. Values are never cached: every read asks again.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kq::platform {

// A stored value: a 32-bit number (DWORD) or a text.
using SettingValue = std::variant<std::uint32_t, std::string>;

class InternetSettingsProvider {
 public:
  virtual ~InternetSettingsProvider() = default;
  // The value stored under name with its type, or nothing when there is no such value.
  virtual std::optional<SettingValue> read_value(std::string_view name) const = 0;
};

// The number stored under name; nothing when the value is missing or is not a number.
std::optional<std::uint32_t> read_dword_setting(const InternetSettingsProvider& provider,
                                                std::string_view name);
// The text stored under name, unchanged; nothing when the value is missing or is not a text.
std::optional<std::string> read_text_setting(const InternetSettingsProvider& provider,
                                             std::string_view name);

// Derives the values from the environment on every read:
//  ProxyEnable   1 when https_proxy, http_proxy or all_proxy (or the upper-case form; the lower-case one
//                wins) is non-empty, else 0;
//  ProxyServer   "https=…;http=…" for the schemes that have a proxy (all_proxy serves a scheme whose own
//                variable is empty); a value that cannot be used (a scheme other than http or https,
//                such as socks5://) counts as unset, so the next variable serves; absent when there
//                is none;
//  ProxyOverride no_proxy (or NO_PROXY) with "," turned into ";", entries trimmed, empty entries dropped
//                and a leading "." turned into "*."; absent when the variable is unset.
// Values that are not valid UTF-8 count as unset.
class EnvironmentInternetSettings final : public InternetSettingsProvider {
 public:
  std::optional<SettingValue> read_value(std::string_view name) const override;
};

// Values held in memory, for tests. Thread-safe.
class MemoryInternetSettings final : public InternetSettingsProvider {
 public:
  std::optional<SettingValue> read_value(std::string_view name) const override;
  void set(std::string name, SettingValue value);
  void erase(std::string_view name);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SettingValue, std::less<>> values_;
};

// The process-wide provider (an EnvironmentInternetSettings until another is installed). Thread-safe.
std::shared_ptr<const InternetSettingsProvider> internet_settings();
// Installs provider process-wide; nullptr restores the environment provider.
void install_internet_settings(std::shared_ptr<const InternetSettingsProvider> provider);

}  // namespace kq::platform
