/*
 * Simulates a network between QUIC endpoints in virtual time. Datagrams from the connections pass
 * through send, which applies the faults, into flights_, a queue ordered by arrival time; deliver
 * hands them to the receiving endpoint, whose replies go through send again. run_until drives this
 * loop and advances now_ only when nothing is left to do at the present instant. All faults draw
 * on the one generator rng_, so adding, removing or reordering a draw changes every later outcome
 * for a given seed.
 */
#include "link2/testing/wire.h"

#include "link2/testing/certs.h"

namespace zelto::link2::testing {

using namespace std::chrono_literals;

quic::Connection* Peer::connection(quic::ConnectionHandle handle) {
  auto it = connections.find(handle);
  return it == connections.end() ? nullptr : &it->second;
}

// Starting an hour after the clock's epoch leaves room to subtract short spans from now_ without
// going below zero.
Wire::Wire(std::uint64_t seed) : rng_(seed), now_(quic::Instant(std::chrono::hours(1))) {}

Peer& Wire::add_peer(quic::SocketAddress address, quic::EndpointConfig config,
                     std::optional<quic::ServerConfig> server) {
  // peers_ is a deque because push_back leaves references to its elements valid; callers keep the
  // Peer& returned here.
  peers_.push_back(Peer{address, quic::Endpoint(std::move(config), std::move(server)), {}, {}, {}, {}, 0, {}});
  return peers_.back();
}

void Wire::restart(Peer& peer, quic::EndpointConfig config, std::optional<quic::ServerConfig> server) {
  // Datagrams already in flight are not removed, so the new endpoint still receives what was sent
  // to the old one. Events and the accepted list also survive.
  peer.connections.clear();
  peer.endpoint = quic::Endpoint(std::move(config), std::move(server));
}

quic::ConnectionHandle Wire::connect(Peer& from, const quic::ClientConfig& config, quic::SocketAddress to) {
  auto connected = from.endpoint.connect(now_, config, to, "DUMMY-VALUE");
  if (!connected) throw std::runtime_error("connect refused by the endpoint");
  auto handle = connected->first;
  from.connections.emplace(handle, std::move(connected->second));
  from.events[handle];
  return handle;
}

Peer* Wire::peer_at(const quic::SocketAddress& address) {
  for (auto& peer : peers_) {
    if (peer.address == address) return &peer;
  }
  return nullptr;
}

void Wire::enqueue(const quic::SocketAddress& from, const quic::SocketAddress& to, quic::Bytes data,
                   std::chrono::nanoseconds delay) {
  // The sequence number keeps datagrams with equal arrival times in sending order and makes the
  // keys unique; without it emplace would discard the second one.
  flights_.emplace(std::pair{now_ + std::chrono::duration_cast<quic::Clock::duration>(delay), sequence_++},
                   Flight{from, to, std::move(data)});
}

void Wire::send(const quic::SocketAddress& from, quic::Transmit transmit) {
  // Draws lie in [0, 1), so a probability of 0 never triggers a fault and 1 always does.
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  // Tested before any draw, so an oversized datagram does not use up random numbers.
  if (transmit.contents.size() > mtu) return;
  if (chance(rng_) < faults_.drop) return;
  if (chance(rng_) < faults_.corrupt && !transmit.contents.empty()) {
    std::uniform_int_distribution<std::size_t> at(0, transmit.contents.size() - 1);
    // The mask is never zero, so the XOR always changes the chosen byte.
    std::uniform_int_distribution<int> bits(1, 255);
    transmit.contents[at(rng_)] ^= static_cast<std::uint8_t>(bits(rng_));
  }
  std::chrono::nanoseconds delay = latency;
  if (chance(rng_) < faults_.reorder) {
    // Up to three extra latencies: at 10 ms a held datagram arrives between 10 and 40 ms after
    // sending, so later ones can overtake it.
    std::uniform_int_distribution<std::int64_t> extra(1, 3 * std::chrono::nanoseconds(latency).count());
    delay += std::chrono::nanoseconds(extra(rng_));
  }
  if (chance(rng_) < faults_.duplicate) {
    // The copy trails the original by half a latency, for instance at 15 ms instead of 10, and
    // carries the same corruption. It has to be queued before the contents are moved away below.
    enqueue(from, transmit.destination, transmit.contents, delay + latency / 2);
  }
  enqueue(from, transmit.destination, std::move(transmit.contents), delay);
}

void Wire::inject(quic::SocketAddress from, quic::SocketAddress to, quic::Bytes datagram) {
  // Goes straight to the queue: neither the faults nor the mtu apply to injected datagrams.
  enqueue(from, to, std::move(datagram), latency);
}

bool Wire::pump() {
  bool progress = false;
  for (auto& peer : peers_) {
    for (auto it = peer.connections.begin(); it != peer.connections.end();) {
      auto handle = it->first;
      auto& connection = it->second;
      for (int i = 0; i < 100000; ++i) {
        auto transmit = connection.poll_transmit(now_);
        if (!transmit) break;
        progress = true;
        send(peer.address, std::move(*transmit));
      }
      // Passed on before the next delivery, so the endpoint has heard of new connection ids by the
      // time a datagram can use them.
      while (auto event = connection.poll_endpoint_events()) {
        progress = true;
        if (const auto* fresh = std::get_if<quic::EndpointEvent::NewConnectionIds>(&event->kind)) {
          peer.issued_ids.insert(peer.issued_ids.end(), fresh->ids.begin(), fresh->ids.end());
        }
        peer.endpoint.handle_event(handle, *event);
      }
      while (auto event = connection.poll()) {
        progress = true;
        peer.events[handle].push_back(std::move(*event));
      }
      // Only the connection goes; its entry in peer.events stays for later checks.
      if (connection.is_drained()) {
        it = peer.connections.erase(it);
        progress = true;
      } else {
        ++it;
      }
    }
  }
  // True when anything moved, which makes run_until pump again before it delivers or waits.
  return progress;
}

void Wire::deliver(Flight flight) {
  Peer* peer = peer_at(flight.to);
  // A datagram to an address without a peer vanishes, uncounted and unseen by tap.
  if (peer == nullptr) return;
  ++delivered_;
  if (tap) tap(flight.from, flight.to, flight.data);
  std::optional<boost::asio::ip::address_v6> local_ip;
  if (flight.to.address().is_v6()) local_ip = flight.to.address().to_v6();
  auto result = peer->endpoint.handle(now_, flight.from, local_ip, 0, flight.data);
  if (!result) return;
  if (auto* known = std::get_if<quic::Endpoint::KnownConnection>(&*result)) {
    if (auto* connection = peer->connection(known->handle)) connection->handle_event(known->event);
  } else if (auto* fresh = std::get_if<quic::Endpoint::NewConnection>(&*result)) {
    // Refusing sends a reply and counts it in responses; ignoring sends nothing, so the client
    // hears no answer to this attempt.
    switch (peer->policy) {
      case IncomingPolicy::Accept: {
        std::optional<quic::Transmit> response;
        auto accepted = peer->endpoint.accept(std::move(fresh->incoming), now_, response);
        if (response) send(peer->address, std::move(*response));
        if (accepted) {
          peer->accepted.push_back(accepted->first);
          peer->events[accepted->first];
          peer->connections.emplace(accepted->first, std::move(accepted->second));
        }
        break;
      }
      case IncomingPolicy::Refuse:
        ++peer->responses;
        send(peer->address, peer->endpoint.refuse(std::move(fresh->incoming)));
        break;
      case IncomingPolicy::Ignore:
        peer->endpoint.ignore(std::move(fresh->incoming));
        break;
    }
  } else if (auto* response = std::get_if<quic::Endpoint::Response>(&*result)) {
    ++peer->responses;
    send(peer->address, std::move(response->transmit));
  }
}

std::optional<quic::Instant> Wire::next_timer() const {
  std::optional<quic::Instant> next;
  for (const auto& peer : peers_) {
    for (const auto& [handle, connection] : peer.connections) {
      auto at = connection.poll_timeout();
      if (at && (!next || *at < *next)) next = at;
    }
  }
  return next;
}

bool Wire::fire_timers() {
  bool fired = false;
  for (auto& peer : peers_) {
    for (auto& [handle, connection] : peer.connections) {
      auto at = connection.poll_timeout();
      if (at && *at <= now_) {
        connection.handle_timeout(now_);
        fired = true;
      }
    }
  }
  return fired;
}

// Each step does one thing, in fixed order: pump until quiet, deliver one due datagram, fire due
// timers, or else move the clock.
bool Wire::run_until(const std::function<bool()>& done, std::chrono::milliseconds budget) {
  const quic::Instant deadline = now_ + budget;
  for (std::size_t step = 0; step < 20'000'000; ++step) {
    bool progress = pump();
    if (done()) return true;
    if (progress) continue;
    // One datagram per step, so the connections react and done is asked even between two that
    // arrive at the same instant.
    if (!flights_.empty() && flights_.begin()->first.first <= now_) {
      auto node = flights_.extract(flights_.begin());
      deliver(std::move(node.mapped()));
      continue;
    }
    // Arrivals come before timers: a datagram due at the same instant as a timeout is processed
    // first and may still cancel it.
    if (fire_timers()) continue;
    std::optional<quic::Instant> next = next_timer();
    if (!flights_.empty() && (!next || flights_.begin()->first.first < *next)) next = flights_.begin()->first.first;
    // No datagram in flight and no timer armed: nothing further can happen, and done has just
    // answered false.
    if (!next) return false;
    // ngtcp2 timers fire at their instant or later; never move time backwards.
    quic::Instant target = std::max(*next, now_ + std::chrono::nanoseconds(1));
    // The clock stops exactly at the deadline, and later flights stay queued for the next call.
    // done is asked again since it may depend on now().
    if (target > deadline) {
      now_ = deadline;
      return done();
    }
    now_ = target;
  }
  return false;
}

TestConfigs test_configs() {
  auto server_key = std::make_shared<quic::CertifiedKey>(make_self_signed("server"));
  auto client_key = std::make_shared<quic::CertifiedKey>(make_self_signed("client"));
  TestConfigs configs;
  configs.server.tls.alpn = {"zelto/0"};
  // The lambdas share ownership of the keys, so they stay valid after this function returns and in
  // copies of the configs.
  configs.server.tls.certificate = [server_key] { return std::optional<quic::CertifiedKey>(*server_key); };
  // Trust is by identity: the peer's leaf must equal the expected certificate byte for byte, and
  // an empty chain is rejected.
  configs.server.tls.verify = [client_key](std::span<const quic::Bytes> chain) {
    return !chain.empty() && chain[0] == client_key->chain[0];
  };
  configs.client.tls.alpn = {"zelto/0"};
  configs.client.tls.certificate = [client_key] { return std::optional<quic::CertifiedKey>(*client_key); };
  configs.client.tls.verify = [server_key](std::span<const quic::Bytes> chain) {
    return !chain.empty() && chain[0] == server_key->chain[0];
  };
  return configs;
}

quic::SocketAddress loopback(unsigned short port) {
  return quic::SocketAddress(boost::asio::ip::address_v6::loopback(), port);
}

Link::Link(const quic::ServerConfig& server_config, const quic::ClientConfig& client_config, std::uint64_t seed,
           quic::EndpointConfig server_endpoint)
    : wire(seed) {
  // Both pointers refer to peers stored inside this Link's own wire, so they live as long as it
  // does.
  server = &wire.add_peer(loopback(4433), std::move(server_endpoint), server_config);
  client = &wire.add_peer(loopback(5000), quic::EndpointConfig{}, std::nullopt);
  // Only registers the connection; the handshake starts with the first run_until.
  client_handle = wire.connect(*client, client_config, loopback(4433));
}

std::optional<quic::ConnectionHandle> Link::server_handle() const {
  if (server->accepted.empty()) return std::nullopt;
  // The oldest accepted handle, even if more connections followed or the server was restarted.
  return server->accepted.front();
}

quic::Connection* Link::server_connection() {
  auto handle = server_handle();
  // Null until the server has accepted, and again once that connection has drained and been
  // erased.
  return handle ? server->connection(*handle) : nullptr;
}

bool Link::both_connected() const {
  auto sh = server_handle();
  // Exactly one Connected event on each side, so a repeated report also makes this false.
  return sh && client->count<quic::Event::Connected>(client_handle) == 1 &&
         server->count<quic::Event::Connected>(*sh) == 1;
}

bool Link::both_lost() const {
  auto sh = server_handle();
  // Counts recorded events rather than looking at the connections, so it still holds after they
  // have been erased.
  return sh && client->count<quic::Event::ConnectionLost>(client_handle) == 1 &&
         server->count<quic::Event::ConnectionLost>(*sh) == 1;
}

}  // namespace zelto::link2::testing
