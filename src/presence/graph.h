// The presence graph the host reads: the local peer, every remote peer it knows of (directly or
// through other peers' multihop records) and the connections between them, one per transport
// kind and pair of peers; and its JSON form, version 3.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "auth/keys/signed_info.h"
#include "base/peer_pubkey.h"
#include "presence/local/state.h"
#include "presence/multihop_record.h"

namespace zelto::presence {

struct UndirectedConnection {
  std::string id;
  base::PeerPubkey peer1;  // never greater than peer2
  base::PeerPubkey peer2;
  Transport connection_type = Transport::AccessPoint;

  static UndirectedConnection between(const base::PeerPubkey& a, const base::PeerPubkey& b, Transport t);
  const base::PeerPubkey& far_end(const base::PeerPubkey& from) const { return peer1 == from ? peer2 : peer1; }
  friend bool operator==(const UndirectedConnection& a, const UndirectedConnection& b) {
    return a.peer1 == b.peer1 && a.peer2 == b.peer2 && a.connection_type == b.connection_type;
  }
  friend auto operator<=>(const UndirectedConnection& a, const UndirectedConnection& b) {
    if (auto c = a.peer1 <=> b.peer1; c != 0) return c;
    if (auto c = a.peer2 <=> b.peer2; c != 0) return c;
    return a.connection_type <=> b.connection_type;
  }
};

struct GraphPeer {
  base::PeerPubkey address;
  base::PeerPubkey peer_key;
  std::string peer_key_string;
  std::string device_name = "zelto";
  std::optional<PresenceOs> os;
  bool is_connected_to_cloud = false;
  std::optional<bool> is_compatible;
  std::optional<std::string> sdk_version;
  std::set<UndirectedConnection> connections;
  auth::keys::MetadataMap peer_metadata;
  std::optional<auth::keys::MetadataMap> peer_info;
  auth::keys::MetadataMap identity_service_metadata;
  std::optional<auth::keys::MetadataMap> identity_service_info;

  static GraphPeer from_local(const local::LocalPeer& local);
  static GraphPeer from_immediate_peer(const local::ImmediatePeer& peer, const base::PeerPubkey& key,
                                       std::optional<bool> is_compatible);
  static GraphPeer from_multihop_peer(const MultihopPeerV3& peer, bool is_compatible);
  GraphPeer& with_redundant_fields_adjusted();
  // Folds the multihop view `other` of the same peer into the direct view `target`.
  static void merge_peers(GraphPeer& target, const GraphPeer& other);
};

struct PresenceGraph {
  GraphPeer local_peer;
  // Ordered by key.
  std::map<base::PeerPubkey, GraphPeer> remote_peers;

  // Compact JSON, every key present, in the fixed order.
  std::string to_json() const;
};

// The graph of the local state alone, or with the live multihop records (`multihop`, in any
// order). The caller holds the state (and the multihop list) under a shared lock.
PresenceGraph presence_graph(const local::State& state, std::span<const MultihopPeerV3> multihop = {});

}  // namespace zelto::presence
