/*
 * Carries Bluetooth LE calls and events between the library and a host. Outward, the two platform
 * classes turn typed calls into calls through the host's callback tables, with the host's context
 * first, and turn its plain C answers into typed results. Inward, the exported event functions
 * check and copy what the host passes, wrap it as a central or peripheral event and post it to the
 * sender in the transport handle. Adding a transport joins both halves: the peer is offered the
 * platforms and the receiving end, and the host gets the handle, which it must free in the end.
 */
#include "ffi/radio/ble_transport.h"

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi/frame/blocking_bridge.h"
#include "ffi/instance/zelto_instance.h"
#include "logging/log.h"
#include "movel_ffi/checks.h"
#include "peer/composition/peer.h"
#include "transport_ble/announce.h"

namespace zelto::ffi {

namespace tb = transport_ble;
namespace mf = movel_ffi;

namespace {

constexpr std::string_view kBleTarget = "zeltoffi::ble";

// The library's bytes for the length of one call; a span's data may be null when it is empty,
// which no host should have to tell apart from a real pointer.
const std::uint8_t* ble_data_of(std::span<const std::uint8_t> bytes) {
  // Static, so the address stays valid after the return. The length passed beside it is 0, so the
  // byte is there to be pointed at, not read.
  static const std::uint8_t kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

}  // namespace

// True only when all eight central entries are present, so the platform can later call through the
// table without testing each pointer again.
bool check_ble_client_callbacks(const BleClientCallbacks_t& t) {
  // Every entry is checked, so one run names each missing one.
  bool ok = mf::check_fn(t.start_scanning, "start_scanning", "StartScanningCb");
  // The check stands to the left of &&, so it runs even when ok is already false. Written the
  // other way round, the first missing entry would short-circuit the later checks and their
  // diagnostics.
  ok = mf::check_fn(t.stop_scanning, "stop_scanning") && ok;
  ok = mf::check_fn(t.scanning_state, "scanning_state") && ok;
  ok = mf::check_fn(t.connect_peripheral, "connect_peripheral", "HandlePeripheralCb") && ok;
  ok = mf::check_fn(t.disconnect_peripheral, "disconnect_peripheral", "HandlePeripheralCb") && ok;
  ok = mf::check_fn(t.write_to_peripheral, "write_to_peripheral", "WriteToPeripheralCb") && ok;
  ok = mf::check_fn(t.read_l2cap_from_peripheral, "read_l2cap_from_peripheral", "ReadL2capFromPeripheralCb") && ok;
  ok = mf::check_fn(t.send_l2cap_to_peripheral, "send_l2cap_to_peripheral", "SendL2capToPeripheralCb") && ok;
  return ok;
}

// The same scheme over the six peripheral entries; the order of operands around && matters here
// too.
bool check_ble_server_callbacks(const BleServerCallbacks_t& t) {
  bool ok = mf::check_fn(t.start_advertising, "start_advertising", "StartAdvertisingCb");
  ok = mf::check_fn(t.stop_advertising, "stop_advertising") && ok;
  ok = mf::check_fn(t.advertising_state, "advertising_state") && ok;
  ok = mf::check_fn(t.notify_to_central, "notify_to_central", "NotifyToCentralCb") && ok;
  ok = mf::check_fn(t.read_l2cap_from_central, "read_l2cap_from_central", "ReadL2capFromCentralCb") && ok;
  ok = mf::check_fn(t.send_l2cap_to_central, "send_l2cap_to_central", "SendL2capToCentralCb") && ok;
  return ok;
}

// Only the lowest bit of each field counts: 1 and 3 read as true, 0 and 2 as false.
tb::GattSendResult gatt_result_from_host(BleWriteOutcome_t outcome) noexcept {
  return tb::GattSendResult{(outcome.accepted & 1U) != 0, (outcome.retry_pending & 1U) != 0};
}

// ---------------------------------------------------------------- central

void FfiBleClientPlatform::start_scanning(const std::array<std::uint8_t, 16>& service,
                                          std::span<const std::uint8_t> announce) {
  // The service goes out as a bare pointer with no length, so both sides rely on it being exactly
  // 16 bytes; the announce bytes carry their length.
  table_.start_scanning(context_.context(), service.data(), ble_data_of(announce), announce.size());
}
void FfiBleClientPlatform::stop_scanning() { table_.stop_scanning(context_.context()); }
// Asks the host each time; no state is cached here, so the answer can differ from the last
// scanning event posted.
tb::OnlineState FfiBleClientPlatform::scanning_state() { return table_.scanning_state(context_.context()); }
void FfiBleClientPlatform::connect_peripheral(const tb::DeviceId& device) {
  // The device id also travels without a length: the host has to know its fixed size, as
  // ble_device_of does for ids coming the other way.
  table_.connect_peripheral(context_.context(), device.bytes.data());
}
void FfiBleClientPlatform::disconnect_peripheral(const tb::DeviceId& device) {
  table_.disconnect_peripheral(context_.context(), device.bytes.data());
}
tb::GattSendResult FfiBleClientPlatform::write_to_peripheral(tb::SendType type, const tb::DeviceId& device,
                                                             std::span<const std::uint8_t> bytes) {
  // The send type is cast without a check, so the numbers of tb::SendType must stay equal to the
  // host's BleSendType_t codes. A change on one side alone would mislabel data and control writes.
  return gatt_result_from_host(table_.write_to_peripheral(context_.context(), static_cast<BleSendType_t>(type),
                                                          device.bytes.data(), ble_data_of(bytes), bytes.size()));
}
tb::L2capSendResult FfiBleClientPlatform::send_l2cap_to_peripheral(const tb::DeviceId& device,
                                                                   std::span<const std::uint8_t> bytes) {
  // The host answers with one signed number, and from_host gets the offered size to read it
  // against. Offering the 4 bytes of "pipe" and getting 4 back reads as Sent with a count of 4.
  const std::int32_t n =
      table_.send_l2cap_to_peripheral(context_.context(), device.bytes.data(), ble_data_of(bytes), bytes.size());
  return tb::L2capSendResult::from_host(n, bytes.size());
}
tb::L2capReadResult FfiBleClientPlatform::read_l2cap_from_peripheral(const tb::DeviceId& device,
                                                                     std::span<std::uint8_t> buffer) {
  // Gives the host a real address when the buffer is empty. The room passed is still 0, so the
  // host may write nothing there. An answer of -2 means no bytes are waiting and reads as
  // WouldBlock, not as a failure.
  std::uint8_t spare = 0;
  const std::int32_t n = table_.read_l2cap_from_peripheral(
      context_.context(), device.bytes.data(), buffer.empty() ? &spare : buffer.data(), buffer.size());
  // A count beyond the room given is refused there: those bytes cannot be where it says.
  return tb::L2capReadResult::from_host(n, buffer.size());
}

// ---------------------------------------------------------------- peripheral

void FfiBleServerPlatform::start_advertising(const std::array<std::uint8_t, 16>& service,
                                             std::span<const std::uint8_t> announce) {
  // As with scanning, the service is a bare pointer to 16 bytes and an empty announce is passed as
  // a real pointer with length 0.
  table_.start_advertising(context_.context(), service.data(), ble_data_of(announce), announce.size());
}
void FfiBleServerPlatform::stop_advertising() { table_.stop_advertising(context_.context()); }
tb::OnlineState FfiBleServerPlatform::advertising_state() { return table_.advertising_state(context_.context()); }
tb::GattSendResult FfiBleServerPlatform::notify_to_central(tb::SendType type, const tb::DeviceId& device,
                                                           std::span<const std::uint8_t> bytes) {
  // Uses the same unchecked send type cast and lowest-bit reading of the outcome as the central's
  // write.
  return gatt_result_from_host(table_.notify_to_central(context_.context(), static_cast<BleSendType_t>(type),
                                                        device.bytes.data(), ble_data_of(bytes), bytes.size()));
}
tb::L2capSendResult FfiBleServerPlatform::send_l2cap_to_central(const tb::DeviceId& device,
                                                                std::span<const std::uint8_t> bytes) {
  const std::int32_t n =
      table_.send_l2cap_to_central(context_.context(), device.bytes.data(), ble_data_of(bytes), bytes.size());
  return tb::L2capSendResult::from_host(n, bytes.size());
}
tb::L2capReadResult FfiBleServerPlatform::read_l2cap_from_central(const tb::DeviceId& device,
                                                                  std::span<std::uint8_t> buffer) {
  // Serves an empty buffer as in the central's read. With a 16-byte buffer the host may answer at
  // most 16.
  std::uint8_t spare = 0;
  const std::int32_t n = table_.read_l2cap_from_central(context_.context(), device.bytes.data(),
                                                        buffer.empty() ? &spare : buffer.data(), buffer.size());
  return tb::L2capReadResult::from_host(n, buffer.size());
}

namespace {

// ---------------------------------------------------------------- adding

runtime::Task<void> add_ble_to_peer(const core::ZeltoCore& core, peer::subsystems::transport::BlePlatforms platforms) {
  // The core is taken by reference, so it must stay alive until the peer has been obtained; the
  // platforms are taken by value and live in the task itself across the suspensions.
  auto peer = co_await core.peer();
  // A closed instance has no peer: the platforms go here, giving their contexts back.
  if (!peer) co_return;
  // Named, so no temporary of the call spans the suspension (g++ 12).
  auto adding = peer->add_ble_transport(std::move(platforms));
  // A failed add ends in this debug line. The task returns no result, so zelto_add_ble_transport
  // hands out its handle in this case too, as it does when there is no peer.
  auto added = co_await std::move(adding);
  if (!added) ZLOG_DEBUG(kBleTarget, "the Bluetooth LE transport was not added", logging::field("error", added.error().message()));
}

// ---------------------------------------------------------------- events

std::optional<tb::DeviceId> ble_device_of(const std::uint8_t* uuid) {
  // The pointer comes without a length, and a full id's worth of bytes is read from it, so the
  // host must supply that many. Copying them lets the event outlive the host's buffer.
  if (!mf::check_non_null(uuid, "uuid", "uint8_t const *")) return std::nullopt;
  tb::DeviceId id;
  std::memcpy(id.bytes.data(), uuid, id.bytes.size());
  return id;
}

// An owned copy of the host's bytes; none (after the diagnostic) for a null pointer with bytes
// behind it, which cannot be read.
std::optional<std::vector<std::uint8_t>> ble_bytes_of(const std::uint8_t* data, std::size_t len) {
  // A null pointer gets the diagnostic whatever the length, but only bytes behind it make the call
  // fail: null with 0 gives an empty vector, null with 5 gives nothing.
  if (data == nullptr) {
    (void)mf::check_non_null(data, "ptr", "uint8_t const *");
    if (len != 0) return std::nullopt;
    return std::vector<std::uint8_t>{};
  }
  return std::vector<std::uint8_t>(data, data + len);
}

// Unlike the cast on outgoing sends, a code from the host is checked, and an unknown one costs the
// whole event rather than being taken for data or control.
std::optional<tb::SendType> ble_send_type_of(BleSendType_t code) {
  auto type = tb::send_type_from_u32(code);
  if (!type) ZLOG_DEBUG(kBleTarget, "dropping an event of an unknown send type", logging::field("send_type", code));
  return type;
}

// The shared last step of the event functions. The event must already be wrapped for its role. The
// handle is tested here, after the other arguments, so a call with a null uuid returns before a
// null handle is noticed. The host must not free the handle while an event call is using it.
template <class Event>
void ble_post(const BleTransportHandle* handle, Event event) {
  if (!mf::check_non_null(handle, "handle", "BleTransportHandle_t const *")) return;
  // A transport that has ended drops what comes after it.
  (void)tb::post(handle->sender, std::move(event));
}

// For events that carry only a device. The role is found at compile time: a type that can
// construct a CentralEvent goes to the central role, any other to the peripheral role, and one
// that fits neither does not compile.
template <class Wrap>
void ble_post_device(const BleTransportHandle* handle, const std::uint8_t* uuid) {
  auto device = ble_device_of(uuid);
  if (!device) return;
  if constexpr (std::is_constructible_v<tb::CentralEvent, Wrap>) {
    ble_post(handle, tb::CentralEvent{Wrap{*device}});
  } else {
    ble_post(handle, tb::PeripheralEvent{Wrap{*device}});
  }
}

// Received bytes and MTU changes come in one shape for either role.
template <class Role, class Event>
void ble_post_received(const BleTransportHandle* handle, const std::uint8_t* uuid, BleSendType_t send_type,
                       const std::uint8_t* data, std::size_t len) {
  // Both arguments are converted before either is tested, so one call reports a bad uuid and bad
  // data together. The send type is looked at only once both are good.
  auto device = ble_device_of(uuid);
  auto bytes = ble_bytes_of(data, len);
  if (!device || !bytes) return;
  auto type = ble_send_type_of(send_type);
  if (!type) return;
  ble_post(handle, Role{Event{*type, *device, std::move(*bytes)}});
}

// Role is the side that receives the event, Event names the remote device: a peripheral's MTU goes
// to the central role, a central's to the peripheral role. The MTU itself is passed on without a
// range check.
template <class Role, class Event>
void ble_post_mtu(const BleTransportHandle* handle, const std::uint8_t* uuid, std::uint32_t mtu) {
  auto device = ble_device_of(uuid);
  if (!device) return;
  ble_post(handle, Role{Event{mtu, *device}});
}

// Here null is no error but means that the advertisement lacks the field, while a real pointer
// with length 0 is a field that is present and empty. Nothing is copied, so the span must not be
// kept past the host's call.
std::optional<std::span<const std::uint8_t>> ble_optional_span(const std::uint8_t* data, std::size_t len) {
  if (data == nullptr) return std::nullopt;
  return std::span<const std::uint8_t>(data, len);
}

}  // namespace
}  // namespace zelto::ffi

namespace zf = zelto::ffi;
namespace tb = zelto::transport_ble;
namespace mf = zelto::movel_ffi;
using zelto::transports::TransportCondition;

extern "C" {

// Checks come first, then the contexts and the handle, then the wait for the peer. Null is
// returned only from the checks; after them the caller gets a handle whether or not the peer took
// the transport, and owns it until zelto_ble_transport_free_handle.
ZELTO_EXPORT BleTransportHandle_t* zelto_add_ble_transport(Zelto_t const* zelto,
                                                           BleClientCallbacks_t const* client_callbacks,
                                                           void* client_ctx,
                                                           BleServerCallbacks_t const* server_callbacks,
                                                           void* server_ctx, void (*retain)(void*),
                                                           void (*release)(void*)) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return nullptr;
  if (!mf::check_non_null(client_callbacks, "client_callbacks", "BleClientCallbacks_t const *")) return nullptr;
  if (!mf::check_non_null(server_callbacks, "server_callbacks", "BleServerCallbacks_t const *")) return nullptr;
  // Copied once, so the entries that are checked are the very ones given to the platforms, even if
  // the host changes its structs meanwhile.
  const BleClientCallbacks_t client_table = *client_callbacks;
  const BleServerCallbacks_t server_table = *server_callbacks;
  // Both tables are checked before either result is used, so missing entries in the two are named
  // in one call.
  const bool client_ok = zf::check_ble_client_callbacks(client_table);
  const bool server_ok = zf::check_ble_server_callbacks(server_table);
  // Refused before anything is retained, so the host has nothing to take back.
  if (!client_ok || !server_ok) return nullptr;

  // Only a reference into the host's object, not a share of it: the host must keep its instance
  // handle alive until this call returns.
  const zf::Zelto& instance = *zelto->instance;
  auto [sender, receiver] = tb::host_event_channel();
  // Each platform gets a context holder of its own, with the same retain and release. A host that
  // passes one pointer as both contexts therefore has it held twice, independently.
  auto client = std::make_shared<zf::FfiBleClientPlatform>(
      zf::RetainedContext(instance.release_sender(), client_ctx, retain, release), client_table);
  auto server = std::make_shared<zf::FfiBleServerPlatform>(
      zf::RetainedContext(instance.release_sender(), server_ctx, retain, release), server_table);
  // The sender stays with the handle while the receiver goes to the peer. The host does not have
  // the handle until this function returns, so a callback that runs during the add cannot report
  // events through it yet.
  auto* handle = new BleTransportHandle{std::move(sender)};
  // The host's thread waits here until the add has run to its end, so by the time the handle is
  // returned the outcome is settled.
  zf::block_on_outside_kron_(instance.runtime_handle(),
                             zf::add_ble_to_peer(instance.core(), zelto::peer::subsystems::transport::BlePlatforms{
                                                                  std::move(client), std::move(server),
                                                                  std::move(receiver)}));
  return handle;
}

// Null does nothing. Any other handle must be freed once and not used again, since the event
// functions read the sender inside it.
ZELTO_EXPORT void zelto_ble_transport_free_handle(BleTransportHandle_t* handle) {
  if (handle == nullptr) return;
  // Posted first, so the peripheral role sees its end before the channel closes.
  (void)tb::post(handle->sender, tb::PeripheralEvent{tb::HandleReleased{}});
  delete handle;
}

// Neither code is checked: the state is passed on as it is and the condition is cast, so the
// host's numbers must match TransportCondition's.
ZELTO_EXPORT void ble_scanning_state_changed(BleTransportHandle_t const* handle, OnlineState_t state,
                                             TransportCondition_t condition) {
  zf::ble_post(handle, tb::CentralEvent{tb::ScanningStateChanged{static_cast<TransportCondition>(condition), state}});
}

ZELTO_EXPORT void zelto_transports_ble_advertisement_heard(BleTransportHandle_t const* handle, uint8_t const* uuid,
                                                           uint8_t const* manufacturer_data,
                                                           size_t manufacturer_data_len, uint8_t has_company_id,
                                                           uint8_t const* local_name, size_t local_name_len,
                                                           float rssi) {
  auto device = zf::ble_device_of(uuid);
  if (!device) return;
  // The spans still point into the host's memory, so the announce string has to be drawn from them
  // before this call returns. Only the lowest bit of has_company_id counts.
  auto announce = tb::extract_announce_string(zf::ble_optional_span(manufacturer_data, manufacturer_data_len),
                                              (has_company_id & 1U) != 0, zf::ble_optional_span(local_name, local_name_len));
  zf::ble_post(handle, tb::CentralEvent{tb::AdvertisementHeard{*device, tb::rssi_from_host(rssi), std::move(announce)}});
}

ZELTO_EXPORT void ble_connection_state_changed(BleTransportHandle_t const* handle, uint8_t const* uuid,
                                               ConnectState_t state, uint8_t l2cap, uint32_t mtu,
                                               int32_t gatt_status) {
  auto device = zf::ble_device_of(uuid);
  if (!device) return;
  // An unknown code drops the whole event, so the central role never sees a link state outside its
  // enum.
  auto link = tb::link_state_from_u32(state);
  if (!link) {
    ZLOG_DEBUG("zeltoffi::ble", "dropping a connection state of an unknown code", zelto::logging::field("state", state));
    return;
  }
  // Any nonzero l2cap counts as true, unlike has_company_id, where only the lowest bit does. A
  // gatt_status of -1 is read back as no status.
  zf::ble_post(handle, tb::CentralEvent{tb::ConnectionStateChanged{l2cap != 0, *device, mtu, *link,
                                                                     tb::gatt_status_from_host(gatt_status)}});
}

// The bytes are copied before the return, so the host may reuse its buffer at once.
ZELTO_EXPORT void ble_received_from_peripheral(BleTransportHandle_t const* handle, uint8_t const* uuid,
                                               BleSendType_t send_type, uint8_t const* data, size_t len) {
  zf::ble_post_received<tb::CentralEvent, tb::ReceivedFromPeripheral>(handle, uuid, send_type, data, len);
}

ZELTO_EXPORT void ble_peripheral_mtu_updated(BleTransportHandle_t const* handle, uint8_t const* uuid, uint32_t mtu) {
  zf::ble_post_mtu<tb::CentralEvent, tb::PeripheralMtuUpdated>(handle, uuid, mtu);
}

ZELTO_EXPORT void ble_peripheral_ready_to_send(BleTransportHandle_t const* handle, uint8_t const* uuid) {
  zf::ble_post_device<tb::PeripheralReadyToSend>(handle, uuid);
}
ZELTO_EXPORT void ble_peripheral_l2cap_ready_to_send(BleTransportHandle_t const* handle, uint8_t const* uuid) {
  zf::ble_post_device<tb::PeripheralL2capReadyToSend>(handle, uuid);
}
// Carries no bytes, only word that some are waiting; they are fetched through the
// read_l2cap_from_peripheral callback.
ZELTO_EXPORT void ble_peripheral_l2cap_data_available(BleTransportHandle_t const* handle, uint8_t const* uuid) {
  zf::ble_post_device<tb::PeripheralL2capDataAvailable>(handle, uuid);
}

// As with scanning, both codes pass unchecked; the role is what differs.
ZELTO_EXPORT void ble_advertising_state_changed(BleTransportHandle_t const* handle, OnlineState_t state,
                                                TransportCondition_t condition) {
  zf::ble_post(handle,
                 tb::PeripheralEvent{tb::AdvertisingStateChanged{static_cast<TransportCondition>(condition), state}});
}

ZELTO_EXPORT void ble_central_unsubscribed(BleTransportHandle_t const* handle, uint8_t const* uuid) {
  zf::ble_post_device<tb::CentralUnsubscribed>(handle, uuid);
}

ZELTO_EXPORT void ble_central_finished_connecting(BleTransportHandle_t const* handle, uint8_t const* uuid,
                                                  uint8_t const* announce, size_t announce_len, uint8_t l2cap,
                                                  uint32_t mtu) {
  // The announce is kept as raw bytes here, not turned into a string as for an advertisement. A
  // null announce with length 0 still posts the event, with empty bytes; with a length it drops
  // it.
  auto device = zf::ble_device_of(uuid);
  auto bytes = zf::ble_bytes_of(announce, announce_len);
  if (!device || !bytes) return;
  zf::ble_post(handle, tb::PeripheralEvent{tb::CentralFinishedConnecting{l2cap != 0, mtu, *device, std::move(*bytes)}});
}

// The mirror of ble_received_from_peripheral: bytes sent by a central belong to the peripheral
// role.
ZELTO_EXPORT void ble_received_from_central(BleTransportHandle_t const* handle, uint8_t const* uuid,
                                            BleSendType_t send_type, uint8_t const* data, size_t len) {
  zf::ble_post_received<tb::PeripheralEvent, tb::ReceivedFromCentral>(handle, uuid, send_type, data, len);
}

ZELTO_EXPORT void ble_central_mtu_updated(BleTransportHandle_t const* handle, uint8_t const* uuid, uint32_t mtu) {
  zf::ble_post_mtu<tb::PeripheralEvent, tb::CentralMtuUpdated>(handle, uuid, mtu);
}

ZELTO_EXPORT void ble_central_ready_to_send(BleTransportHandle_t const* handle, uint8_t const* uuid) {
  zf::ble_post_device<tb::CentralReadyToSend>(handle, uuid);
}
ZELTO_EXPORT void ble_central_l2cap_ready_to_send(BleTransportHandle_t const* handle, uint8_t const* uuid) {
  zf::ble_post_device<tb::CentralL2capReadyToSend>(handle, uuid);
}
// Reported once bytes are there to read: after a central sends "pipe", this event precedes a
// read_l2cap_from_central that returns 4.
ZELTO_EXPORT void ble_central_l2cap_data_available(BleTransportHandle_t const* handle, uint8_t const* uuid) {
  zf::ble_post_device<tb::CentralL2capDataAvailable>(handle, uuid);
}

}  // extern "C"
