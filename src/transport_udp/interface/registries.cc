#include "transport_udp/interface/registries.h"

#include <algorithm>
#include <tuple>

namespace zelto::transport_udp {

bool OverlayOwner::same_as(const OverlayOwner& other) const noexcept {
  if (v_.index() != other.v_.index()) return false;
  if (const auto* id = std::get_if<transports::ConnectionId>(&v_)) {
    return *id == std::get<transports::ConnectionId>(other.v_);
  }
  return std::get<UdpOverlayLeaseId>(v_).same_token(std::get<UdpOverlayLeaseId>(other.v_));
}

std::string OverlayOwner::debug() const {
  if (const auto* id = std::get_if<transports::ConnectionId>(&v_)) return "Candidate(" + id->debug() + ")";
  return "Lease(" + std::get<UdpOverlayLeaseId>(v_).text() + ")";
}

bool AnnounceLess::operator()(const transports::RemoteDiscoveryAnnounce& a,
                              const transports::RemoteDiscoveryAnnounce& b) const noexcept {
  auto key = [](const transports::RemoteDiscoveryAnnounce& x) {
    return std::tuple(std::string_view(x.raw), x.outer_protocol_version,
                      x.network_id ? std::optional<std::uint32_t>(x.network_id->id) : std::nullopt,
                      x.wifi_aware_udp_port, x.transport_protocol.bits);
  };
  return key(a) < key(b);
}

const CandidateRecord* CandidateRegistry::find(transports::ConnectionId id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

void CandidateRegistry::add(transports::ConnectionId id, CandidateRecord record) {
  if (record.announce) by_announce_[*record.announce].insert(id);
  by_id_.insert_or_assign(id, std::move(record));
}

std::optional<CandidateRecord> CandidateRegistry::remove_by_id(transports::ConnectionId id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  CandidateRecord record = std::move(it->second);
  by_id_.erase(it);
  if (record.announce) {
    if (auto entry = by_announce_.find(*record.announce); entry != by_announce_.end()) {
      entry->second.erase(id);
      if (entry->second.empty()) by_announce_.erase(entry);
    }
  }
  return record;
}

std::vector<transports::ConnectionId> CandidateRegistry::take_announce(
    const transports::RemoteDiscoveryAnnounce& announce) {
  auto entry = by_announce_.find(announce);
  if (entry == by_announce_.end()) return {};
  std::vector<transports::ConnectionId> ids(entry->second.begin(), entry->second.end());
  by_announce_.erase(entry);
  return ids;
}

std::set<transports::ConnectionId> CandidateRegistry::ids_under(
    const transports::RemoteDiscoveryAnnounce& announce) const {
  auto entry = by_announce_.find(announce);
  return entry == by_announce_.end() ? std::set<transports::ConnectionId>{} : entry->second;
}

bool OverlayOwnerRegistry::register_owner(const SocketAddr& neighbour_id, OverlayOwner owner,
                                          std::optional<Ipv6Address> requested) {
  auto& list = owners_[neighbour_id];
  if (std::any_of(list.begin(), list.end(), [&](const OwnerEntry& e) { return e.owner.same_as(owner); })) {
    return false;
  }
  list.push_back(OwnerEntry{std::move(owner), requested});
  return true;
}

const std::vector<OwnerEntry>* OverlayOwnerRegistry::owners(const SocketAddr& neighbour_id) const {
  auto it = owners_.find(neighbour_id);
  return it == owners_.end() ? nullptr : &it->second;
}

OverlayOwnerRegistry::Release OverlayOwnerRegistry::release(const SocketAddr& neighbour_id,
                                                            const OverlayOwner& owner) {
  auto it = owners_.find(neighbour_id);
  if (it == owners_.end()) return {Release::Outcome::Stale, std::nullopt};
  auto& list = it->second;
  auto entry = std::find_if(list.begin(), list.end(), [&](const OwnerEntry& e) { return e.owner.same_as(owner); });
  if (entry == list.end()) return {Release::Outcome::Stale, std::nullopt};
  const bool was_current = std::next(entry) == list.end();
  list.erase(entry);
  if (!was_current) return {Release::Outcome::NonOwning, std::nullopt};
  if (list.empty()) {
    owners_.erase(it);
    return {Release::Outcome::Final, std::nullopt};
  }
  return {Release::Outcome::Restored, list.back()};
}

}  // namespace zelto::transport_udp
