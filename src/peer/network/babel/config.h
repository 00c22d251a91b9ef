#pragma once
// The routing node's settings from the "babel_" system parameters, watched so that running links
// and the node pick up new values without a restart: the per-interface settings of links over
// legacy channels and the node-wide router configuration, with the task that applies the latter.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <system_error>

#include "babel_proto/node/node.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "configuration/types.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"

namespace zelto::peer::network::babel::config {

using Changed = std::expected<void, std::error_code>;

class IfaceParamWatcher {
 public:
  explicit IfaceParamWatcher(const configuration::ParameterStore& store);
  explicit IfaceParamWatcher(const service_registry::ServiceRegistry& registry);

  // The settings from the current values, which count as seen from then on.
  babel_proto::InterfaceConfig get_iface_config(std::optional<babel_proto::Address> destination);
  // Completes when any of the watched parameters changed since it was last read; an error when a
  // parameter's channel closed.
  runtime::Task<Changed> changed();

 private:
  runtime::watch::Receiver<configuration::Seconds> full_update_interval_;
  runtime::watch::Receiver<configuration::Seconds> hello_interval_;
  runtime::watch::Receiver<configuration::Seconds> ihu_interval_;
  runtime::watch::Receiver<double> ihu_expiry_factor_;
};

class RoutingParamWatcher {
 public:
  explicit RoutingParamWatcher(const configuration::ParameterStore& store);
  explicit RoutingParamWatcher(const service_registry::ServiceRegistry& registry);

  babel_proto::RouterConfig get_routing_config();
  runtime::Task<Changed> changed();

 private:
  runtime::watch::Receiver<double> route_expiry_factor_;
  runtime::watch::Receiver<double> route_request_factor_;
  runtime::watch::Receiver<configuration::Seconds> ensured_message_interval_;
  runtime::watch::Receiver<std::uint8_t> ensured_message_count_;
  runtime::watch::Receiver<configuration::Seconds> source_keepalive_;
  runtime::watch::Receiver<configuration::Seconds> seqno_resend_interval_;
  runtime::watch::Receiver<std::uint8_t> seqno_request_start_hop_count_;
  runtime::watch::Receiver<std::uint8_t> seqno_request_send_count_;
};

// The network service's routing node and the one lock every caller takes around it.
struct LockedBabelNode {
  explicit LockedBabelNode(const babel_proto::RouterConfig& config) : node(config) {}
  std::shared_mutex mutex;
  babel_proto::BabelNode node;
  // The L2 links' shared pacing of the node's generation pass (the hellos, IHUs, updates and
  // requests of every neighbour at once): when one of them last ran it, and whether a packet
  // came in on any of them since. Under `mutex`.
  std::optional<babel_proto::Instant> l2_generated_at;
  bool l2_heard_since = false;
};

// The task "babel_routing_parameters": applies the router configuration to the node at every
// change, until a parameter channel closes or the node is gone.
runtime::Task<void> routing_parameters_task(RoutingParamWatcher watcher, std::weak_ptr<LockedBabelNode> node);

}  // namespace zelto::peer::network::babel::config
