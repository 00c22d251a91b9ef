#include "ffi/frame/blocking_bridge.h"

namespace zelto::ffi::detail {

bool outside_every_runtime() {
  auto current = runtime::Handle::try_current();
  // A thread whose runtime context storage is gone cannot tell: use a bridge.
  return !current && current.error() == runtime::Handle::NoCurrent::no_context;
}

}  // namespace zelto::ffi::detail
