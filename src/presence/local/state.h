// The local presence state: one record per directly known remote peer, found through the
// connection ids, network ids and keys under which it reaches us, folded together when an event
// shows two records are one peer; the memory of ended connections that keeps late events from
// bringing them back; and the link news parked until their connection is known.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "auth/keys/signed_info.h"
#include "base/peer_pubkey.h"
#include "presence/types.h"
#include "sync_docs/protocol/version.h"
#include "transports/announce/announce.h"
#include "transports/model/ids.h"
#include "types/ids/uuid.h"

namespace zelto::presence::local {

using transports::ConnectionId;
using transports::TransportId;
using VersionRange = sync_docs::protocol::ProtocolVersionRange;

// A last-writer-wins register stamped with the local wall clock of the moment it was set.
template <class T>
struct LWWValue {
  T value{};
  std::uint64_t timestamp = 0;

  // Equal values keep the later stamp and report no change; an older incoming value loses; a
  // newer or equally old one wins.
  bool merge(const LWWValue& incoming) {
    if (value == incoming.value) {
      timestamp = std::max(timestamp, incoming.timestamp);
      return false;
    }
    if (incoming.timestamp < timestamp) return false;
    value = incoming.value;
    timestamp = incoming.timestamp;
    return true;
  }
  friend bool operator==(const LWWValue&, const LWWValue&) = default;
};

// Merges into an optional register: an absent one takes the incoming register.
template <class T>
bool merge_into(std::optional<LWWValue<T>>& existing, const LWWValue<T>& incoming) {
  if (!existing) {
    existing = incoming;
    return true;
  }
  return existing->merge(incoming);
}

struct ConnectionState {
  LWWValue<bool> elected;
  LWWValue<bool> connected;
  transports::LegacyTransport transport_type = transports::LegacyTransport::Tcp;
  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

using ConnectionKey = std::pair<TransportId, ConnectionId>;
using ConnectionMap = std::map<ConnectionKey, ConnectionState>;

struct ImmediatePeer {
  // The hosting SDK's version text; no event sets it, merges keep it.
  std::optional<LWWValue<std::string>> sdk_version;
  std::optional<LWWValue<auth::keys::SignedInfo>> peer_info;
  std::optional<LWWValue<auth::keys::SignedInfo>> identity_service_info;
  std::optional<std::string> app_id;
  std::optional<transports::RemoteHelloAnnounce> announce;
  std::optional<LWWValue<VersionRange>> protocol_version;
  std::map<Transport, ConnectionMap> connections;
  types::Uuid id{};
  std::optional<base::PeerPubkey> peer_key;
  // The peer is the cloud sync backend.
  std::optional<bool> is_tarvo;

  bool is_connected() const;
  bool update_connection_status(TransportId transport_id, ConnectionId connection_id,
                                transports::LegacyTransport transport_type, std::uint64_t now);
  bool set_virt_conn_elected(bool elected, ConnectionId connection_id, std::uint64_t now);
  std::size_t connection_count() const;
  friend bool operator==(const ImmediatePeer&, const ImmediatePeer&) = default;
};

// The local peer's own description.
struct LocalPeer {
  transports::LocalAnnounceData announce;
  std::string sdk_version;
  std::optional<auth::keys::SignedInfo> peer_info;
  std::optional<auth::keys::SignedInfo> identity_service_info;
  // Nothing sets these two; documents carry them as "u" and "i".
  std::optional<std::string> reserved_text;
  std::map<std::string, std::string> reserved_map;
  // The identity's current local key.
  std::function<base::PeerPubkey()> peer_key_watch;

  base::PeerPubkey peer_key() const { return peer_key_watch ? peer_key_watch() : base::PeerPubkey(); }
};

// Returns whether the announce changed; a shorter incoming name that the existing one starts
// with is a truncation and never replaces it unless forced.
bool merge_announce_with_name_policy(transports::RemoteHelloAnnounce& existing,
                                     const transports::RemoteHelloAnnounce& incoming, bool force_name);

struct PendingLink {
  enum class Elected : std::uint8_t { none, any, on_transport };
  Elected elected = Elected::none;
  TransportId elected_transport_id;
  base::PeerPubkey elected_target;
  TransportId join_transport_id;
  std::optional<bool> join_is_tarvo;

  bool empty() const { return elected == Elected::none && !join_is_tarvo; }
};

struct IndexKeys {
  std::optional<std::uint32_t> network_id;
  std::set<ConnectionId> connection_ids;
  std::optional<base::PeerPubkey> peer_key;
};

struct PeerKeyHash {
  std::size_t operator()(const base::PeerPubkey& k) const noexcept;
};
struct UuidHash {
  std::size_t operator()(const types::Uuid& u) const noexcept;
};

class State;

// What a lookup found; into_mut gives the record to change.
class Entry {
 public:
  enum class Kind : std::uint8_t { Vacant, OccupiedSingle, OccupiedMultiple };
  Kind kind() const { return kind_; }
  const std::vector<types::Uuid>& candidates() const { return candidates_; }
  ImmediatePeer& into_mut();

 private:
  friend class State;
  Entry(State& state, std::vector<types::Uuid> candidates);
  State* state_;
  Kind kind_;
  std::vector<types::Uuid> candidates_;
};

inline constexpr std::size_t kTerminalLimit = 4096;
inline constexpr std::size_t kPendingLinkLimit = 4096;

class State {
 public:
  State(LocalPeer local_peer, VersionRange local_protocol_version);

  Entry entry(ConnectionId connection_id, const transports::RemoteHelloAnnounce* announce,
              const base::PeerPubkey* peer_key);
  // The records in id order.
  const std::map<types::Uuid, ImmediatePeer>& peers() const { return peers_; }
  ImmediatePeer* peer(const types::Uuid& id);

  void refresh_peer_indices(const types::Uuid& id);
  void remove_peer_indices(const types::Uuid& id);
  bool record_terminal_connection(ConnectionId connection_id, TransportId transport_id);
  bool terminal_connection_blocks_join(ConnectionId connection_id) const;
  std::vector<ConnectionKey> reap_superseded_client_connections_in_transport(const types::Uuid& id, Transport transport,
                                                                             ConnectionId kept);

  LocalPeer& local_peer() { return local_peer_; }
  const LocalPeer& local_peer() const { return local_peer_; }
  VersionRange& local_protocol_version() { return local_protocol_version_; }
  const VersionRange& local_protocol_version() const { return local_protocol_version_; }

  // Read-only views for checks and diagnostics.
  const std::optional<ConnectionId>& terminal_watermark() const { return terminal_watermark_; }
  const std::set<ConnectionId>& terminal_connections() const { return terminal_connections_; }
  const std::map<ConnectionId, PendingLink>& pending_links() const { return pending_links_; }
  const std::map<ConnectionId, types::Uuid>& connection_index() const { return connection_index_; }
  const std::unordered_map<std::uint32_t, types::Uuid>& network_id_index() const { return network_id_index_; }
  const std::unordered_map<base::PeerPubkey, types::Uuid, PeerKeyHash>& peer_key_index() const {
    return peer_key_index_;
  }
  std::set<ConnectionId>& disconnected_client_connections() { return disconnected_client_connections_; }
  std::map<ConnectionId, PendingLink>& pending_links_mut() { return pending_links_; }
  std::map<ConnectionId, TransportId>& terminal_transports() { return terminal_transports_; }
  std::set<ConnectionId>& terminal_connections_mut() { return terminal_connections_; }
  // The pending link of a connection, created when missing; beyond the bound the entry with the
  // smallest connection id goes.
  PendingLink& pending_link(ConnectionId connection_id);
  void trim_pending_links();

 private:
  friend class Entry;
  std::optional<ConnectionId> terminal_watermark_;
  std::set<ConnectionId> terminal_connections_;
  LocalPeer local_peer_;
  VersionRange local_protocol_version_;
  std::map<types::Uuid, ImmediatePeer> peers_;
  std::unordered_map<std::uint32_t, types::Uuid> network_id_index_;
  std::unordered_map<base::PeerPubkey, types::Uuid, PeerKeyHash> peer_key_index_;
  std::set<ConnectionId> disconnected_client_connections_;
  std::map<ConnectionId, TransportId> terminal_transports_;
  std::unordered_map<types::Uuid, IndexKeys, UuidHash> peer_index_keys_;
  std::map<ConnectionId, types::Uuid> connection_index_;
  std::map<ConnectionId, PendingLink> pending_links_;
};

}  // namespace zelto::presence::local
