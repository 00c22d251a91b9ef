#pragma once
// The one QUIC endpoint of an instance's overlay. It owns no socket: the network service hands it
// every UDP datagram for the overlay's QUIC port and sends what it produces. One driver task owns
// the QUIC endpoint state and the table of live connections; everybody else reaches it through
// its command channel, and every connection runs in a task of its own.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "auth/identity_source.h"
#include "link2/connection/driver.h"
#include "link2/endpoint/acceptors.h"
#include "link2/endpoint/connection_table.h"
#include "link2/endpoint/endpoint_command.h"
#include "link2/host/datastreams.h"
#include "link2/quic/quic.h"
#include "metrics/handles.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "shutdown/shutdown.h"
#include "utils/task_executor.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::link2::crypto {
class SessionConfig;
}  // namespace zelto::link2::crypto

namespace zelto::link2::endpoint {

inline constexpr std::uint16_t kOverlayQuicPort = 46281;
inline constexpr std::string_view kServerName = "DUMMY-VALUE";
inline constexpr std::size_t kMaxUdpPayload = 1452;

// The state of the driver task; only the driver touches it.
struct EndpointContext {
  quic::Endpoint endpoint;
  std::vector<quic::Transmit> transmits;
  ConnectionTable connections;
  utils::TaskExecutor executor;
  CommandSender self;
};

// Which connection an incoming attempt becomes, by its local address; nothing (with the warning
// logged) for an attempt the endpoint does not take.
std::optional<connection::ConnectionKind> classify_incoming(const quic::SocketAddress& remote,
                                                           const std::optional<boost::asio::ip::address>& local);

class DavuRuv final : public host::IEndpoint,
                      public shutdown::Shutdown,
                      public std::enable_shared_from_this<DavuRuv> {
 public:
  struct Options {
    utils::TaskExecutor executor;
    std::shared_ptr<const auth::identity_source::IdentitySourceIfc> identity;
    std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier;
    std::function<bool(const base::PeerPubkey&)> peer_reachable;
    std::shared_ptr<connection::SendTransmits> transmitter;
    connection::ConnectingCallbackLookup connecting_callback;
    // The TLS sides; built from the identity's link certificates when absent.
    std::optional<quic::TlsConfig> server_tls;
    std::optional<quic::TlsConfig> client_tls;
    // The link handshake or field sync, then the authenticated stage, unless given.
    connection::StageRunners stages;
    std::size_t connecting_limit = 16;
  };
  static std::shared_ptr<DavuRuv> create(Options options);
  ~DavuRuv() override;
  static constexpr std::string_view kTypeName = "zelto_link2::endpoint::DavuRuv";

  // Queues one inbound datagram; never blocks.
  void handle(InboundDatagram datagram);
  void disconnect_all();
  // Aborts the driver task and with it every connection; a second call only logs.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const override;

  // Opens a stream on `topic` to `target`; `callback` learns the outcome exactly once. The
  // returned handle cancels the pending open (a new one when none is given).
  std::shared_ptr<host::CancelableConnectionHandle> connect(ConnectTarget target, streams::Topic topic, streams::Reliability reliability, bool compress,
               bool optimistic, streams::Continuation callback, std::uint32_t open_timeout_ms,
               std::optional<std::vector<std::uint8_t>> arguments,
               std::shared_ptr<host::CancelableConnectionHandle> cancel = nullptr);

  // The host's side: a topic whose streams are offered to `on_candidate` until the returned
  // acceptor is released, and a connect answered through `on_result` exactly once.
  host::BindResult bind_topic(std::string_view topic, host::Reliability reliability,
                              host::CandidateCallback on_candidate) override;
  std::shared_ptr<host::IConnectionHandle> connect(host::ConnectTarget target, std::string_view topic,
                                                   host::Reliability reliability, bool compress,
                                                   std::uint32_t open_timeout_ms, host::ResultCallback on_result,
                                                   std::optional<host::Payload> arguments) override;
  std::uint64_t type_id() const override { return host::type_id_of(kTypeName); }

  // Binds `topic`; the returned acceptor unbinds it when the last reference goes.
  class Acceptor final : public host::IAcceptor {
   public:
    Acceptor(std::shared_ptr<DavuRuv> bus, streams::Topic topic) : bus_(std::move(bus)), topic_(topic) {}
    ~Acceptor() override;
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;
    streams::Topic topic() const override { return topic_; }
    streams::Reliability reliability() const override;

   private:
    std::shared_ptr<DavuRuv> bus_;
    streams::Topic topic_;
  };
  std::expected<std::shared_ptr<Acceptor>, host::BindError> bind(std::string_view topic,
                                                                 streams::Reliability reliability,
                                                                 AcceptorCallback callback);

  // The rows of "system:network_quic".
  runtime::Task<std::vector<QuicConnectionSnapshot>> connection_snapshots();

  const std::shared_ptr<const connection::EndpointShared>& shared() const { return shared_; }
  const std::shared_ptr<AcceptorTable>& acceptors() const { return acceptors_; }

  // Stamps every datagram with `source`, hands them to `transmitter` and empties the list.
  static runtime::Task<void> send_transmits(connection::SendTransmits& transmitter,
                                            std::vector<quic::Transmit>& transmits,
                                            const boost::asio::ip::address_v6& source);

  struct Driver;

 private:
  DavuRuv() = default;
  std::shared_ptr<const connection::EndpointShared> shared_;
  std::shared_ptr<AcceptorTable> acceptors_;
  std::optional<CommandSender> commands_;
  std::shared_ptr<Driver> driver_;
  std::shared_ptr<crypto::SessionConfig> session_;
  std::function<bool(const base::PeerPubkey&)> peer_reachable_;
  mutable std::atomic<std::shared_ptr<utils::KronTaskHandle<void>>> task_;
};

}  // namespace zelto::link2::endpoint
