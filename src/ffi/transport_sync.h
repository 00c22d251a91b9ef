// The monitor that reports transport conditions to the host's callback. No transport runs yet,
// so no condition is ever reported by the library itself; the monitor keeps the host's callback
// and gives its context back exactly once. (The transport and sync state machine is the core's.)
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "ffi/release_callback.h"

namespace zelto::ffi {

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

}  // namespace zelto::ffi
