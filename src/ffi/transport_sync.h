// The transport side of an instance as far as it exists here: the state machine that keeps the
// instance's transport configuration, and the monitor that reports transport conditions to the
// host's callback. No transport runs yet, so no condition is ever reported by the library
// itself; the monitor keeps the host's callback and gives its context back exactly once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "ffi/release_callback.h"
#include "types/ids/transport_config.h"

namespace zelto::ffi {

class Zelto;

using ConditionFn = void (*)(void* context, std::uint32_t source, std::uint32_t condition);

// The host's callback with its retained context; dropping it releases the context.
class ConditionCallback {
 public:
  ConditionCallback(RetainedContext context, ConditionFn callback)
      : context_(std::move(context)), callback_(callback) {}
  void operator()(std::uint32_t source, std::uint32_t condition) const {
    callback_(context_.context(), source, condition);
  }

 private:
  RetainedContext context_;
  ConditionFn callback_;
};

// Holds the current condition callback until it is replaced, removed, or the monitor ends.
class TransportConditionMonitor {
 public:
  // Replaces the current callback (none removes it); the replaced one is dropped here. After
  // the monitor ended the new callback is dropped at once (its context given back) and false
  // is returned.
  bool set_callback(std::unique_ptr<ConditionCallback> callback);
  // Tells the current callback, if any, of a condition.
  void report(std::uint32_t source, std::uint32_t condition) const;
  // Drops the current callback; later registrations are given back at once.
  void end();
  bool has_callback() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ConditionCallback> current_;
  bool ended_ = false;
};

// The transport and sync state machine, in its initial state.
class TransportSync {
 public:
  // Keeps a weak reference to the instance and applies the transport configuration.
  void set_zelto_fields(types::TransportConfig config, const std::shared_ptr<Zelto>& zelto);

  const std::optional<types::TransportConfig>& transport_config() const noexcept { return transport_config_; }
  std::shared_ptr<Zelto> zelto() const { return zelto_.lock(); }

 private:
  std::weak_ptr<Zelto> zelto_;
  std::optional<types::TransportConfig> transport_config_;
};

// Shared behind a read-write lock, as the instance and its helpers reach it from any thread.
struct SharedTransportSync {
  mutable std::shared_mutex lock;
  TransportSync state;
};

}  // namespace zelto::ffi
