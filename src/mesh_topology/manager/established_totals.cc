/*
 * Sums the established connections of all managers of one transport type and sets the gauges from
 * the sums. `for_type` hands each manager the shared state of its type; managers then report count
 * changes and single peers, and every change is applied and published under the one `mutex_`.
 * Holding the lock through the gauge write keeps an older sum from overwriting a newer one.
 */
#include "mesh_topology/manager/established_totals.h"

#include <array>
#include <limits>
#include <string>

#include "mesh_topology/manager/metrics.h"

namespace zelto::mesh_topology::manager {

using zelto::metrics::Label;

// The table is built on the first call, which C++ makes thread-safe for a local static, and it
// keeps every state alive until the process ends.
std::shared_ptr<EstablishedTotals> EstablishedTotals::for_type(transports::LegacyTransport t) {
  static const auto table = [] {
    std::array<std::shared_ptr<EstablishedTotals>, 8> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = std::make_shared<EstablishedTotals>(static_cast<transports::LegacyTransport>(i));
    }
    return out;
  }();
  const auto v = static_cast<std::size_t>(t);
  // Slot 7 takes everything above 6: type 6 reads slot 6, while 7 and 200 both read slot 7, so the
  // index stays inside the array.
  return table[v > 6 ? 7 : v];
}

namespace {
// Adds `to - from` to `total`. A change the total cannot take (above its range, or below zero:
// a manager reporting more ends than it reported starts) leaves it as it was, so one manager's
// wrong report does not take the other managers' connections out of the sum.
std::size_t moved(std::size_t total, std::size_t from, std::size_t to) {
  if (to >= from) {
    const std::size_t up = to - from;
    // Compares with the room left instead of adding first, since an unsigned sum would wrap.
    return up > std::numeric_limits<std::size_t>::max() - total ? total : total + up;
  }
  const std::size_t down = from - to;
  // With a total of 3, a change from 5 to 1 asks for 4 less, so the total stays 3.
  return down > total ? total : total - down;
}
}  // namespace

void EstablishedTotals::update_active_connections(std::size_t old_inbound, std::size_t old_outbound,
                                                  std::size_t new_inbound, std::size_t new_outbound) {
  std::lock_guard lock(mutex_);
  inbound_ = moved(inbound_, old_inbound, new_inbound);
  outbound_ = moved(outbound_, old_outbound, new_outbound);
  const std::string type(transports::legacy_transport_label(type_));
  manager_metrics::ESTABLISHED_CONNECTIONS_GAUGE
      .with_labels({Label("transport_type", type), Label("direction", std::string("inbound"))})
      .set(static_cast<double>(inbound_));
  manager_metrics::ESTABLISHED_CONNECTIONS_GAUGE
      .with_labels({Label("transport_type", type), Label("direction", std::string("outbound"))})
      .set(static_cast<double>(outbound_));
}

void EstablishedTotals::add_established_peer(const base::PeerPubkey& peer) {
  std::lock_guard lock(mutex_);
  ++peers_[peer];
  publish_peers_locked();
}

void EstablishedTotals::remove_established_peer(const base::PeerPubkey& peer) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  // Erasing at zero makes `peers_.size()` the number of distinct peers; a peer that is not in the
  // map changes nothing.
  if (it != peers_.end() && --it->second == 0) peers_.erase(it);
  publish_peers_locked();
}

// The caller holds `mutex_`; locking it here again would be undefined for a `std::mutex`.
void EstablishedTotals::publish_peers_locked() const {
  manager_metrics::established_peers_gauge(type_).set(static_cast<double>(peers_.size()));
}

std::size_t EstablishedTotals::unique_established_peers() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}
std::size_t EstablishedTotals::inbound_total() const {
  std::lock_guard lock(mutex_);
  return inbound_;
}
std::size_t EstablishedTotals::outbound_total() const {
  std::lock_guard lock(mutex_);
  return outbound_;
}

}  // namespace zelto::mesh_topology::manager
