// The UDP transport's second task: it lists the host's interfaces at start, every 5 seconds and
// on request, keeps one transport interface (and its sender in the shared map) per listed
// interface, tells the network service which came and went, and follows the peers the
// application names by URL for this transport.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "transport_udp/candidates/byod.h"
#include "transport_udp/candidates/network_interfaces.h"
#include "transport_udp/transport.h"
#include "configuration/service_names.h"
#include "transports/network/external_peers.h"
#include "utils/task_executor.h"

namespace zelto::transport_udp {

inline constexpr auto kInterfaceRefreshPeriod = std::chrono::seconds(5);

using InterfaceLister = std::function<std::expected<std::vector<DiscoveredInterface>, std::error_code>()>;

struct MonitorParts {
  transports::ExternalDiscoveredPeers external_peers;
  runtime::mpsc::Sender<UdpTransportInterfaceEvent> events;
  SharedInterfaceSenders interface_senders;
  AsyncPktInfoUdpSocket socket;
  std::uint32_t network_id = 0;
  UdpTransportManagers managers;
  zelto::utils::TaskExecutor executor;
  service_registry::ServiceRegistry registry;
  std::shared_ptr<UdpTransportSliState> sli_state;
  runtime::mpsc::Receiver<InterfaceUpdateRequest> update_requests;
  // The host's interfaces; tests list their own.
  InterfaceLister list = discover_network_interfaces;
};

class InterfaceMonitor {
 public:
  explicit InterfaceMonitor(MonitorParts parts);
  InterfaceMonitor(const InterfaceMonitor&) = delete;
  InterfaceMonitor& operator=(const InterfaceMonitor&) = delete;

  // Takes this monitor's generation in the published-handler record and lists once.
  void start();
  // Lists and applies the difference; a listing failure changes nothing.
  void refresh(std::string_view failure_text);
  void update_interfaces(const std::vector<DiscoveredInterface>& listed);
  // Removed peers first, then added ones.
  void handle_peer_changes(const transports::PeerChanges& changes);

  std::uint64_t generation() const noexcept { return generation_; }
  std::size_t current_count() const noexcept { return current_.size(); }
  const byod::SharedByodPeerMap& byod_peers() const noexcept { return byod_peers_; }
  // Notification tasks still held (finished ones are let go at each turn of the loop).
  std::size_t peer_task_count();

  // The loop over the interval, the update requests and the external peers; never ends.
  runtime::Task<void> run();

 private:
  void add_interface(const DiscoveredInterface& interface);
  void remove_interface(const DiscoveredInterface& interface);
  void publish_handler_count();
  void drop_finished_peer_tasks();

  MonitorParts parts_;
  std::unordered_set<DiscoveredInterface, DiscoveredInterfaceHash> current_;
  std::uint64_t generation_ = 0;
  byod::SharedByodPeerMap byod_peers_ = std::make_shared<byod::ByodPeerMap>();
  struct PeerTask {
    std::string address;
    zelto::utils::KronTaskHandle<void> handle;
    // A newer task for the same address took over: this one runs on but is no longer aborted
    // when the address is removed.
    bool current = true;
  };
  std::list<PeerTask> peer_tasks_;
};

// The monitor task's body: start, then the loop.
runtime::Task<void> run_interface_monitor(MonitorParts parts);

}  // namespace zelto::transport_udp
