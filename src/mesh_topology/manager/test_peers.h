// Fake discovered peers for the connection manager's tests: a peer is known by its address, so
// two ids with one address are the same physical peer. Tests only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/peer_pubkey.h"
#include "mesh_topology/fake_manager.h"
#include "time/backend.h"
#include "transports/transport/interfaces.h"

namespace zelto::mesh_topology::manager::test_peers {

using mesh_topology::testing::announce;
using transports::BoxedRemotePeerRef;
using transports::ConnectionRole;
using transports::DiscoveryInfo;
using transports::RemoteDiscoveryAnnounce;
using transports::RemotePeerRef;
using types::DiscoveredPeerType;

// A peer is identified by its address; two ids with one address are the same physical peer.
class AddressRef final : public RemotePeerRef {
 public:
  AddressRef(std::string address, std::optional<std::uint32_t> net) : address(std::move(address)), net(net) {}
  bool is_same_peer(const RemotePeerRef& other) const override {
    const auto* o = as<AddressRef>(other);
    return o != nullptr && o->address == address;
  }
  std::optional<RemoteDiscoveryAnnounce> remote_announce() const override {
    if (!net) return std::nullopt;
    return announce(*net);
  }
  std::optional<DiscoveryInfo> discovery_info() const override { return DiscoveryInfo("mdns", types::Value::null()); }
  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue(); }
  std::string address;
  std::optional<std::uint32_t> net;
};

class Peer final : public transports::RemotePeerIfc {
 public:
  Peer(std::uint64_t id, std::string address, DiscoveredPeerType type = DiscoveredPeerType::Candidate,
       std::optional<std::uint32_t> net = std::nullopt)
      : id_(id), address_(std::move(address)), type_(type), net_(net) {}
  std::string debug() const override { return "Peer(" + address_ + ")"; }
  ConnectionId id() const override { return ConnectionId{id_}; }
  TransportId transport_id() const override { return TransportId{1}; }
  std::optional<RemoteDiscoveryAnnounce> remote_announce() const override {
    if (!net_) return std::nullopt;
    return announce(*net_);
  }
  std::optional<base::PeerPubkey> peer_key() const override { return key; }
  ConnectionRole role() const override { return role_; }
  LegacyTransport transport_type() const override { return LegacyTransport::Tcp; }
  BoxedRemotePeerRef make_reference() const override { return std::make_unique<AddressRef>(address_, net_); }
  DiscoveredPeerType connection_type() const override { return type_; }
  DiscoveryInfo discovery_info() const override { return DiscoveryInfo("user", types::Value::null()); }
  // Fails at once when `fails`, else waits on the virtual clock, which these tests never move
  // that far.
  runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>> connect() override {
    if (connects) return connects();
    return dial(fails);
  }
  static runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>> dial(bool fails) {
    if (!fails) (void)co_await time::delay_for(std::chrono::hours(24)).wait();
    co_return std::unexpected(transports::ConnectError::io(std::make_error_code(std::errc::connection_refused)));
  }
  std::optional<base::PeerPubkey> key;
  bool fails = false;
  // When set, what connecting does instead.
  std::function<runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>>()> connects;
  ConnectionRole role_ = ConnectionRole::Client;

 private:
  std::uint64_t id_;
  std::string address_;
  DiscoveredPeerType type_;
  std::optional<std::uint32_t> net_;
};

inline base::PeerPubkey key_of(std::uint8_t b) { return base::PeerPubkey::from_bytes(std::vector<std::uint8_t>(32, b)); }

}  // namespace zelto::mesh_topology::manager::test_peers
