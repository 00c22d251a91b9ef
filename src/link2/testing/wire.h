#pragma once
// An in-memory wire between QUIC endpoints. Datagrams travel with a fixed latency and, when faults
// are set, are dropped, duplicated, delayed out of order or corrupted, all from one seeded
// generator so that a run repeats exactly. Time is virtual: when nothing is due the wire jumps to
// the next arrival or connection timer, so a 15-second idle timeout costs no real time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "link2/quic/quic.h"

namespace zelto::link2::testing {

struct Faults {
  double drop = 0;       // probability a datagram is lost
  double duplicate = 0;  // probability it arrives twice
  double reorder = 0;    // probability it is held back behind later ones
  double corrupt = 0;    // probability one byte of it is flipped
};

enum class IncomingPolicy { Accept, Refuse, Ignore };

// One endpoint on the wire with the connections it owns.
struct Peer {
  quic::SocketAddress address;
  quic::Endpoint endpoint;
  std::map<quic::ConnectionHandle, quic::Connection> connections;
  // Every application event each connection reported, in order (kept after it drained).
  std::map<quic::ConnectionHandle, std::vector<quic::Event>> events;
  IncomingPolicy policy = IncomingPolicy::Accept;
  std::vector<quic::ConnectionHandle> accepted;
  std::size_t responses = 0;  // datagrams the endpoint answered on its own
  std::vector<quic::Bytes> issued_ids;  // connection ids the connections announced, in order

  quic::Connection* connection(quic::ConnectionHandle handle);
  // How many events of kind T the connection reported.
  template <typename T>
  std::size_t count(quic::ConnectionHandle handle) const {
    auto it = events.find(handle);
    if (it == events.end()) return 0;
    std::size_t n = 0;
    for (const auto& event : it->second) n += std::holds_alternative<T>(event.kind) ? 1 : 0;
    return n;
  }
  template <typename T>
  const T* last(quic::ConnectionHandle handle) const {
    auto it = events.find(handle);
    if (it == events.end()) return nullptr;
    for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) {
      if (const auto* found = std::get_if<T>(&e->kind)) return found;
    }
    return nullptr;
  }
};

class Wire {
 public:
  explicit Wire(std::uint64_t seed);

  Peer& add_peer(quic::SocketAddress address, quic::EndpointConfig config, std::optional<quic::ServerConfig> server);
  quic::ConnectionHandle connect(Peer& from, const quic::ClientConfig& config, quic::SocketAddress to);
  void set_faults(Faults faults) { faults_ = faults; }
  quic::Instant now() const { return now_; }
  std::chrono::milliseconds latency{10};
  std::size_t mtu = 65535;  // larger UDP payloads are lost, as on a path with a smaller MTU

  // Runs the wire until `done` answers true (then true) or `budget` of virtual time has passed
  // (then false). `done` is asked after every step, so it may also act on the connections.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds budget);
  // The peer loses every connection and starts a new endpoint at the same address.
  void restart(Peer& peer, quic::EndpointConfig config, std::optional<quic::ServerConfig> server);
  // Puts a raw datagram on the wire, as if `from` had sent it.
  void inject(quic::SocketAddress from, quic::SocketAddress to, quic::Bytes datagram);
  // Sees every datagram as it is delivered (after faults).
  std::function<void(const quic::SocketAddress& from, const quic::SocketAddress& to, std::span<const std::uint8_t>)>
      tap;

  std::size_t delivered() const { return delivered_; }

 private:
  struct Flight {
    quic::SocketAddress from;
    quic::SocketAddress to;
    quic::Bytes data;
  };
  Peer* peer_at(const quic::SocketAddress& address);
  void send(const quic::SocketAddress& from, quic::Transmit transmit);
  void enqueue(const quic::SocketAddress& from, const quic::SocketAddress& to, quic::Bytes data,
               std::chrono::nanoseconds delay);
  bool pump();
  void deliver(Flight flight);
  bool fire_timers();
  std::optional<quic::Instant> next_timer() const;

  std::mt19937_64 rng_;
  Faults faults_;
  quic::Instant now_;
  std::uint64_t sequence_ = 0;
  std::map<std::pair<quic::Instant, std::uint64_t>, Flight> flights_;
  std::deque<Peer> peers_;
  std::size_t delivered_ = 0;
};

// A server and client configuration pair that accept each other's test certificates.
struct TestConfigs {
  quic::ServerConfig server;
  quic::ClientConfig client;
};
TestConfigs test_configs();

// [::1]:port, the addresses the wire's peers use.
quic::SocketAddress loopback(unsigned short port);

// A server and a client on one wire, the client's connection started.
struct Link {
  Wire wire;
  Peer* server;
  Peer* client;
  quic::ConnectionHandle client_handle;
  Link(const quic::ServerConfig& server_config, const quic::ClientConfig& client_config, std::uint64_t seed = 1,
       quic::EndpointConfig server_endpoint = {});
  std::optional<quic::ConnectionHandle> server_handle() const;
  quic::Connection* client_connection() { return client->connection(client_handle); }
  quic::Connection* server_connection();
  bool both_connected() const;
  bool both_lost() const;
};

}  // namespace zelto::link2::testing
