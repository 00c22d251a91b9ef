#include "ffi/radio/wifi_aware.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "ffi/frame/blocking_bridge.h"
#include "ffi/instance/zelto_instance.h"
#include "logging/log.h"
#include "movel_ffi/checks.h"
#include "peer/composition/peer.h"

namespace zelto::ffi {

namespace wa = peer::subsystems::transport::wifi_aware;
namespace mf = movel_ffi;
using peer::subsystems::transport::WifiAwarePlatformEvent;

namespace {
constexpr std::string_view kWifiAwareTarget = "zeltoffi::wifi_aware";
}  // namespace

bool check_wifi_aware_client_callbacks(const WifiAwareClientCallbacks_t& t) {
  bool ok = mf::check_fn(t.start_searching, "start_searching", "StartSearchingCb");
  ok = mf::check_fn(t.stop_searching, "stop_searching") && ok;
  ok = mf::check_fn(t.create_network, "create_network", "CreateNetworkCb") && ok;
  ok = mf::check_fn(t.cancel_network, "cancel_network", "CancelNetworkCb") && ok;
  ok = mf::check_fn(t.update_peer, "update_peer", "ClientUpdatePeerCb") && ok;
  return ok;
}

bool check_wifi_aware_server_callbacks(const WifiAwareServerCallbacks_t& t) {
  bool ok = mf::check_fn(t.start_advertising, "start_advertising", "WifiAwareStartAdvertisingCb");
  ok = mf::check_fn(t.stop_advertising, "stop_advertising") && ok;
  ok = mf::check_fn(t.update_peer, "update_peer", "UpdatePeerCb") && ok;
  ok = mf::check_fn(t.update_parameter_u64, "update_parameter_u64", "UpdateParameterU64Cb") && ok;
  return ok;
}

// Each text is a fresh NUL-terminated copy that lives for the call only.
void FfiWifiAwareClientPlatform::start_searching(const std::string& service_name,
                                                 const transports::LocalDiscoveryAnnounce& announce) {
  const std::string service = service_name;
  const std::string local = announce.display();
  table_.start_searching(context_.context(), service.c_str(), local.c_str());
}
void FfiWifiAwareClientPlatform::stop_searching() { table_.stop_searching(context_.context()); }
void FfiWifiAwareClientPlatform::create_network(const transports::RemoteDiscoveryAnnounce& remote,
                                                std::uint64_t network_token) {
  const std::string text = remote.raw;
  table_.create_network(context_.context(), text.c_str(), network_token);
}
void FfiWifiAwareClientPlatform::cancel_network(const transports::RemoteDiscoveryAnnounce& remote,
                                                std::uint64_t network_token) {
  const std::string text = remote.raw;
  table_.cancel_network(context_.context(), text.c_str(), network_token);
}
void FfiWifiAwareClientPlatform::update_peer(const transports::RemoteDiscoveryAnnounce& remote, std::uint64_t first,
                                             std::uint64_t second) {
  const std::string text = remote.raw;
  table_.update_peer(context_.context(), text.c_str(), first, second);
}

void FfiWifiAwareServerPlatform::start_advertising(const transports::LocalDiscoveryAnnounce& announce,
                                                   const std::string& service_name, std::uint16_t port) {
  const std::string local = announce.display();
  const std::string service = service_name;
  table_.start_advertising(context_.context(), local.c_str(), service.c_str(), port);
}
void FfiWifiAwareServerPlatform::stop_advertising() { table_.stop_advertising(context_.context()); }
void FfiWifiAwareServerPlatform::update_peer(const transports::RemoteHelloAnnounce& remote, std::uint64_t value) {
  const std::string text = remote.to_string_that_will_not_be_reserialized();
  table_.update_peer(context_.context(), text.c_str(), value);
}
void FfiWifiAwareServerPlatform::update_parameter_u64(std::uint64_t parameter, std::uint64_t value) {
  table_.update_parameter_u64(context_.context(), parameter, value);
}

std::optional<transports::RemoteDiscoveryAnnounce> wifi_aware_announce_of(const char* text) {
  if (!mf::check_non_null(text, "announce", "char const *")) return std::nullopt;
  const std::string_view given(text, std::strlen(text));
  // The reader takes an empty text as an announce without blocks; no peer is named by nothing.
  auto parsed = given.empty() ? std::nullopt
                              : std::optional(transports::RemoteDiscoveryAnnounce::from_str(given));
  if (!parsed || !parsed->has_value()) {
    ZLOG_DEBUG(kWifiAwareTarget, "Invalid announce string: " + std::string(given));
    return std::nullopt;
  }
  return std::move(**parsed);
}

namespace {

runtime::Task<void> add_wifi_aware_to_peer(const core::ZeltoCore& core,
                                           peer::subsystems::transport::WifiAwarePlatforms platforms) {
  auto peer = co_await core.peer();
  if (!peer) co_return;
  auto adding = peer->add_wifi_aware_transport(std::move(platforms));
  co_await std::move(adding);
}

void wifi_aware_post(const WifiAwareTransportHandle* handle, WifiAwarePlatformEvent event) {
  if (!mf::check_non_null(handle, "handle", "WifiAwareTransportHandle_t const *")) return;
  // Dropped with its texts once the channel has closed.
  (void)handle->sender.try_send(std::move(event));
}

template <class Event>
void wifi_aware_post_peer(const WifiAwareTransportHandle* handle, const char* text) {
  auto announce = wifi_aware_announce_of(text);
  if (!announce) return;
  wifi_aware_post(handle, Event{std::move(*announce)});
}

}  // namespace
}  // namespace zelto::ffi

namespace zf = zelto::ffi;
namespace wa = zelto::peer::subsystems::transport::wifi_aware;
namespace mf = zelto::movel_ffi;

extern "C" {

ZELTO_EXPORT WifiAwareTransportHandle_t* zelto_add_wifi_aware_transport(
    Zelto_t const* zelto, WifiAwareClientCallbacks_t const* client_callbacks,
    WifiAwareServerCallbacks_t const* server_callbacks, void* ctx, void (*retain)(void*), void (*release)(void*)) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return nullptr;
  if (!mf::check_non_null(client_callbacks, "client_callbacks", "WifiAwareClientCallbacks_t const *")) return nullptr;
  if (!mf::check_non_null(server_callbacks, "server_callbacks", "WifiAwareServerCallbacks_t const *")) return nullptr;
  const WifiAwareClientCallbacks_t client_table = *client_callbacks;
  const WifiAwareServerCallbacks_t server_table = *server_callbacks;
  const bool client_ok = zf::check_wifi_aware_client_callbacks(client_table);
  const bool server_ok = zf::check_wifi_aware_server_callbacks(server_table);
  if (!client_ok || !server_ok) return nullptr;

  const zf::Zelto& instance = *zelto->instance;
  auto [sender, receiver] = zelto::runtime::mpsc::unbounded_channel<zelto::peer::subsystems::transport::WifiAwarePlatformEvent>();
  // One context for both roles: retained once per platform object, released once per object.
  auto client = std::make_shared<zf::FfiWifiAwareClientPlatform>(
      zf::RetainedContext(instance.release_sender(), ctx, retain, release), client_table);
  auto server = std::make_shared<zf::FfiWifiAwareServerPlatform>(
      zf::RetainedContext(instance.release_sender(), ctx, retain, release), server_table);
  auto* handle = new WifiAwareTransportHandle{std::move(sender)};
  zf::block_on_outside_kron_(instance.runtime_handle(),
                             zf::add_wifi_aware_to_peer(instance.core(),
                                                        zelto::peer::subsystems::transport::WifiAwarePlatforms{
                                                            std::move(client), std::move(server), std::move(receiver)}));
  return handle;
}

ZELTO_EXPORT void zelto_wifi_aware_transport_free_handle(WifiAwareTransportHandle_t* handle) { delete handle; }

ZELTO_EXPORT void zelto_wifi_aware_client_peer_appeared(WifiAwareTransportHandle_t const* handle, char const* announce) {
  zf::wifi_aware_post_peer<wa::PeerAppeared>(handle, announce);
}
ZELTO_EXPORT void zelto_wifi_aware_client_peer_disappeared(WifiAwareTransportHandle_t const* handle,
                                                           char const* announce) {
  zf::wifi_aware_post_peer<wa::PeerDisappeared>(handle, announce);
}
ZELTO_EXPORT void zelto_wifi_aware_client_scanning_state_changed(WifiAwareTransportHandle_t const* handle,
                                                                 OnlineState_t state, TransportCondition_t condition) {
  zf::wifi_aware_post(handle,
                      wa::ScanningStateChanged{state, static_cast<zelto::transports::TransportCondition>(condition)});
}
ZELTO_EXPORT void zelto_wifi_aware_client_network_did_create(WifiAwareTransportHandle_t const* handle,
                                                             char const* announce, uint64_t network_token,
                                                             uint32_t scope_id, char const* address, int port,
                                                             int protocol) {
  auto remote = zf::wifi_aware_announce_of(announce);
  if (!remote) return;
  if (!mf::check_non_null(address, "address", "char const *")) return;
  std::optional<std::uint8_t> carried;
  if (protocol != -1) carried = static_cast<std::uint8_t>(static_cast<unsigned>(protocol) & 0xFFU);
  zf::wifi_aware_post(handle, wa::NetworkDidCreate{std::move(*remote), std::string(address), network_token, scope_id,
                                                   static_cast<std::uint16_t>(static_cast<unsigned>(port) & 0xFFFFU),
                                                   carried});
}
ZELTO_EXPORT void zelto_wifi_aware_client_peer_did_not_connect(WifiAwareTransportHandle_t const* handle,
                                                               char const* announce, uint64_t network_token) {
  auto remote = zf::wifi_aware_announce_of(announce);
  if (!remote) return;
  zf::wifi_aware_post(handle, wa::PeerDidNotConnect{std::move(*remote), network_token});
}
ZELTO_EXPORT void zelto_wifi_aware_client_go_offline_request(WifiAwareTransportHandle_t const* handle) {
  zf::wifi_aware_post(handle, wa::GoOfflineRequest{});
}
ZELTO_EXPORT void zelto_wifi_aware_client_go_online_request(WifiAwareTransportHandle_t const* handle) {
  zf::wifi_aware_post(handle, wa::GoOnlineRequest{});
}
ZELTO_EXPORT void zelto_wifi_aware_server_advertising_state_changed(WifiAwareTransportHandle_t const* handle,
                                                                    OnlineState_t state, TransportCondition_t condition) {
  zf::wifi_aware_post(handle, wa::ServerEvent{wa::AdvertisingStateChanged{
                                  state, static_cast<zelto::transports::TransportCondition>(condition)}});
}
ZELTO_EXPORT void zelto_wifi_aware_server_network_scope_id_added(WifiAwareTransportHandle_t const* handle,
                                                                 uint32_t scope_id) {
  zf::wifi_aware_post(handle, wa::ServerEvent{wa::NetworkScopeIdAdded{scope_id}});
}
ZELTO_EXPORT void zelto_wifi_aware_server_network_scope_id_removed(WifiAwareTransportHandle_t const* handle,
                                                                   uint32_t scope_id) {
  zf::wifi_aware_post(handle, wa::ServerEvent{wa::NetworkScopeIdRemoved{scope_id}});
}
ZELTO_EXPORT void zelto_wifi_aware_server_go_offline_request(WifiAwareTransportHandle_t const* handle) {
  zf::wifi_aware_post(handle, wa::ServerEvent{wa::GoOfflineRequest{}});
}
ZELTO_EXPORT void zelto_wifi_aware_server_go_online_request(WifiAwareTransportHandle_t const* handle) {
  zf::wifi_aware_post(handle, wa::ServerEvent{wa::GoOnlineRequest{}});
}

}  // extern "C"
