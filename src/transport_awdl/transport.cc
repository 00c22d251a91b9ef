#include "transport_awdl/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <tuple>
#include <utility>
#include <vector>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "discovery_mdns/entry.h"
#include "discovery_mdns/platform/internal/internal_dns_sd.h"
#include "discovery_mdns/system/system_dns_sd.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "time/backend.h"
#include "transport_tcp/services.h"
#include "transport_tcp/stream.h"
#include "transport_tcp/tcp_server.h"
#include "utils/task_executor.h"

namespace zelto::transport_awdl {

// Named, not anonymous: the transport's coroutine frame holds these.
namespace detail {

constexpr std::string_view kTarget = "zelto_transport_awdl::transport";
constexpr std::chrono::seconds kPollInterval{1};

runtime::Task<void> pause_one_poll() {
  auto delay = time::delay_for(kPollInterval);
  co_await delay.wait();
}

struct BoundListener {
  transport_tcp::ListenSocket socket;
  boost::asio::ip::tcp::endpoint local;
  Awdl0Configuration awdl0;
};

struct BindFailure {
  std::string_view stage;
  std::string error;
};

std::expected<BoundListener, BindFailure> try_bind(const ConfigurationReader& read) {
  auto configuration = read();
  if (!configuration) {
    const std::string error = configuration.error().debug();
    ZLOG_DEBUG(kTarget, "AWDL configuration is not ready; waiting before listener retry", logging::field("error", error));
    return std::unexpected(BindFailure{"configuration", error});
  }
  if (!configuration->is_up()) return std::unexpected(BindFailure{"offline", "AWDL interface is offline"});
  const boost::asio::ip::address_v6 scoped(configuration->link_local().to_bytes(), configuration->index());
  auto socket = Awdl0Configuration::bind_listener(boost::asio::ip::tcp::endpoint(scoped, 0));
  if (!socket) return std::unexpected(BindFailure{"bind", socket.error().message()});
  auto local = socket->local_address();
  if (!local) return std::unexpected(BindFailure{"local_addr", local.error().message()});
  return BoundListener{std::move(*socket), *local, std::move(*configuration)};
}

runtime::Task<BoundListener> bind_listener_with_retry(const ConfigurationReader& read,
                                                      const discovery_mdns::ConditionSender& conditions) {
  bool reported = false;
  for (;;) {
    auto bound = try_bind(read);
    if (bound) co_return std::move(*bound);
    const auto& failure = bound.error();
    if (!reported) {
      reported = true;
      ZLOG_ERROR(kTarget, "Failed to create AWDL server listener; retrying", logging::field("error", failure.error),
                 logging::field("stage", std::string(failure.stage)));
      if (conditions) {
        conditions({transports::TransportCondition::TcpListenFailure, discovery_mdns::kAwdlConditionSource});
      }
    } else {
      ZLOG_DEBUG(kTarget, "AWDL server listener is still unavailable", logging::field("error", failure.error),
                 logging::field("stage", std::string(failure.stage)));
    }
    co_await pause_one_poll();
  }
}

}  // namespace detail

namespace {

using detail::kTarget;
using detail::pause_one_poll;

std::vector<std::string> address_texts(const discovery_mdns::ConnectTarget& target) {
  std::vector<std::string> out;
  out.reserve(target.size());
  for (const auto& a : target) out.push_back(discovery_mdns::socket_address_text(a));
  return out;
}

const utils::TaskExecutor& executor_of(const service_registry::ServiceRegistry& registry) {
  return *registry.get<utils::TaskExecutor>();
}

// Reports the interface each second until dropped, and down when dropped.
runtime::Task<void> watch_interface(std::shared_ptr<transports::sli::AwdlSliState> state, ConfigurationReader read) {
  InterfaceDownOnDrop down_on_drop(state);
  for (;;) {
    co_await pause_one_poll();
    auto configuration = read();
    report_awdl_interface_status(*state, configuration && configuration->is_up());
  }
}

// Accepts until dropped. An accept error is skipped, but after a pause (doubling up to a second
// while errors repeat): a listener out of descriptors would otherwise spin on the same error.
runtime::Task<void> run_tcp_server(transport_tcp::ListenSocket listener, transport_tcp::SharedTransportManager manager,
                                   service_registry::ServiceRegistry registry) {
  auto handle = runtime::Handle::current();
  boost::asio::ip::tcp::acceptor acceptor(handle.core().io());
  boost::system::error_code assign_ec;
  acceptor.assign(listener.protocol(), listener.native_handle(), assign_ec);
  if (assign_ec) {
    ZLOG_ERROR(kTarget, "Encountered error while accepting AWDL TCP connection",
               logging::field("error", assign_ec.message()));
    co_return;
  }
  listener.release();
  const transport_tcp::AcceptBackoff backoff;
  std::chrono::milliseconds pause{0};
  for (;;) {
    auto accepted = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    const boost::system::error_code ec = std::get<0>(accepted);
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      ZLOG_DEBUG(kTarget, "Encountered error while accepting AWDL TCP connection", logging::field("error", ec.message()));
      pause = pause.count() == 0 ? backoff.first : std::min(pause * 2, backoff.cap);
      auto delay = time::delay_for(pause);
      co_await delay.wait();
      continue;
    }
    pause = std::chrono::milliseconds{0};
    boost::asio::ip::tcp::socket socket = std::move(std::get<1>(accepted));
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    ZLOG_DEBUG(kTarget, "Handling new AWDL connection",
               logging::field("socket_addr", peer_ec ? std::string("unknown") : transport_tcp::endpoint_text(peer)));
    const transports::ConnectionId id{static_cast<std::int64_t>(transport_tcp::next_transport_id(registry))};
    co_await transport_tcp::handle_connection(std::move(socket), manager, id);
  }
}

}  // namespace

std::string AwdlClientRemotePeer::debug() const {
  return "AwdlClientRemotePeer { inner: " + inner_->debug() + ", discovery_info: " + discovery_info_.debug() + " }";
}

discovery_mdns::PeerConstructor awdl_peer_constructor(service_registry::ServiceRegistry registry,
                                                      std::string service_name, std::uint32_t awdl_index) {
  return [registry = std::move(registry), service_name = std::move(service_name), awdl_index](
             transports::ConnectionId id, transports::TransportId transport_id,
             transports::RemoteDiscoveryAnnounce announce, std::uint32_t,
             discovery_mdns::ConnectTarget target) -> transports::BoxedRemotePeer {
    const discovery_mdns::DiscoveryDetails details{service_name, address_texts(target)};
    auto info = transports::DiscoveryInfo::from_details(kAwdlSource, details);
    auto inner = std::make_unique<transport_tcp::TcpClientRemotePeer>(transport_tcp::TcpClientRemotePeer::Fields{
        transport_tcp::Sockets{std::move(target)}, std::move(announce), awdl_index, info, registry, id, transport_id,
        types::DiscoveredPeerType::Candidate});
    return std::make_unique<AwdlClientRemotePeer>(std::move(inner), std::move(info));
  };
}

discovery_mdns::DiscoveryInputs awdl_discovery_inputs(const AwdlTransportInputs& inputs,
                                                      const Awdl0Configuration& awdl0, std::string service_name,
                                                      runtime::watch::Receiver<discovery_mdns::TcpServerAddress> listener) {
  auto gate = [read = inputs.read_configuration] {
    auto configuration = read();
    return configuration && configuration->is_up();
  };
  auto construct = awdl_peer_constructor(inputs.registry, service_name, awdl0.index());
  return discovery_mdns::DiscoveryInputs{
      .registry = inputs.registry,
      .app_name = inputs.app_name,
      .service_name = std::move(service_name),
      .local_announce = inputs.announce,
      .restriction = awdl0.interface_record(),
      .manager = inputs.manager,
      .conditions = inputs.conditions,
      .tcp_server_addr = std::move(listener),
      .udp_server_info = inputs.udp_server_info,
      .browse_switch = "transports_awdl_browse_enabled",
      .registration_switch = "transports_awdl_registration_enabled",
      .registration_gate = std::move(gate),
      .peer_constructor = std::move(construct),
      .is_awdl = true,
  };
}

runtime::Task<void> run_awdl_transport(AwdlTransportInputs inputs) {
  auto sli = inputs.registry.get_or_register_with<transports::sli::AwdlSliService>(
      [] { return transports::sli::AwdlSliService(); });
  std::shared_ptr<transports::sli::AwdlSliState> state = sli->state_for(transports::LegacyTransport::Awdl);
  InterfaceDownOnDrop down_on_drop(state);

  for (;;) {
    auto configuration = inputs.read_configuration();
    if (configuration && configuration->is_up()) break;
    report_awdl_interface_status(*state, false);
    co_await pause_one_poll();
  }
  report_awdl_interface_status(*state, true);
  auto interface_watch = executor_of(inputs.registry).spawn_scoped(utils::TaskSpan::named("awdl_interface_watch"),
                                                                   watch_interface(state, inputs.read_configuration));

  detail::BoundListener bound = co_await detail::bind_listener_with_retry(inputs.read_configuration, inputs.conditions);
  ZLOG_DEBUG(kTarget, "AWDL TCP server listening on address: " + discovery_mdns::socket_address_text(bound.local));
  if (inputs.conditions) inputs.conditions({transports::TransportCondition::Ok, discovery_mdns::kAwdlConditionSource});
  auto address = runtime::watch::channel<discovery_mdns::TcpServerAddress>(bound.local);
  runtime::watch::Sender<discovery_mdns::TcpServerAddress> address_tx = std::move(address.first);
  const std::string service_name =
      inputs.registry.get<configuration::ParameterStore>()->get<std::string>("transports_mdns_service_name");
  discovery_mdns::DiscoveryInputs discovery =
      awdl_discovery_inputs(inputs, bound.awdl0, service_name, std::move(address.second));
  const discovery_mdns::mdns_metrics::PlatformKind platform =
      discovery_mdns::backend_on_this_host(discovery_mdns::mdns_metrics::PlatformKind::Bonjour);
  discovery_mdns::BackendFactory backend;
  if (platform == discovery_mdns::mdns_metrics::PlatformKind::Internal) {
    ZLOG_INFO(kTarget, "DNS-SD system service unavailable on this host; using the internal back-end");
    backend = discovery_mdns::backend_factory<discovery_mdns::platform::internal::InternalDnsSd>();
  } else {
    backend = discovery_mdns::backend_factory<discovery_mdns::system::SystemDnsSd>();
  }
  auto discovery_task = executor_of(inputs.registry)
                            .spawn_scoped(utils::TaskSpan::named("discovery_mdns_awdl"),
                                          discovery_mdns::run_mdns_discovery_common(std::move(backend),
                                                                                    std::move(discovery), platform));

  // The listener, the discovery task and the watch task end with this frame.
  co_await run_tcp_server(std::move(bound.socket), inputs.manager, inputs.registry);
  (void)address_tx;
  (void)discovery_task;
  (void)interface_watch;
}

}  // namespace zelto::transport_awdl
