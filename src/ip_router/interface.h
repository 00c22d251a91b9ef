// What a link of the overlay router implements (`Interface`) and what it is handed to pass received
// packets to the router (`DataSink`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "ip_router/address.h"
#include "ip_router/interface_id.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace zelto::ip_router {

// One whole IPv6 packet, shared and never changed once built.
using Packet = std::shared_ptr<const std::vector<std::uint8_t>>;

inline Packet make_packet(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// The sending end of one interface's inbound queue into its router worker. A link never waits on
// it: a packet that cannot be queued (the worker has ended, or it is this many packets behind) is
// handed back and the link drops it.
class DataSink {
 public:
  static constexpr std::size_t kCapacity = 4096;

  explicit DataSink(runtime::mpsc::Sender<Packet> tx) : tx_(std::move(tx)) {}

  std::expected<void, Packet> send(Packet packet) const {
    auto r = tx_.try_send(std::move(packet));
    if (!r) return std::unexpected(std::move(r.error().second));
    return {};
  }
  bool is_closed() const { return tx_.is_closed(); }

 private:
  runtime::mpsc::Sender<Packet> tx_;
};

// A link of the router. The router calls it from many tasks at once, so implementations are
// thread-safe.
class Interface {
 public:
  virtual ~Interface() = default;

  // The local end's address: the key of the interface's id; packets addressed to it are local.
  virtual Ipv6Addr address() const = 0;
  // The largest IPv6 packet the link carries.
  virtual std::uint32_t mtu() const = 0;
  // Queues the packet for the next hop. Completes once the link has taken it: a link with a
  // bounded queue makes the sender wait for room, a lossy one may drop instead (and count it).
  virtual runtime::Task<void> enqueue_traffic(Packet packet, std::optional<Ipv6Addr> next_hop) = 0;
  // Called once, right after the router created the interface's sink.
  virtual void register_inbound_traffic_sink(DataSink sink) = 0;
};

}  // namespace zelto::ip_router
