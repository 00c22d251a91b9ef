// Hands UDP candidates (a possible neighbour's UDP endpoint, from DNS-SD or from a peer URL) to
// the worker of the network interface through which the system would reach them, and withdraws
// them again. It keeps nothing of a candidate: a refused one is the source's to retry.
#pragma once

#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "runtime/task.h"
#include "transport_udp/interface/interface_senders.h"
#include "transport_udp/candidates/network_interfaces.h"
#include "transport_udp/sli/sli.h"
#include "transport_udp/interface/events.h"
#include "transports/connect/connect_error.h"

namespace zelto::transport_udp {

// Where a candidate went: the chosen interface's event channel.
class UdpCandidateTarget {
 public:
  UdpCandidateTarget(UdpEventSender sender, std::uint32_t interface_index)
      : sender_(std::move(sender)), interface_index_(interface_index) {}

  std::uint32_t interface_index() const noexcept { return interface_index_; }
  const UdpEventSender& sender() const noexcept { return sender_; }
  // The worker behind the target has ended.
  bool is_closed() const { return sender_.is_closed(); }
  // The same interface and the same worker's channel.
  bool same_target(const UdpCandidateTarget& other) const noexcept {
    return interface_index_ == other.interface_index_ && sender_.same_channel(other.sender_);
  }
  // Withdraws a DNS-SD candidate from this target's interface, wherever the system would route
  // its endpoint now.
  std::expected<void, transports::ConnectError> remove_mdns_candidate(transports::RemoteDiscoveryAnnounce announce,
                                                                      transports::ConnectionId connection_id,
                                                                      SocketAddr neighbour_id) const;

 private:
  UdpEventSender sender_;
  std::uint32_t interface_index_;
};

// Why no target was found.
struct CandidateTargetError {
  enum class Kind : std::uint8_t { NonPreferredInterface, NoAvailableInterface, NoTransportInterface };
  Kind kind;
  std::uint32_t interface_index = 0;
  std::uint32_t preferred_interface = 0;
  std::string error;  // NoAvailableInterface: the routing lookup's error
};

// How the notifier asks the system which interface reaches an address; the tests give their
// own.
using OutboundInterfaceLookup =
    std::function<std::expected<transports::Interface, OutboundInterfaceError>(const SocketAddr&)>;

class UdpCandidateNotifier {
 public:
  UdpCandidateNotifier(SharedInterfaceSenders interface_senders, std::shared_ptr<UdpTransportSliState> sli_state,
                       OutboundInterfaceLookup lookup = get_outbound_interface)
      : interface_senders_(std::move(interface_senders)), sli_state_(std::move(sli_state)), lookup_(std::move(lookup)) {}

  // A `preferred_interface` of 0 takes whichever interface the system would send from.
  runtime::Task<std::expected<UdpCandidateTarget, transports::ConnectError>> notify_candidate_with_target(
      Candidate candidate, std::uint32_t preferred_interface) const;
  runtime::Task<std::expected<UdpCandidateTarget, transports::ConnectError>> notify_candidate(
      Candidate candidate, std::uint32_t preferred_interface) const {
    return notify_candidate_with_target(std::move(candidate), preferred_interface);
  }
  std::expected<void, transports::ConnectError> notify_candidate_on_target(const UdpCandidateTarget& target,
                                                                           Candidate candidate) const;
  // Logs and counts nothing.
  runtime::Task<std::expected<UdpCandidateTarget, CandidateTargetError>> resolve_candidate_target_inner(
      SocketAddr neighbour_id, std::uint32_t preferred_interface) const;
  // Counts nothing; a closed channel is logged at debug level only.
  static std::expected<void, transports::ConnectError> send_candidate_removed_event(std::uint32_t interface_index,
                                                                                    UdpEventSender sender,
                                                                                    CandidateRemovalKey key);

  // The interface the system would send from to `destination`, by the notifier's lookup.
  std::expected<transports::Interface, OutboundInterfaceError> outbound_interface(const SocketAddr& destination) const {
    return lookup_(destination);
  }
  // One count in the transport's indicators and the process's metric of the same name.
  void count(UdpCounter counter) const { sli_state_->count(counter); }

 private:
  SharedInterfaceSenders interface_senders_;
  std::shared_ptr<UdpTransportSliState> sli_state_;
  OutboundInterfaceLookup lookup_;
};

}  // namespace zelto::transport_udp
