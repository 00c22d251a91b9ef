// The UDP transport's map from a network interface's system index to the event channel of the
// worker that serves it: written by the interface monitor, read by the receiver for every
// datagram and by the candidate notifier. The lock is held only for one map operation, never
// across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <unordered_map>

#include "transport_udp/interface/events.h"

namespace zelto::transport_udp {

using UdpEventSender = UdpTransportEventSender;

class InterfaceSenders {
 public:
  // A clone of the interface's sender.
  std::optional<UdpEventSender> get(std::uint32_t interface_index) const {
    std::shared_lock lk(mu_);
    auto it = map_.find(interface_index);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  // Replaces (and drops) a sender already stored under the index.
  void insert(std::uint32_t interface_index, UdpEventSender sender) {
    std::optional<UdpEventSender> old;  // released after the lock
    {
      std::unique_lock lk(mu_);
      auto [it, inserted] = map_.try_emplace(interface_index, sender);
      if (!inserted) {
        old.emplace(std::move(it->second));
        it->second = std::move(sender);
      }
    }
  }
  // The dropped sender closes the worker's channel once no clone of it is left.
  bool remove(std::uint32_t interface_index) {
    std::optional<UdpEventSender> old;
    std::unique_lock lk(mu_);
    auto it = map_.find(interface_index);
    if (it == map_.end()) return false;
    old.emplace(std::move(it->second));
    map_.erase(it);
    return true;
  }
  // Sends on the interface's channel without copying its sender: the receiver does this for every
  // datagram. Sending never waits, so the map is held only for the send itself. Nothing when the
  // index has no entry, else the send's outcome.
  std::optional<std::expected<void, EventSendError>> send(std::uint32_t interface_index, UdpTransportEvent event) const {
    std::shared_lock lk(mu_);
    auto it = map_.find(interface_index);
    if (it == map_.end()) return std::nullopt;
    return it->second.send(std::move(event));
  }
  std::size_t size() const {
    std::shared_lock lk(mu_);
    return map_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint32_t, UdpEventSender> map_;
};

using SharedInterfaceSenders = std::shared_ptr<InterfaceSenders>;

}  // namespace zelto::transport_udp
