#pragma once
// The user's proxy settings, read afresh on every call from the Internet Settings provider of
// "platform/internet_settings.h". Every failed read counts as "not set"; nothing is reported.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/internet_settings.h"

namespace kq::net {

using platform::InternetSettingsProvider;

// One text value, NUL-terminated trailing characters removed and trimmed; none when missing, not a
// text, empty, or longer than the 4096-unit buffer of the settings store (UTF-16 units, NUL included).
// Ill-formed UTF-8 in the value is replaced by U+FFFD.
std::optional<std::string> read_internet_setting(const InternetSettingsProvider& provider,
                                                 std::string_view name);
std::optional<std::string> read_internet_setting(std::string_view name);

// The proxy address to use, always beginning "http://" or "https://" (letter case otherwise kept), or
// none: the proxy is off, "ProxyServer" is missing or empty, names only other schemes, or a SOCKS proxy.
// Reads "ProxyEnable" and, only when it is on, "ProxyServer".
std::optional<std::string> read_system_proxy(const InternetSettingsProvider& provider);
std::optional<std::string> read_system_proxy();

// The bypass entries of "ProxyOverride" split at ';', trimmed, none empty, in their order.
std::vector<std::string> read_proxy_bypass(const InternetSettingsProvider& provider);
std::vector<std::string> read_proxy_bypass();

}  // namespace kq::net
