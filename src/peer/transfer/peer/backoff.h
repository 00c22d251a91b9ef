// The ids a peer must not be asked for now, as one transfer state machine keeps them for its
// remote. The fetch queue reads them when it picks the next attachment for that remote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "time/delay_queue.h"
#include "types/ids/attachment_id.h"

namespace zelto::peer::transfer {

struct AttachmentIdHash {
  std::size_t operator()(const types::AttachmentId& id) const noexcept {
    auto b = id.bytes();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

using TimerKey = time::DelayQueue<int>::Key;

struct BackoffEntry {
  // The timer that ends this period (or the next linger check); present while the entry exists,
  // except briefly while that timer is being handled.
  std::optional<TimerKey> expiry;
  // How often the back-off was set again while the entry lived; the growth of the next period.
  std::uint32_t count = 0;
  // The period is over: the queue may hand the id out again if the remote may have it.
  bool expired = false;
  // Set because the remote answered NotFound for an id its filter claimed; such an entry stays
  // blocking until the remote advertises again.
  bool availability_false_positive = false;
};

using Backoffs = std::unordered_map<types::AttachmentId, BackoffEntry, AttachmentIdHash>;

// Whether the queue may hand `id` to the peer that keeps `backoffs`, the remote's availability
// aside: no entry, or an entry whose period is over.
inline bool backoff_allows(const Backoffs& backoffs, const types::AttachmentId& id) {
  auto it = backoffs.find(id);
  return it == backoffs.end() || it->second.expired;
}

}  // namespace zelto::peer::transfer
