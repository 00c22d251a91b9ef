// A system information stored in memory, for tests that publish values through senders, as the
// components that own them do, and read them back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

#include "backend_in_memory/backend.h"
#include "configuration/host_test_support.h"
#include "system_info/system_info.h"
#include "system_info/test_support.h"

namespace zelto::lume_peer_info::testing {

class SystemInfoFixture : public ::testing::Test {
 protected:
  SystemInfoFixture() {
    system_info::Options options;
    options.timestamper = [this] { return now_.load(); };
    auto made = host_.run(
        system_info::SystemInfo::over_backend(backend_in_memory::Backend::create(), host_.registry(), std::move(options)));
    EXPECT_TRUE(made.has_value()) << made.error().message();
    if (made) info_.emplace(std::move(*made));
    service_registry::ServiceRegistry registry = host_.registry();  // shares the host's services
    (void)registry.register_service(*info_);
    stored_ = info_->subscribe_payloads();
  }
  ~SystemInfoFixture() override {
    if (info_) (void)host_.run(info_->shutdown());
  }

  system_info::AbstractSystemInfoSender sender(std::string_view ns) { return info_->register_namespace(ns).value(); }
  // Sends each value one second after the last, so the series reads them back newest first.
  void send_each(system_info::SystemInfoSender& to, std::string_view key, const std::vector<types::Value>& values) {
    for (const types::Value& v : values) {
      ++now_;
      to.send(key, v);
    }
    stored(values.size());
  }
  void stored(std::size_t n) { host_.run(system_info::testing::wait_stored(*stored_, n)); }

  template <class T>
  T run(runtime::Task<T> task) {
    return host_.run(std::move(task));
  }

  configuration::test_host::Host host_{2};
  std::atomic<std::uint64_t> now_{1000};
  std::optional<system_info::SystemInfo> info_;
  std::optional<runtime::broadcast::Receiver<system_info::Payload>> stored_;
};

}  // namespace zelto::lume_peer_info::testing
