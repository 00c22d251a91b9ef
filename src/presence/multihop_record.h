// One peer's multihop presence record: what its document in `__presence` says of it and of its
// direct connections, and how a new list of records is told apart from the previous one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/keys/signed_info.h"
#include "base/peer_pubkey.h"
#include "presence/connections.h"
#include "presence/local/state.h"

namespace zelto::presence {

inline constexpr std::uint8_t kMultihopFormatVersion = 3;

struct PeerVersionInfo {
  std::string d;           // SDK version text
  std::uint8_t o = 0;      // outer protocol version
  std::uint32_t n = 0;     // lowest supported protocol version
  std::uint32_t x = 0;     // highest supported protocol version
  friend bool operator==(const PeerVersionInfo&, const PeerVersionInfo&) = default;
};

struct MultihopPeerV3 {
  std::optional<std::vector<std::uint8_t>> p;  // signed peer information, encoded
  std::optional<std::vector<std::uint8_t>> f;  // signed identity-service information, encoded
  std::uint32_t n = 0;                         // network id
  std::optional<std::string> u;
  std::map<std::string, std::string> i;
  std::string d;  // device name
  transports::AnnounceOs o = transports::AnnounceOs::Generic;
  PeerVersionInfo r;
  std::uint64_t t = 0;  // wall-clock milliseconds of the write
  Connections c;

  // Outside the stored form: the key from the document id and the verified, unpacked maps.
  base::PeerPubkey peer_key;
  std::optional<auth::keys::MetadataMap> peer_info;
  std::optional<auth::keys::MetadataMap> identity_service_info;
  // When `t` lay ahead of the local clock: the local time the record was first read with that
  // `t`. Its age counts from there, so a peer whose clock runs ahead cannot stay alive after it
  // stopped writing.
  std::optional<std::uint64_t> first_seen_ahead;

  // The instant the age is measured from.
  std::uint64_t effective_time() const { return first_seen_ahead ? *first_seen_ahead : t; }
  bool is_ttl_unexpired(std::chrono::milliseconds ttl, std::uint64_t now) const;
  static ChangeCategories change_categories(const MultihopPeerV3& old_record, const MultihopPeerV3& new_record,
                                            std::chrono::milliseconds ttl, std::uint64_t now);
};

using MultihopList = std::shared_ptr<const std::vector<MultihopPeerV3>>;

// The local peer's own record, built from the local state at wall-clock time `now`.
MultihopPeerV3 multihop_update_from_state(const local::State& state, std::uint64_t now);

// Remembers, per peer, a `t` that lay ahead of the local clock and when it was first read, so
// that re-reading the same document (every live-query event reads them all) does not make it
// young again, even after it expired and left the list.
class AheadOfClock {
 public:
  // Stamps `first_seen_ahead` on the records whose `t` lies ahead of `now`; forgets peers that
  // are not among `records`.
  void stamp(std::vector<MultihopPeerV3>& records, std::uint64_t now);
  std::size_t size() const { return seen_.size(); }

 private:
  // Peer key -> (its `t`, when that `t` was first read).
  std::map<base::PeerPubkey, std::pair<std::uint64_t, std::uint64_t>> seen_;
};

// The new list from the records read out of a live-query event (later ones win for one key), the
// live ones kept, sorted by key; with the categories against the previous event's records.
struct ProcessedRecords {
  std::vector<MultihopPeerV3> list;
  ChangeCategories categories;
};
ProcessedRecords process_records(std::vector<MultihopPeerV3> previous, std::vector<MultihopPeerV3> current,
                                 std::chrono::milliseconds ttl, std::uint64_t now);

}  // namespace zelto::presence
