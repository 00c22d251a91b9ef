#pragma once
// What wakes an idle outbound side: a local commit, a change of the local subscriptions, or a
// change of the remote's identity or permission.
#include <cstdint>
#include <string>
#include <variant>

#include "time/instant.h"

namespace zelto::sync_docs::wakeup {

struct DbChange {
  std::uint64_t commit_id = 0;
  time::Instant instant;
  friend bool operator==(const DbChange&, const DbChange&) = default;
};
struct LocalSubChange {
  time::Instant instant;
  friend bool operator==(const LocalSubChange&, const LocalSubChange&) = default;
};
struct RemoteIdentityChange {
  time::Instant instant;
  friend bool operator==(const RemoteIdentityChange&, const RemoteIdentityChange&) = default;
};

using DocumentsEvent = std::variant<DbChange, LocalSubChange, RemoteIdentityChange>;

// "DbChange { commit_id: 3, instant: ... }" and the like.
std::string debug(const DocumentsEvent& event);

}  // namespace zelto::sync_docs::wakeup
