#include "transport_websocket/client/connect.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "auth/identity_source.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "sdk_version/sdk_version.h"
#include "time/generic.h"
#include "time/instant.h"
#include "transport_websocket/client/message_stream.h"
#include "transport_websocket/client/metrics.h"
#include "transport_websocket/client/request.h"
#include "transports/connect/credential_snapshot.h"
#include "transports/connect/protocol_chooser.h"
#include "transports/hello/hello.h"
#include "utils/task_executor.h"

namespace zelto::transport_websocket::client {

namespace {

// The keep-alive announced on WebSocket links: they cross the internet, so they get longer than a
// LAN link.
constexpr std::chrono::seconds kWebsocketKeepaliveInterval{10};
// Below a LAN TCP link, which carries the traffic when a peer has both.
constexpr std::uint64_t kWebsocketLinkPreference = 5;
constexpr std::uint8_t kWebsocketOrigin = 5;

using Result = std::expected<transports::PeerConnection, transports::ConnectError>;

// A hello written into memory, to be sent as one message.
class BufferWriter final : public transports::AsyncIO {
 public:
  std::vector<std::uint8_t> bytes;
  runtime::Task<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t>) override {
    co_return std::size_t{0};
  }
  runtime::Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::uint8_t> buf) override {
    bytes.insert(bytes.end(), buf.begin(), buf.end());
    co_return buf.size();
  }
  runtime::Task<std::expected<void, std::error_code>> flush() override { co_return std::expected<void, std::error_code>{}; }
  runtime::Task<std::expected<void, std::error_code>> shutdown() override {
    co_return std::expected<void, std::error_code>{};
  }
};

transports::ConnectError own(WebsocketConnectError e) { return std::move(e).into_connect_error(); }

void post(const ConditionSender& conditions, transports::TransportCondition condition) {
  if (conditions) conditions(ConditionEvent{condition, kWebsocketConditionSource});
}

struct InnerParams {
  boost::urls::url connect_address;
  boost::urls::url request_url;
  std::string token;
  std::optional<std::string> header_token;
  std::string app_id;
  std::string peer_pubkey;
  std::optional<std::uint32_t> routing_hint;
  std::uint64_t site_id = 0;
  tlv::TLV public_key_tlv;
  transports::LocalAnnounceData local_announce;
  transports::LocalCredentialSnapshot credential;
  service_registry::ServiceRegistry registry;
  transports::ConnectionId id;
  WsLimits limits;
};

runtime::Task<Result> inner_attempt(InnerParams p) {
  OpenRequest request{p.request_url,
                      request_headers(p.peer_pubkey, p.routing_hint, p.header_token), p.limits};
  auto opened = co_await open_websocket(std::move(request));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  BoxedWsStream ws = std::move(*opened);
  const std::string address(p.connect_address.buffer());
  ZLOG_DEBUG(kClientLogTarget, "WsClient - got websocket stream", logging::field("connect_address", address));

  const std::span<const std::uint8_t> token_bytes(reinterpret_cast<const std::uint8_t*>(p.token.data()),
                                                  p.token.size());
  if (auto sent = co_await ws->write(WsMessage::Kind::Text, token_bytes); !sent) {
    co_return std::unexpected(own(WebsocketConnectError::transport(std::move(sent.error()))));
  }
  ZLOG_DEBUG(kClientLogTarget, "WsClient - token_msg sent");

  auto chooser = p.registry.get<transports::ProtocolVersionChooser>();
  auto info = co_await (*chooser)->protocol_info(p.app_id);
  if (!info) co_return std::unexpected(transports::ConnectError::protocol_chooser(std::move(info.error())));
  std::string flags_text = "[";
  for (std::size_t i = 0; i < info->flags.size(); ++i) flags_text += (i ? ", " : "") + std::to_string(info->flags[i]);
  flags_text += "]";
  ZLOG_DEBUG(kClientLogTarget, "WsClient - protocol_flags chosen", logging::field("protocol_flags", flags_text));

  BufferWriter hello;
  auto written = co_await transports::write_hello_message(hello, p.public_key_tlv, info->flags, p.local_announce,
                                                          p.site_id);
  if (!written) co_return std::unexpected(transports::ConnectError::hello(std::move(written.error())));
  ZLOG_DEBUG(kClientLogTarget, "WsClient - ws_hello_msg constructed");
  if (auto sent = co_await ws->write(WsMessage::Kind::Binary, hello.bytes); !sent) {
    co_return std::unexpected(own(WebsocketConnectError::transport(std::move(sent.error()))));
  }
  ZLOG_DEBUG(kClientLogTarget, "WsClient - ws_hello_msg sent");

  ws->report_control_frames(true);
  auto received = co_await ws->read();
  ws->report_control_frames(false);
  if (!received) co_return std::unexpected(own(WebsocketConnectError::transport(std::move(received.error()))));
  if (!*received || (*received)->kind != WsMessage::Kind::Binary) {
    co_return std::unexpected(own(WebsocketConnectError::invalid_hello_message(debug_received(*received))));
  }
  auto remote = co_await transports::read_hello_message_from((*received)->bytes);
  if (!remote) co_return std::unexpected(transports::ConnectError::hello(std::move(remote.error())));
  ZLOG_DEBUG(kClientLogTarget, "WsClient - got hello from server",
             logging::field("hello", "Hello { protocol_flags: " + std::to_string(remote->protocol_flags.size()) +
                                         " flags, site_id: " +
                                         (remote->site_id ? std::to_string(*remote->site_id) : std::string("None")) +
                                         ", peer_key: " + remote->peer_key.to_string() + " }"));

  auto executor = p.registry.get<utils::TaskExecutor>();
  transports::SecuredMessageLink link;
  link.pipe = ReplicationWebsocket::start(std::move(ws), *executor);
  link.app_id = p.app_id;
  link.remote_protocol_flags = std::move(remote->protocol_flags);
  link.remote_site_id = remote->site_id;
  link.remote_announce = std::move(remote->announce);
  link.remote_peer_key = std::move(remote->peer_key);
  link.local_credential = p.credential;
  transports::PeerConnection connection;
  connection.id = p.id;
  connection.role = transports::ConnectionRole::Client;
  connection.link = std::move(link);
  connection.settings = websocket_connection_settings();
  co_return connection;
}

runtime::Task<Result> attempt(ConnectParams params) {
  const std::string scheme = [&] {
    std::string s(params.connect_address.scheme());
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  }();
  if (scheme != "ws" && scheme != "wss") {
    auto e = WebsocketConnectError::invalid_host_url(std::string(params.connect_address.scheme()));
    ZLOG_ERROR(kClientLogTarget, e.message());
    co_return std::unexpected(own(std::move(e)));
  }
  auto identity = params.registry.get<auth::identity_source::IdentitySource>();
  std::optional<std::string> token;
  {
    // A copy: the watch's lock is never held across a wait.
    const auto web = *(*identity)->web().borrow();
    if (web) token = web->config.access_token;
  }
  if (!token) co_return std::unexpected(own(WebsocketConnectError::no_jwt()));
  std::string app_id = (*identity)->app_id();

  auto chooser = params.registry.get<transports::ProtocolVersionChooser>();
  auto info = co_await (*chooser)->protocol_info(app_id);
  if (!info) co_return std::unexpected(transports::ConnectError::protocol_chooser(std::move(info.error())));

  RequestInputs inputs;
  inputs.app_id = app_id;
  inputs.outer_protocol = static_cast<std::uint8_t>(params.local_announce.outer_protocol_version);
  inputs.protocol_min = info->min_version;
  inputs.protocol_max = info->max_version;
  inputs.sdk = sdk_version::sdk_version_copy();
  inputs.routing_hint = params.routing_hint;
  boost::urls::url url = request_url(params.connect_address, inputs);

  const auto credential = transports::LocalCredentialSnapshot::jwt(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(token->data()), token->size()));
  auto store = params.registry.get<configuration::ParameterStore>();
  const bool in_header = store->get<bool>("transports_websocket_include_jwt_in_header");
  const auto limit =
      configuration::to_duration(store->get<configuration::Seconds>("transport_websocket_connect_timeout"));

  InnerParams inner{params.connect_address,
                    std::move(url),
                    *token,
                    in_header ? token : std::nullopt,
                    app_id,
                    (*(*identity)->peer_public_key().borrow()).to_string(),
                    params.routing_hint,
                    (*identity)->current_site_id(),
                    (*identity)->peer_public_key_tlv(),
                    params.local_announce,
                    credential,
                    params.registry,
                    params.id,
                    params.limits};
  auto bounded = co_await time::timeout(time::Duration(limit), inner_attempt(std::move(inner)));
  if (!bounded) {
    ZLOG_WARN(kClientLogTarget, "WebSocket connect timed out",
              logging::field("connect_address", std::string(params.connect_address.buffer())),
              logging::field("connect_timeout", std::to_string(limit.count() / 1000) + "s"));
    co_return std::unexpected(transports::ConnectError::of(transports::ConnectError::Kind::Timeout));
  }
  co_return std::move(*bounded);
}

}  // namespace

transports::TransportSettings websocket_connection_settings() {
  transports::TransportSettings s;
  s.keepalive_interval = kWebsocketKeepaliveInterval;
  // The server rejecting the connection most often means the token is stale.
  s.refresh_login_on_rejection = true;
  s.origin = kWebsocketOrigin;
  s.preference = kWebsocketLinkPreference;
  s.large_chunks = true;
  return s;
}

runtime::Task<Result> connect_websocket(ConnectParams params) {
  const time::Instant start = time::Instant::now();
  post(params.conditions, transports::TransportCondition::Unknown);
  ConditionSender conditions = params.conditions;
  auto result = co_await attempt(std::move(params));
  if (result) {
    post(conditions, transports::TransportCondition::Ok);
    ws_metrics::record_connection_attempt(ws_metrics::Established{start.elapsed()});
  } else if (result.error().kind() == transports::ConnectError::Kind::Timeout) {
    ws_metrics::record_connection_attempt(ws_metrics::TimedOut{});
  } else {
    ws_metrics::record_connection_attempt(ws_metrics::Failed{});
    ws_metrics::record_connection_failure(failure_reason_of(result.error()));
  }
  co_return result;
}

}  // namespace zelto::transport_websocket::client
