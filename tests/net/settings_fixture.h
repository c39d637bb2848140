#pragma once
// Installs an in-memory Internet Settings provider for the duration of a test and counts its reads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/internet_settings.h"

namespace kq::net::testing {

class CountingSettings final : public platform::InternetSettingsProvider {
 public:
  std::optional<platform::SettingValue> read_value(std::string_view name) const override {
    reads_.fetch_add(1);
    return values_.read_value(name);
  }
  void set(std::string name, platform::SettingValue value) { values_.set(std::move(name), std::move(value)); }
  void erase(std::string_view name) { values_.erase(name); }
  int reads() const { return reads_.load(); }
  void reset_reads() { reads_.store(0); }

 private:
  platform::MemoryInternetSettings values_;
  mutable std::atomic<int> reads_{0};
};

// The process-wide provider is this one while the object lives; the environment's afterwards.
class ScopedSettings {
 public:
  ScopedSettings() : settings_(std::make_shared<CountingSettings>()) {
    platform::install_internet_settings(settings_);
  }
  ~ScopedSettings() { platform::install_internet_settings(nullptr); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

  CountingSettings& operator*() const { return *settings_; }
  CountingSettings* operator->() const { return settings_.get(); }

  // ProxyEnable 1 and the given ProxyServer.
  void proxy_on(std::string server) const {
    settings_->set("ProxyEnable", std::uint32_t{1});
    settings_->set("ProxyServer", std::move(server));
  }

 private:
  std::shared_ptr<CountingSettings> settings_;
};

}  // namespace kq::net::testing
