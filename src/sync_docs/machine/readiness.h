#pragma once
// Whether a session's machine can produce a message now, and if not, what may change that.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "time/instant.h"

namespace zelto::sync_docs::machine {

struct Ready {
  // The outbound side is about to start a new cycle: notifications received so far are covered
  // by it and may be dropped.
  bool activation = false;
  friend bool operator==(const Ready&, const Ready&) = default;
};

enum class WaitKind : std::uint8_t {
  AwaitMessage,   // only a received message can change the answer
  AwaitEvent,     // a documents event may make it ready
  AwaitDeadline,  // it becomes ready at the instant; notifications meanwhile may be dropped
};

struct NotReady {
  std::optional<time::Instant> wake_at;
  WaitKind wait = WaitKind::AwaitMessage;
  friend bool operator==(const NotReady&, const NotReady&) = default;
};

using Readiness = std::variant<Ready, NotReady>;

inline bool is_ready(const Readiness& r) { return std::holds_alternative<Ready>(r); }

}  // namespace zelto::sync_docs::machine
