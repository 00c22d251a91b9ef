// How many distinct remote peers have a DNS-SD service handed off to a transport, over every
// discovery loop of the instance (the LAN loop and the AWDL loops). Each loop counts its own
// services per announce; the instance-wide registry keeps the sum and moves the gauge
// "zelto.discovery.mdns.active_peers" by the change in its number of announces, under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "transports/announce/announce.h"

namespace zelto::discovery_mdns {

// Over the whole announce, seeded once per process so strangers cannot aim at one bucket.
struct AnnounceHash {
  std::size_t operator()(const transports::RemoteDiscoveryAnnounce& announce) const noexcept;
};

using AnnounceCounts = std::unordered_map<transports::RemoteDiscoveryAnnounce, std::uint64_t, AnnounceHash>;

// One per database instance, in its service registry. Dropping the last reference takes its
// remaining announces off the gauge.
class ActivePeerRegistry {
 public:
  static constexpr std::string_view kServiceName = "zelto_discovery_mdns::ActivePeerRegistry";

  ActivePeerRegistry();
  ActivePeerRegistry(ActivePeerRegistry&&) noexcept = default;
  ActivePeerRegistry& operator=(ActivePeerRegistry&&) = delete;
  ~ActivePeerRegistry();

  // `n` services fewer for the announce; its entry goes when none is left.
  void remove(const transports::RemoteDiscoveryAnnounce& announce, std::uint64_t n);
  std::uint64_t count(const transports::RemoteDiscoveryAnnounce& announce) const;
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }

 private:
  friend class ActivePeerRefs;
  struct State {
    mutable std::mutex mutex;
    AnnounceCounts counts;
  };
  std::unique_ptr<State> state_;
};

// One loop run's handed-off services per announce; used only on the loop's task. Dropping it
// gives all its counts back.
class ActivePeerRefs {
 public:
  explicit ActivePeerRefs(service_registry::ServiceRegistry& services);
  ActivePeerRefs(const ActivePeerRefs&) = delete;
  ActivePeerRefs& operator=(const ActivePeerRefs&) = delete;
  ~ActivePeerRefs();

  void add_service(transports::RemoteDiscoveryAnnounce announce);
  // Changes nothing for an announce this loop does not count.
  void remove_service(const transports::RemoteDiscoveryAnnounce& announce);
  std::uint64_t count(const transports::RemoteDiscoveryAnnounce& announce) const;

 private:
  AnnounceCounts refs_;
  std::shared_ptr<ActivePeerRegistry> registry_;
};

}  // namespace zelto::discovery_mdns
