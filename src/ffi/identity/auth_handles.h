// The records behind the identity functions' opaque handles: the older login provider, the login
// provider observer and the login status handed to the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "auth/host/host.h"
#include "ffi/instance/release_callback.h"
#include "movel_ffi/closure.h"
#include "zelto.h"

namespace zelto::ffi {

// The seconds a host is told: whole seconds left, never below zero, saturated to 32 bits.
std::uint32_t seconds_for_host(std::chrono::nanoseconds time_left);

// The older provider: the host's callback with its context, released on whichever thread lets
// the last holder go (this interface never deferred that to the release thread).
class HostLoginProvider final : public auth::client::SdkLoginProvider {
 public:
  using ExpiringFn = void (*)(void*, std::uint32_t);
  HostLoginProvider(std::shared_ptr<const RetainedContext> context, ExpiringFn expiring)
      : context_(std::move(context)), expiring_(expiring) {}
  void authentication_expiring_blocking(std::chrono::nanoseconds time_left) const override;

 private:
  std::shared_ptr<const RetainedContext> context_;
  ExpiringFn expiring_;
};

using ObserverClosure = movel_ffi::BoxDynFnMut1<BoxDynFnMut1_void_uint32_t>;

// One observer: its closure until it is cancelled. Calls never overlap.
struct ObserverRecord {
  std::mutex mu;
  std::optional<ObserverClosure> closure;
};

// The newer provider: forwards to the observer's closure until it is cancelled.
class ObserverLoginProvider final : public auth::client::SdkLoginProvider {
 public:
  explicit ObserverLoginProvider(std::shared_ptr<ObserverRecord> record) : record_(std::move(record)) {}
  void authentication_expiring_blocking(std::chrono::nanoseconds time_left) const override;

 private:
  std::shared_ptr<ObserverRecord> record_;
};

}  // namespace zelto::ffi

struct CLoginProvider {
  std::shared_ptr<const zelto::auth::client::SdkLoginProvider> provider;
};

struct LoginProviderObserver {
  std::shared_ptr<zelto::ffi::ObserverRecord> record;
};

struct FfiAuthenticationStatus {
  std::optional<std::string> user_id;
  bool is_authenticated = false;
};
