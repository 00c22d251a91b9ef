#include "core/two_instances_test_support.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <system_error>
#include <utility>

#include "auth/identity_config.h"
#include "auth/x509/issuing.h"
#include "core/session/session.h"
#include "core/session/subscriptions.h"
#include "core/transport_sync/transport_sync.h"
#include "auth/identity_data/identity_data.h"
#include "channels/repo.h"
#include "peer/composition/peer.h"
#include "peer/remote_query/requester.h"
#include "runtime/select.h"
#include "lume_peer_store/lume_peer_store.h"
#include "time/backend.h"
#include "sync_docs/local_subscriptions/changes.h"
#include "types/ids/transport_config.h"
#include "types/value/value_json.h"
#include "utils/task_executor.h"

namespace zelto::core::two_instances {
namespace wiring {

// A listener on loopback at `port` (0: the kernel's choice), no LAN discovery (the peers are
// named), and the peers to dial.
namespace {
// No discovery on the LAN: the peers are named, and a heal redials within moments rather than
// the default five seconds.
types::TransportConfig named_peers_only() {
  types::TransportConfig config;
  config.peer_to_peer.lan.enabled = false;
  config.peer_to_peer.lan.mdns_enabled = false;
  config.peer_to_peer.lan.multicast_enabled = false;
  config.connect.retry_interval = types::TransportDuration::from_millis(100);
  return config;
}
}  // namespace

types::TransportConfig transports(std::uint16_t port, std::optional<std::string> dial) {
  types::TransportConfig config = named_peers_only();
  config.listen.tcp.enabled = true;
  config.listen.tcp.interface_ip = "127.0.0.1";
  config.listen.tcp.port = port;
  if (dial) config.connect.tcp_servers.insert(*dial);
  return config;
}

types::TransportConfig websocket_transports(std::uint16_t port, std::optional<std::string> url) {
  types::TransportConfig config = named_peers_only();
  config.listen.tcp.enabled = false;
  config.listen.http.enabled = port != 0;
  config.listen.http.interface_ip = "127.0.0.1";
  config.listen.http.port = port;
  config.listen.http.websocket_sync = true;
  if (url) config.connect.websocket_urls.insert(*url);
  return config;
}

// Listeners on every IPv4 address, multicast discovery on the LAN, and no address to dial.
types::TransportConfig lan_transports() {
  types::TransportConfig config;
  config.peer_to_peer.lan.enabled = true;
  config.peer_to_peer.lan.mdns_enabled = false;
  config.peer_to_peer.lan.multicast_enabled = true;
  config.listen.tcp.enabled = true;
  config.listen.tcp.interface_ip = "0.0.0.0";
  config.listen.tcp.port = 0;
  config.connect.retry_interval = types::TransportDuration::from_millis(100);
  return config;
}

runtime::Task<std::expected<core::ZeltoCore, core::Error>> open_wired(utils::TaskExecutor executor,
                                                                      core::ZeltoConfig config,
                                                                      std::filesystem::path root) {
  auto made = co_await core::ZeltoCore::create(std::move(executor), std::move(config), std::move(root));
  if (!made) co_return made;
  // As the C interface wires a new instance; the test sets its own configuration afterwards.
  types::TransportConfig initial = types::TransportConfig::new_default();
  co_await made->wire_transport_sync(std::move(initial));
  co_return made;
}

// Why sync did not start, or nothing when it did.
runtime::Task<std::optional<std::string>> start(std::shared_ptr<core::transport_sync::SharedTransportSync> machine) {
  auto result = co_await machine->start_sync();
  if (result) co_return std::nullopt;
  co_return result.error().message;
}

runtime::Task<std::optional<std::uint16_t>> listening_port(const core::ZeltoCore& core) {
  std::shared_ptr<const peer::Peer> peer = co_await core.peer();
  if (!peer) co_return std::nullopt;
  auto at = co_await peer->tcp_listen_address();
  if (!at) co_return std::nullopt;
  co_return at->port();
}

runtime::Task<std::expected<void, std::string>> run_statement(const core::session::Session& session, std::string text,
                                                              types::Value::Object arguments) {
  std::optional<core::session::Arguments> args;
  if (!arguments.empty()) args.emplace(arguments.begin(), arguments.end());
  auto executed = co_await session.statements.execute(std::move(text), std::move(args));
  if (!executed) co_return std::unexpected(executed.error().message());
  co_return std::expected<void, std::string>();
}

// Rows turned into values between two turns given to the instance's other tasks: a few tens of
// milliseconds of work, and few enough turns that a busy instance does not stretch the read.
constexpr std::size_t kRowsPerTurn = 256;

runtime::Task<std::expected<std::vector<types::Value::Object>, std::string>> select_rows(
    const core::session::Session& session, std::string text) {
  auto executed = co_await session.statements.execute(std::move(text), std::nullopt);
  if (!executed) co_return std::unexpected(executed.error().message());
  std::vector<types::Value::Object> out;
  out.reserve(executed->items.size());
  // Decoding a document never waits: tens of thousands of them in one go held a worker of the
  // instance for seconds, and its links' keep-alives behind it.
  for (auto& item : executed->items) {
    out.push_back(std::move(item).into_value_object());
    if (out.size() % kRowsPerTurn == 0) co_await runtime::yield();
  }
  co_return out;
}

runtime::Task<std::expected<std::set<std::string>, std::string>> select_all(const core::session::Session& session) {
  auto rows = co_await select_rows(session, "SELECT * FROM " + std::string(kCollection));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::set<std::string> out;
  std::size_t done = 0;
  for (auto& row : *rows) {
    out.insert(types::to_json_string(types::Value::object(std::move(row))));
    if (++done % kRowsPerTurn == 0) co_await runtime::yield();
  }
  co_return out;
}

runtime::Task<std::expected<std::uint64_t, std::string>> count_all(const core::session::Session& session) {
  std::string text = "SELECT COUNT(*) AS n FROM " + std::string(kCollection);
  auto executed = co_await session.statements.execute(std::move(text), std::nullopt);
  if (!executed) co_return std::unexpected(executed.error().message());
  if (executed->items.size() != 1) co_return std::unexpected("a count gave " + std::to_string(executed->items.size()) + " rows");
  const types::Value row = types::Value::object(std::move(executed->items.front()).into_value_object());
  const types::Value* n = row.get_field("n");
  if (n == nullptr || !n->as_u64()) co_return std::unexpected("a count gave no number");
  co_return *n->as_u64();
}

std::vector<std::string> bulk_inserts(int documents, std::size_t body_bytes, int per_statement) {
  const std::string body(body_bytes, 'x');
  std::vector<std::string> out;
  for (int start = 0; start < documents; start += per_statement) {
    std::string text = "INSERT INTO " + std::string(kCollection) + " DOCUMENTS ";
    for (int i = start; i < documents && i < start + per_statement; ++i) {
      if (i != start) text += ", ";
      text += "({'_id': 'd-" + std::to_string(i) + "', 'body': '" + body + "'})";
    }
    out.push_back(std::move(text));
  }
  return out;
}

runtime::Task<std::uint64_t> count_reaches(core::ZeltoCore& core, std::uint64_t want, time::Duration limit) {
  auto store = core.store("wait for documents");
  if (!store) co_return 0;
  auto commits = (*store)->commit_info();
  const auto deadline = time::Instant::now() + limit;
  for (;;) {
    auto counted = co_await count_all(core.session());
    const std::uint64_t n = counted ? *counted : 0;
    if (n >= want || time::Instant::now() >= deadline) co_return n;
    auto changed = [](runtime::watch::Receiver<store::event::CommitInfo>& c) -> runtime::Task<bool> {
      auto got = co_await c.changed();
      co_return got.has_value();
    };
    auto timer = [](time::Duration d) -> runtime::Task<bool> {
      (void)co_await time::delay_for(d).wait();
      co_return false;
    };
    auto first = co_await runtime::select(changed(commits), timer(deadline - time::Instant::now()));
    if (first.index == 0 && first.first && !*first.first) co_return n;
  }
}

void subscribe(core::ZeltoCore& core) {
  const std::string query = "SELECT * FROM " + std::string(kCollection);
  const auto& session = core.session();
  auto subscription = core::session::Subscriptions::zql_subscription(query, {}, session.subscriptions.select_flags(),
                                                                     "sync subscription");
  if (!subscription || !subscription->collection) zelto::panic("the sync subscription does not compile");
  auto set = core.local_subscriptions("register a sync subscription");
  if (!set) zelto::panic("the sync subscriptions are gone");
  auto handle = (*set)->modify_local_subscriptions_with(sync_docs::local_subscriptions::change::AddZqlUser{
      std::move(*subscription->collection), std::move(subscription->statement), types::Priority{types::Priority::kNormal}});
  if (!handle) zelto::panic("the sync subscription was not added");
}

// A loopback port nothing listens on now, from the kernel.
runtime::Runtime instance_runtime(std::optional<int> netns_pid) {
  std::optional<runtime::Runtime> out;
  std::string failure;
  std::thread starter([&] {
    if (netns_pid) {
      const std::string path = "/proc/" + std::to_string(*netns_pid) + "/ns/net";
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) failure = "entering " + path + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      if (!failure.empty()) return;
    }
    runtime::RuntimeOptions options;
    options.worker_threads = 2;
    auto made = runtime::Runtime::create(options);
    if (!made) {
      failure = made.error().message();
      return;
    }
    // A worker starts when work first needs it, from the thread that wakes it, and lives in that
    // thread's namespace: another instance's worker waking this runtime would start one on the
    // wrong host, whose sockets then bind there. Two tasks that end only once both run start every
    // worker now, from here.
    struct Meeting {
      std::mutex mu;
      std::condition_variable cv;
      int arrived = 0;
    };
    auto meeting = std::make_shared<Meeting>();
    auto meet = [](std::shared_ptr<Meeting> m) -> runtime::Task<void> {
      std::unique_lock lk(m->mu);
      ++m->arrived;
      m->cv.notify_all();
      m->cv.wait_for(lk, std::chrono::seconds(20), [&] { return m->arrived >= 2; });
      co_return;
    };
    auto handle = made->handle();
    auto first = handle.spawn("start_workers", meet(meeting));
    auto second = handle.spawn("start_workers", meet(meeting));
    (void)first.blocking_join();
    (void)second.blocking_join();
    out.emplace(std::move(*made));
  });
  starter.join();
  if (!out) zelto::panic("a runtime for an instance: " + failure);
  return std::move(*out);
}

std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

std::vector<std::uint8_t>& application_key() {
  static std::vector<std::uint8_t> key = [] {
    auto made = auth::issuing::generate_key();
    if (!made) zelto::panic("the application key");
    return *made;
  }();
  return key;
}

core::ZeltoConfig config_in(std::filesystem::path dir) {
  core::ZeltoConfig config = core::ZeltoConfig::quick_start_default();
  config.database_id.text = "two-instances.example";
  auto private_key = auth::identity_config::ValidatedPrivateKey::try_from(application_key());
  if (!private_key) zelto::panic("the application key: " + private_key.error().message());
  config.connect.mode = core::ZeltoConfigConnect::LumePeersOnly{std::move(*private_key)};
  config.persistence_directory = std::move(dir);
  return config;
}

void as_server_side(core::ZeltoConfig& config) {
  config.connect.mode = core::ZeltoConfigConnect::SmuggledIdentityConfig{auth::identity_config::IdentityConfig(
      auth::identity_config::OfflinePlaygroundIdentityConfig{std::string(auth::identity_data::kWildcardAppName),
                                                             std::nullopt})};
}

runtime::Task<std::optional<base::PeerPubkey>> connected_peer(const core::ZeltoCore& core, time::Duration limit) {
  auto peer = co_await core.peer();
  if (!peer) co_return std::nullopt;
  std::shared_ptr<channels::ChannelRepo> repo;
  {
    auto guard = co_await peer->mesh()->read();
    repo = guard->channel_repo();
  }
  const auto deadline = time::Instant::now() + limit;
  // Bounded by the limit: one look every 20 ms.
  for (;;) {
    auto peers = co_await repo->peer_identities();
    if (peers.size() == 1) co_return peers.front().first;
    if (peers.size() > 1 || time::Instant::now() >= deadline) co_return std::nullopt;
    (void)co_await time::delay_for(std::chrono::milliseconds(20)).wait();
  }
}

peer::remote_query::ServiceRequest remote_request(std::string text, time::Duration limit) {
  zql::dto::v1::Statement statement;
  statement.e = std::move(text);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  return peer::remote_query::ServiceRequest{
      "requester", std::move(statement),
      peer::remote_query::RequestDuration{static_cast<std::uint64_t>(nanos / 1'000'000'000),
                                          static_cast<std::uint32_t>(nanos % 1'000'000'000)}};
}

runtime::Task<std::expected<peer::remote_query::ServiceResponse, std::string>> ask_peer(
    const core::ZeltoCore& core, base::PeerPubkey peer, std::vector<std::uint8_t> payload) {
  auto composed = co_await core.peer();
  if (!composed) co_return std::unexpected(std::string("the instance has no peer"));
  std::shared_ptr<channels::ChannelRepo> repo;
  {
    auto guard = co_await composed->mesh()->read();
    repo = guard->channel_repo();
  }
  co_return co_await peer::remote_query::query_peer_with(*repo, std::move(peer), std::move(payload));
}

void overlay_over_udp(core::ZeltoConfig& config, std::uint16_t udp_port, const std::vector<std::string>& neighbours) {
  config.system_parameters.insert_or_assign("network_enable_ovl", types::Value(true));
  config.system_parameters.insert_or_assign("transports_udp_port", types::Value::u64(udp_port));
  types::Value::Array peers;
  for (const auto& address : neighbours) {
    peers.push_back(types::Value(types::ValueObject{
        {"address", types::Value("udp://" + address + ":" + std::to_string(udp_port))}, {"type", types::Value("Force")}}));
  }
  if (!peers.empty()) config.system_parameters.insert_or_assign("transports_discovered_peers", types::Value::array(std::move(peers)));
}

namespace {
// No TCP listener and no discovery on the LAN: the transport a test turns on is the only one.
types::TransportConfig nothing_on_the_lan() {
  types::TransportConfig config;
  config.peer_to_peer.lan.enabled = false;
  config.listen.tcp.enabled = false;
  return config;
}
}  // namespace

types::TransportConfig udp_transports() {
  types::TransportConfig config = nothing_on_the_lan();
  config.listen.udp.enabled = true;
  return config;
}

types::TransportConfig awdl_transports() {
  types::TransportConfig config = nothing_on_the_lan();
  config.peer_to_peer.awdl.enabled = true;
  return config;
}

types::TransportConfig lan_dns_sd_transports() {
  types::TransportConfig config = lan_transports();
  config.peer_to_peer.lan.mdns_enabled = true;
  config.peer_to_peer.lan.multicast_enabled = false;
  // Both families: a link-local IPv4 address found without its interface cannot be dialled, an
  // IPv6 one carries its scope.
  config.listen.tcp.interface_ip = "[::]";
  return config;
}

}  // namespace wiring

using namespace wiring;

ScratchDir::ScratchDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) zelto::panic("no temporary directory for two instances");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

NetnsInstance::NetnsInstance(std::string_view name, std::optional<int> netns_pid,
                             const std::function<void(core::ZeltoConfig&)>& configure)
    : dir_(name), rt_(instance_runtime(netns_pid)) {
  core::ZeltoConfig config = config_in(dir_ / "db");
  if (configure) configure(config);
  auto made = run(open_wired(utils::TaskExecutor(rt_.handle()), std::move(config), dir_.path()));
  if (!made) zelto::panic("opening an instance: " + made.error().debug());
  core_.emplace(std::move(*made));
}

NetnsInstance::~NetnsInstance() {
  if (core_) run(core_->close());
}

void NetnsInstance::start_sync(const types::TransportConfig& config) {
  auto machine = core_->transport_sync();
  run(machine->set_transport_config(config));
  if (auto refused = run(start(machine))) zelto::panic("sync did not start: " + *refused);
}

std::optional<peer::attachments::AttachmentHandle> AttachmentFetch::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return done_.has_value(); });
  return done_;
}

peer::attachments::ResolveCallback AttachmentFetch::callback(std::shared_ptr<AttachmentFetch> self) {
  return [self](peer::attachments::AttachmentStatus status) {
    if (const auto* completed = status.as_completed()) {
      std::lock_guard lock(self->mu_);
      self->done_.emplace(completed->handle);
      self->cv_.notify_all();
    }
  };
}

Instances::Instances(Finding finding, Role b_role) : finding_(finding), b_role_(b_role) {
  // A's listener keeps one port across stops and starts of sync, so that B's address for it holds.
  port_ = free_loopback_port();
  a_.emplace(open(false));
  watch_commits(false);
  // An online B logs in as it opens: A's listener serves by then.
  if (finding_ == Finding::OnlineWebSocket) start_transports(false);
  b_.emplace(open(true));
  watch_commits(true);
  if (finding_ != Finding::OnlineWebSocket) start_transports(false);
  start_transports(true);
}

void Instances::start_transports(bool b) {
  auto machine = at(b).transport_sync();
  if (finding_ == Finding::LanMulticast) {
    run(b, machine->set_transport_config(lan_transports()));
    if (auto refused = run(b, start(machine))) zelto::panic(std::string(b ? "B" : "A") + " did not start sync: " + *refused);
    return;
  }
  if (finding_ == Finding::WebSocket || finding_ == Finding::OnlineWebSocket) {
    run(b, machine->set_transport_config(b ? websocket_transports(0, "ws://127.0.0.1:" + std::to_string(port_))
                                           : websocket_transports(port_, std::nullopt)));
    if (auto refused = run(b, start(machine))) zelto::panic(std::string(b ? "B" : "A") + " did not start sync: " + *refused);
    return;
  }
  run(b, machine->set_transport_config(b ? transports(0, "127.0.0.1:" + std::to_string(port_))
                                         : transports(port_, std::nullopt)));
  if (auto refused = run(b, start(machine))) zelto::panic(std::string(b ? "B" : "A") + " did not start sync: " + *refused);
  if (!b && run(false, listening_port(*a_)) != port_) zelto::panic("A does not listen on its port");
}

std::chrono::steady_clock::duration Instances::reopen(bool b) {
  auto& instance = b ? b_ : a_;
  const auto started = std::chrono::steady_clock::now();
  run(b, instance->close());
  const auto took = std::chrono::steady_clock::now() - started;
  instance.reset();
  instance.emplace(open(b));
  watch_commits(b);
  start_transports(b);
  return took;
}

Instances::~Instances() {
  commits_.stop();
  for (bool b : {false, true}) {
    auto& instance = b ? b_ : a_;
    if (instance) run(b, instance->close());
    instance.reset();
  }
}

CommitWatch::~CommitWatch() { stop(); }

void CommitWatch::stop() {
  for (auto& w : watchers_) w.abort();
  for (auto& w : watchers_) (void)w.blocking_join();
  watchers_.clear();
}

void CommitWatch::watch(const runtime::Runtime& rt, core::ZeltoCore& core) {
  auto store = core.store("watch the commits of the tests' instances");
  if (!store) zelto::panic("the store of an instance is gone");
  auto count = [](runtime::watch::Receiver<store::event::CommitInfo> commits, CommitWatch* self) -> runtime::Task<void> {
    for (;;) {
      auto changed = co_await commits.changed();
      if (!changed) co_return;
      {
        std::lock_guard lock(self->mutex_);
        ++self->commits_;
      }
      self->committed_.notify_all();
    }
  };
  watchers_.push_back(rt.handle().spawn("instances_commits", count((*store)->commit_info(), this)));
}

bool CommitWatch::commit_within(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t seen = commits_;
  return committed_.wait_for(lock, limit, [&] { return commits_ != seen; });
}

core::ZeltoCore Instances::open(bool b) {
  core::ZeltoConfig config = config_in(root_ / (b ? "b" : "a"));
  // The WebSocket road needs web credentials: the offline playground's, which both sides accept.
  if (finding_ == Finding::WebSocket) config.connect.mode = core::ZeltoConfig::quick_start_default().connect.mode;
  if (finding_ == Finding::OnlineWebSocket) {
    // An online identity's app id is a UUID; the two share it.
    config.database_id.text = std::string(kOnlineAppId);
    config.connect.mode = core::ZeltoConfig::quick_start_default().connect.mode;
    if (b) {
      // In the clear to loopback only: the login carries the playground token.
      auto online = auth::identity_config::OnlinePlaygroundIdentityConfig::create(
          kOnlineAppId, "http://127.0.0.1:" + std::to_string(port_), "__playgroundProvider", "two-peers-playground");
      if (!online) zelto::panic("the online playground configuration: " + online.error().message());
      config.connect.mode =
          core::ZeltoConfigConnect::SmuggledIdentityConfig{auth::identity_config::IdentityConfig(std::move(*online))};
    }
  }
  if (b && b_role_ == Role::ServerSide) as_server_side(config);
  auto made = run(b, open_wired(utils::TaskExecutor(runtime_of(b).handle()), std::move(config), root_.path()));
  if (!made) zelto::panic("opening an instance: " + made.error().debug());

  subscribe(*made);
  return std::move(*made);
}

std::expected<void, std::string> Instances::execute(bool b, std::string text, types::Value::Object arguments) {
  return run(b, run_statement(at(b).session(), std::move(text), std::move(arguments)));
}

std::set<std::string> Instances::documents(bool b) {
  auto read = run(b, select_all(at(b).session()));
  if (!read) zelto::panic("reading the documents: " + read.error());
  return std::move(*read);
}

std::uint64_t Instances::document_count(bool b) {
  auto counted = run(b, count_all(at(b).session()));
  if (!counted) zelto::panic("counting the documents: " + counted.error());
  return *counted;
}

void Instances::stop_sync(bool b) { run(b, at(b).transport_sync()->stop_sync()); }

void Instances::start_sync(bool b) {
  if (auto refused = run(b, start(at(b).transport_sync()))) zelto::panic("sync did not start again: " + *refused);
}

bool Instances::is_sync_active(bool b) { return run(b, at(b).transport_sync()->is_sync_active()); }

}  // namespace zelto::core::two_instances
