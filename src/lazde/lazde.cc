/*
 * Panics for broken holder states, defined once outside the Lazde template; neither returns, so
 * callers need no fallback value.
 */
#include "lazde/lazde.h"

namespace zelto::lazde::detail {

void inconsistent_state() {
  zelto::panic("internal error: entered unreachable code: inconsistent internal state in Lazde: no input or value");
}

void missing_after_exclusive() {
  zelto::panic("deserialized value is still available since we hold an exclusive reference");
}

}  // namespace zelto::lazde::detail
