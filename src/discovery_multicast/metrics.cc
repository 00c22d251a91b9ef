#include "discovery_multicast/metrics.h"

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "logging/panic.h"
#include "metrics/histogram.h"

namespace zelto::discovery_multicast::multicast_metrics {

ZELTO_HISTOGRAM_META(kAddressesMeta, kAddressesConfig, "zelto.discovery.multicast.addresses_per_peer_count");

std::size_t registered_histogram_count() noexcept { return 1; }

namespace {

constexpr std::array<SocketOp, 7> kAllOps = {SocketOp::Create, SocketOp::Configure, SocketOp::Bind, SocketOp::Join,
                                             SocketOp::Leave,  SocketOp::Receive,   SocketOp::Send};

// Built once on first use: a failure must not build a key each time.
const std::vector<MetricsCounter>& socket_error_children() {
  static const auto table = [] {
    std::vector<MetricsCounter> out;
    out.reserve(kAllOps.size());
    for (auto op : kAllOps) out.push_back(SOCKET_ERRORS.with_labels({zelto::metrics::Label("op", std::string(op_label(op)))}));
    return out;
  }();
  return table;
}

void move_gauge(const MetricsGauge& gauge, std::size_t& share, std::size_t value) {
  if (value > share) gauge.increment(static_cast<double>(value - share));
  if (value < share) gauge.decrement(static_cast<double>(share - value));
  share = value;
}

}  // namespace

std::string_view op_label(SocketOp op) noexcept {
  switch (op) {
    case SocketOp::Create: return "create";
    case SocketOp::Configure: return "configure";
    case SocketOp::Bind: return "bind";
    case SocketOp::Join: return "join";
    case SocketOp::Leave: return "leave";
    case SocketOp::Receive: return "receive";
    case SocketOp::Send: return "send";
  }
  return "send";
}

void count_socket_error(SocketOp op) { socket_error_children()[static_cast<std::size_t>(op)].increment(1); }

void initialize_registry() {
  for (const auto& c : socket_error_children()) c.increment(0);
  ADVERTISEMENTS_SENT.increment(0);
  ADVERTISEMENTS_RECEIVED.increment(0);
  ACTIVE_PEERS.increment(0);
  ACTIVE_INTERFACES.increment(0);
  TRANSMITTING_INTERFACES.increment(0);
}

void SessionRecord::set_peers(std::size_t n) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->active || state_->current_generation != generation_) return;
  move_gauge(ACTIVE_PEERS, state_->peers, n);
}

void SessionRecord::set_interfaces(std::size_t receiving, std::size_t transmitting) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->active || state_->current_generation != generation_) return;
  move_gauge(ACTIVE_INTERFACES, state_->interfaces, receiving);
  move_gauge(TRANSMITTING_INTERFACES, state_->transmitting, transmitting);
}

SessionMetricsOwner SessionMetricsOwner::begin(const SharedSessionState& state) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state->mutex);
    move_gauge(ACTIVE_PEERS, state->peers, 0);
    move_gauge(ACTIVE_INTERFACES, state->interfaces, 0);
    move_gauge(TRANSMITTING_INTERFACES, state->transmitting, 0);
    if (state->next_generation == std::numeric_limits<std::uint64_t>::max()) {
      zelto::panic("multicast session generation remains representable");
    }
    generation = state->next_generation++;
    state->current_generation = generation;
    state->active = true;
  }
  return SessionMetricsOwner(std::make_shared<const SessionRecord>(state, generation), state);
}

SessionMetricsOwner::~SessionMetricsOwner() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->active || state_->current_generation != record_->generation()) return;
  move_gauge(ACTIVE_PEERS, state_->peers, 0);
  move_gauge(ACTIVE_INTERFACES, state_->interfaces, 0);
  move_gauge(TRANSMITTING_INTERFACES, state_->transmitting, 0);
  state_->active = false;
}

}  // namespace zelto::discovery_multicast::multicast_metrics
