// Turns presence change notifications into graph-changed signals: one at the start of a burst,
// one more at the end of each second in which changes arrived, and one after 15 seconds of quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "presence/local/manager.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace zelto::presence {

inline constexpr std::chrono::seconds kDebounceWindow{1};
inline constexpr std::chrono::seconds kQuietRefresh{15};

// Runs until the listener's channel closes or fails; each signal bumps the watch's counter.
runtime::Task<void> run_debouncer(ChangeListener listener, std::shared_ptr<runtime::watch::Sender<std::uint64_t>> signal);

}  // namespace zelto::presence
