#pragma once
// What the exporters' parameter-watching tasks share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metadata.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "time/instant.h"

namespace zelto::metrics_exporters::trelix {

// Parses `text` as a metrics level and stores it into `level`; on failure
// logs `warning` at warn level with the parse error as field `error` and
// leaves the level as it was.
void apply_level_text(std::string_view target, std::string_view text, metrics::AtomicLevel& level,
                      std::string_view warning);

// A periodic deadline on the clock abstraction. Ticks missed while its
// owner was busy are skipped, not made up in a burst.
struct PeriodicTimer {
  time::Instant next;
  time::Duration period;
  // Moves `next` past now.
  void advance();
};

// None for a zero period, and (after `warning` is logged) for one whose
// first deadline does not fit the clock; else a timer due at once or one
// period from now.
std::optional<PeriodicTimer> periodic_timer(std::string_view target, std::uint64_t period_secs, bool delay_first,
                                            std::string_view warning);

// What woke a watching task: the tag of the branch that ended first.
using WakeTag = int;
// Waits for a change of the watch behind a copy of `rx` (the caller's
// receiver keeps its own mark of what it has seen): `changed` once there is
// one, `closed` once the sender is gone.
template <class T>
runtime::Task<WakeTag> watch_wake(runtime::watch::Receiver<T> rx, WakeTag changed, WakeTag closed) {
  auto r = co_await rx.changed();
  co_return r ? changed : closed;
}
runtime::Task<WakeTag> timer_wake(time::Instant at, WakeTag tag);
// The first of `waits` to end (the others are cancelled); `waits` is not empty.
runtime::Task<WakeTag> first_of(std::vector<runtime::Task<WakeTag>> waits);

}  // namespace zelto::metrics_exporters::trelix
