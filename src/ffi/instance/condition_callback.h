// The host's transport-condition callback as the transports' condition monitor calls it: dropping
// it gives the host's context back, through the release worker.
#pragma once

#include <cstdint>

#include "ffi/instance/release_callback.h"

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

}  // namespace zelto::ffi
