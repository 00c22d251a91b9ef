#include "transport_udp/interface/events.h"

#include <fmt/format.h>

#include "runtime/error.h"

namespace zelto::transport_udp {

std::string UdpOverlayLeaseId::text() const { return fmt::format("{}", static_cast<const void*>(token_.get())); }

std::string removal_key_debug(const CandidateRemovalKey& key) {
  struct Visitor {
    std::string operator()(const RemoveByAnnounce& k) const {
      return "ByAnnounce { announce: " + k.announce.debug() + " }";
    }
    std::string operator()(const RemoveMdns& k) const {
      return "Mdns { announce: " + k.announce.debug() + ", neighbour_id: " + socket_addr_text(k.neighbour_id) +
             ", connection_id: " + k.connection_id.debug() + " }";
    }
    std::string operator()(const RemoveEndpoint& k) const {
      return "Endpoint { neighbour_id: " + socket_addr_text(k.neighbour_id) +
             ", connection_id: " + k.connection_id.debug() + " }";
    }
  };
  return std::visit(Visitor{}, key);
}

std::expected<void, EventSendError> UdpTransportEventSender::send(UdpTransportEvent event) const {
  const auto& lane = std::holds_alternative<Datagram>(event) ? datagrams_ : control_;
  auto sent = lane.try_send(std::move(event));
  if (sent) return {};
  const auto reason = sent.error().first == runtime::Errc::full ? EventSendError::Reason::Full
                                                                : EventSendError::Reason::Closed;
  return std::unexpected(EventSendError{reason, std::move(sent.error().second)});
}

bool UdpTransportEventSender::is_closed() const { return control_.is_closed(); }

std::expected<UdpTransportEvent, std::error_code> UdpTransportEventReceiver::try_recv() {
  auto control = control_.try_recv();
  if (control) return control;
  auto datagram = datagrams_.try_recv();
  if (datagram) return datagram;
  // Both lanes lose their senders together; closed only once neither holds anything.
  if (control.error() == runtime::Errc::closed && datagram.error() == runtime::Errc::closed) return datagram;
  return std::unexpected(make_error_code(runtime::Errc::empty));
}

runtime::Task<std::expected<UdpTransportEvent, std::error_code>> UdpTransportEventReceiver::recv() {
  notify_on(notify_);
  for (;;) {
    auto event = try_recv();
    if (event || event.error() == runtime::Errc::closed) co_return event;
    co_await notify_.wait();
  }
}

void UdpTransportEventReceiver::notify_on(const runtime::Notify& n) {
  control_.notify_on(n);
  datagrams_.notify_on(n);
}

void UdpTransportEventReceiver::close() {
  control_.close();
  datagrams_.close();
}

std::pair<UdpTransportEventSender, UdpTransportEventReceiver> udp_transport_event_channel(
    std::size_t datagram_capacity) {
  auto [control_tx, control_rx] = runtime::mpsc::unbounded_channel<UdpTransportEvent>();
  auto [datagram_tx, datagram_rx] = runtime::mpsc::channel<UdpTransportEvent>(datagram_capacity);
  return {UdpTransportEventSender(std::move(control_tx), std::move(datagram_tx)),
          UdpTransportEventReceiver(std::move(control_rx), std::move(datagram_rx))};
}

}  // namespace zelto::transport_udp
