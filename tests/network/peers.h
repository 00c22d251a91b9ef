// Instances as two peers on one machine see each other: each with its identity (shared key or
// offline playground), its virtual connection repository running the channel protocol, its
// channel repository, and two TCP transports (a server listening on loopback, a client that dials
// peers by address), each with its own connection manager and the production physical-connection
// builder, all sharing the instance's repository. What the network service would do (connect to
// a known peer, harvest the managers' finished tasks) the peer does on request or in its poll task.
//
// Used by the network tests (on the virtual clock) and by bench/network_bench.cc (on a runtime of
// its own): nothing here depends on the test framework.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/client/client.h"
#include "base/peer_pubkey.h"
#include "blake3/blake3.h"
#include "channels/repo.h"
#include "channels/service.h"
#include "channels/virt_protocol.h"
#include "mesh_topology/manager/manager.h"
#include "multiplexer/virt/repo.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "transport_tcp/manager.h"
#include "transport_tcp/tcp_client.h"
#include "transport_tcp/tcp_server.h"
#include "utils/kron.h"

namespace zelto::network_testing {

enum class IdentityKind : std::uint8_t { SharedKey, OfflinePlayground };

struct PeerConfig {
  IdentityKind kind = IdentityKind::SharedKey;
  std::string app_id = "e2e.example";
  // The application's key (PKCS#8 DER), for the shared-key kind; peers of one application hold
  // the same.
  std::vector<std::uint8_t> shared_key;
  std::string device_name = "peer";
  // The identity cache and parameter overrides live here.
  std::filesystem::path dir;
};

// A fresh application key for the shared-key kind.
std::vector<std::uint8_t> new_shared_key();

// A service that keeps every channel it is handed, in order.
class CollectingService final : public channels::Service {
 public:
  CollectingService();
  void channel_opened(channels::Channel channel) override;
  // The next channel handed over; waits for it.
  runtime::Task<std::optional<channels::Channel>> next();
  std::size_t opened() const { return opened_.load(); }

 private:
  std::atomic<std::size_t> opened_{0};
  std::optional<runtime::mpsc::Sender<channels::Channel>> tx_;
  std::optional<runtime::mpsc::Receiver<channels::Channel>> rx_;
};

// A byte stream that both ends can make from its seed: what one end sends, the other checks.
struct StreamSummary {
  std::uint64_t bytes = 0;
  std::uint64_t payloads = 0;
  blake3::Digest digest{};
  // Sequence numbers that did not follow on from the previous one, on the receiving side.
  std::uint64_t out_of_order = 0;
  friend bool operator==(const StreamSummary&, const StreamSummary&) = default;
};

// Sends `total` bytes of the stream of `seed` through `channel` in payloads of `payload` bytes,
// then flushes; what was sent, or nothing when the channel closed first.
runtime::Task<std::optional<StreamSummary>> send_stream(channels::Channel& channel, std::uint64_t seed,
                                                        std::uint64_t total, std::size_t payload);
// Takes payloads from `channel` until `total` bytes came or it ended; `progress`, when given, is
// told the bytes received so far after each payload (a test breaks a link at a point of the
// stream from there).
runtime::Task<StreamSummary> receive_stream(channels::Channel& channel, std::uint64_t total,
                                            std::function<void(std::uint64_t)> progress = {});
// The digest of the first `total` bytes of the stream of `seed`.
blake3::Digest stream_digest(std::uint64_t seed, std::uint64_t total);

// The service id the tests open their channels to.
inline constexpr std::uint64_t kTestServiceId = 42;

// One side of a manager: the manager itself behind the lock its transport reports through.
struct ManagedTransport {
  transport_tcp::SharedTransportManager locked;
  // The same object as `locked` holds, for what only the connection manager offers; touched only
  // under the lock.
  mesh_topology::manager::TransportConnectionManager* manager = nullptr;
};

class Peer {
 public:
  // Opens the instance on `runtime` (the handle every task of the peer runs on).
  static runtime::Task<std::unique_ptr<Peer>> open(runtime::Handle runtime, PeerConfig config);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Starts the TCP server on `address` (a loopback address, port chosen by the kernel).
  runtime::Task<boost::asio::ip::tcp::endpoint> listen(
      boost::asio::ip::address address = boost::asio::ip::address_v4::loopback());
  // Tells the TCP client transport of a peer at `at`, with the discovery announce a LAN discovery
  // would have heard from it; it appears to the client manager.
  void add_peer(const boost::asio::ip::tcp::endpoint& at, const std::optional<std::string>& announce = std::nullopt);
  // What this peer announces in discovery.
  std::string discovery_announce() const;
  // Asks the client manager to connect to every peer it may connect to now, as a chooser round
  // would; how many attempts started.
  runtime::Task<std::size_t> connect_all();
  // The peers the client manager may connect to now.
  runtime::Task<std::size_t> connectable();
  // Harvests both managers' finished tasks once (what the network service does on every poll).
  runtime::Task<void> poll();

  // Established connections of the client and the server manager.
  runtime::Task<std::size_t> established();
  // The failure announces and ids the managers queued for the chooser since the last call.
  struct Failures {
    std::size_t permanent = 0;
    std::size_t failed_ids = 0;
  };
  runtime::Task<Failures> drain_failures();

  // The instance's live virtual connection to `peer`, if any.
  runtime::Task<std::shared_ptr<multiplexer::VirtualConn>> virtual_conn(const base::PeerPubkey& peer);

  // Ends the transports, the managers' tasks, the repositories; the peer is unusable after.
  runtime::Task<void> shutdown();

  const base::PeerPubkey& key() const { return key_; }
  const std::shared_ptr<channels::ChannelRepo>& channels() const { return channels_; }
  const std::shared_ptr<CollectingService>& service() const { return service_; }
  const service_registry::ServiceRegistry& registry() const { return registry_; }
  const std::shared_ptr<auth::client::AuthClient>& auth() const { return auth_; }
  ManagedTransport& client_transport() { return client_; }
  ManagedTransport& server_transport() { return server_; }

 private:
  explicit Peer(runtime::Handle runtime) : runtime_(std::move(runtime)) {}

  runtime::Handle runtime_;
  PeerConfig config_;
  // One announce for both transports: the peer is one device on the network.
  transports::LocalAnnounceData announce_;
  service_registry::ServiceRegistry registry_;
  std::shared_ptr<auth::client::AuthClient> auth_;
  base::PeerPubkey key_;
  std::shared_ptr<channels::ChannelRepo> channels_;
  std::shared_ptr<CollectingService> service_;
  std::shared_ptr<multiplexer::VirtualConnRepo> repo_;
  ManagedTransport client_;
  ManagedTransport server_;
  std::optional<transport_tcp::TcpServer> tcp_server_;
  std::optional<runtime::mpsc::Sender<transport_tcp::TcpClientRequest>> client_requests_;
  std::optional<utils::KronTaskHandle<void>> tcp_client_;
  // Raised by the managers' change notifiers; the poll task wakes on it.
  std::shared_ptr<runtime::watch::Sender<std::uint64_t>> changed_;
  std::optional<runtime::JoinHandle<void>> poller_;
  bool shut_down_ = false;
};

}  // namespace zelto::network_testing
