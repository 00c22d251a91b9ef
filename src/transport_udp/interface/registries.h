// The two registries of one UDP transport interface's worker: the candidates it turned into
// remote peers (found again by connection id or by the announce they came with), and who wants
// each neighbour reachable on the overlay at which address. Of several owners of a neighbour the
// latest decides its address; releasing it falls back to the one before. Plain values of one
// task: nothing here locks or fails.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "logging/log.h"
#include "transport_udp/interface/events.h"
#include "transport_udp/socket/socket.h"
#include "transports/announce/announce.h"
#include "transports/model/ids.h"

namespace zelto::transport_udp {

inline constexpr std::string_view kInterfaceTarget = "zelto_transport_udp::udp_transport_interface";

// Who claims a neighbour: a candidate (by connection id) or a lease (by its very token).
class OverlayOwner {
 public:
  static OverlayOwner candidate(transports::ConnectionId id) { return OverlayOwner(id); }
  static OverlayOwner lease(UdpOverlayLeaseId id) { return OverlayOwner(std::move(id)); }

  bool same_as(const OverlayOwner& other) const noexcept;
  bool is_lease() const noexcept { return std::holds_alternative<UdpOverlayLeaseId>(v_); }
  // "Candidate(ConnectionId(7))", "Lease(0x...)"
  std::string debug() const;

 private:
  explicit OverlayOwner(std::variant<transports::ConnectionId, UdpOverlayLeaseId> v) : v_(std::move(v)) {}
  std::variant<transports::ConnectionId, UdpOverlayLeaseId> v_;
};

struct CandidateRecord {
  std::optional<transports::RemoteDiscoveryAnnounce> announce;
  SocketAddr neighbour_id;
};

// Announces are keys by all their fields.
struct AnnounceLess {
  bool operator()(const transports::RemoteDiscoveryAnnounce& a,
                  const transports::RemoteDiscoveryAnnounce& b) const noexcept;
};

class CandidateRegistry {
 public:
  bool contains(transports::ConnectionId id) const { return by_id_.contains(id); }
  const CandidateRecord* find(transports::ConnectionId id) const;
  // Stores a candidate whose id the registry lacks (the caller checks first); one with an
  // announce is indexed under it too.
  void add(transports::ConnectionId id, CandidateRecord record);
  // The removed record, or nothing when the id was not there; an announce left without
  // candidates leaves the index.
  std::optional<CandidateRecord> remove_by_id(transports::ConnectionId id);
  // The ids indexed under `announce` (in id order); the index entry goes.
  std::vector<transports::ConnectionId> take_announce(const transports::RemoteDiscoveryAnnounce& announce);

  std::size_t size() const noexcept { return by_id_.size(); }
  std::size_t announce_entries() const noexcept { return by_announce_.size(); }
  // The ids under `announce`, empty when it has no entry.
  std::set<transports::ConnectionId> ids_under(const transports::RemoteDiscoveryAnnounce& announce) const;

 private:
  std::map<transports::ConnectionId, CandidateRecord> by_id_;
  std::map<transports::RemoteDiscoveryAnnounce, std::set<transports::ConnectionId>, AnnounceLess> by_announce_;
};

struct OwnerEntry {
  OverlayOwner owner;
  // The overlay address the owner asked for; none means the neighbour's jump-start address.
  std::optional<Ipv6Address> requested;
};

class OverlayOwnerRegistry {
 public:
  // True when added at the end of the neighbour's owners; false when the neighbour already has
  // this owner.
  bool register_owner(const SocketAddr& neighbour_id, OverlayOwner owner, std::optional<Ipv6Address> requested);

  // The neighbour's owners in registration order (the last is current), or null.
  const std::vector<OwnerEntry>* owners(const SocketAddr& neighbour_id) const;
  std::size_t size() const noexcept { return owners_.size(); }

  // What releasing an owner did.
  struct Release {
    enum class Outcome : std::uint8_t { Stale, NonOwning, Restored, Final };
    Outcome outcome;
    // Restored: the entry that is current now.
    std::optional<OwnerEntry> current;
  };
  // Removes the first entry of `owner`; the caller brings the overlay mapping in line.
  Release release(const SocketAddr& neighbour_id, const OverlayOwner& owner);

 private:
  std::map<SocketAddr, std::vector<OwnerEntry>, SocketAddrLess> owners_;
};

// The jump-start address of a neighbour, which stands for it until its overlay address is known.
Ipv6Address neighbour_jumpstart_address(const SocketAddr& neighbour_id);

// Points neighbour `n` at overlay address `a` in the manager: the address it had before stops
// reaching it, `a` reaches it, whatever either held.
//
// The manager's removal of a neighbour takes the addresses learned from its packets along with
// its overlay address; they come back with the neighbour's next packet. An address that now
// reaches another neighbour stays with that one.
template <class Manager>
void point_neighbour_at(Manager& manager, const SocketAddr& n, const Ipv6Address& a) {
  if (manager.neighbour_address(n)) manager.remove_neighbour(n);
  manager.insert_neighbour(n, a);
}

// The neighbour has no overlay address any more; the one it had, if any.
template <class Manager>
std::optional<Ipv6Address> unmap_neighbour(Manager& manager, const SocketAddr& n) {
  auto old = manager.neighbour_address(n);
  if (old) manager.remove_neighbour(n);
  return old;
}

// Removes `owner` from the neighbour's owners and brings the manager in line: the owner that is
// current afterwards decides the neighbour's address, and with none left the neighbour leaves
// the overlay.
template <class Manager>
void release_overlay_owner(OverlayOwnerRegistry& registry, Manager& manager, const SocketAddr& neighbour_id,
                           const OverlayOwner& owner) {
  using Outcome = OverlayOwnerRegistry::Release::Outcome;
  auto done = registry.release(neighbour_id, owner);
  const auto n = logging::field("neighbour_id", socket_addr_text(neighbour_id));
  switch (done.outcome) {
    case Outcome::Stale:
      ZLOG_DEBUG(kInterfaceTarget, "Ignored stale UDP overlay owner cleanup", n, logging::field("id", owner.debug()));
      return;
    case Outcome::NonOwning:
      ZLOG_DEBUG(kInterfaceTarget, "Released non-owning UDP overlay registration", n,
                 logging::field("id", owner.debug()));
      return;
    case Outcome::Restored: {
      const Ipv6Address a = done.current->requested.value_or(neighbour_jumpstart_address(neighbour_id));
      point_neighbour_at(manager, neighbour_id, a);
      ZLOG_DEBUG(kInterfaceTarget, "Restored previous UDP overlay owner", n, logging::field("id", owner.debug()),
                 logging::field("remote_overlay_addr", a.to_string()));
      return;
    }
    case Outcome::Final: {
      const auto removed = unmap_neighbour(manager, neighbour_id);
      ZLOG_DEBUG(kInterfaceTarget, "Released final UDP overlay owner", n, logging::field("id", owner.debug()),
                 logging::field("removed", removed ? removed->to_string() : std::string("None")));
      return;
    }
  }
}

}  // namespace zelto::transport_udp
