/*
 * Supplies session tests with a virtual-clock pump, a metrics capture, and peers whose engine can
 * be stopped and started again over the same storage. A peer gives its engine the shared
 * subscriptions and the storage root, and sessions are made through that engine's context just as
 * the engine builds it. Storage lookups go through the engine's session cache too, so a test works
 * on the storage that the engine holds. The engine must be gone before the side beneath it is
 * reopened or destroyed.
 */
#include "sync_docs/session/session_test_support.h"

#include <algorithm>
#include <variant>

#include "sync_docs/index_generator/index_generator.h"
#include "sync_docs/local_subscriptions/changes.h"
#include "sync_docs/local_subscriptions/manager.h"
#include "time/test_pump.h"

namespace zelto::sync_docs::machine::testing {

namespace {

// Initial indices from a fixed start, one after the other (wrapping): streams that must begin
// where a test says, such as just below the largest index.
class CountingIndexGenerator final : public index_generator::IndexGenerator {
 public:
  // Starting at 18446744073709551615, the largest value, it gives that index first and 0 next,
  // since unsigned overflow is defined to wrap.
  explicit CountingIndexGenerator(std::uint64_t first) : next_(first) {}
  std::uint64_t new_initial_index() override { return next_++; }

 private:
  std::uint64_t next_;
};

// The system-information namespace of the local subscriptions, which these tests do not read.
class NoSystemInfo final : public local_subscriptions::SystemInfoSender {
 public:
  // Reports itself inactive and discards what it is sent, so subscriptions can be changed without
  // a system-information store behind them.
  bool is_active() const override { return false; }
  void send(std::string_view, std::string_view, types::Value) override {}
  void send_clear(std::string_view) override {}
  void send_removal(std::string_view, std::string_view) override {}
  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue(); }
};

}  // namespace

// ---------------------------------------------------------------- the virtual clock

bool VirtualPump::until(const std::function<bool()>& done, time::Duration limit, std::chrono::milliseconds stall,
                        std::chrono::milliseconds real_limit) {
  // pass() and the host made by external() both wait through this function, so one set of options
  // governs how their clock moves.
  time::testing::PumpOptions o;
  o.clock = time::testing::Clock::NextTimer;
  o.limit = limit;
  o.stall = stall;
  o.real_limit = real_limit;
  o.wait = kQuietWait;
  o.blocking_grace = kBusyGrace;
  return time::testing::pump_until(vt_, done, o);
}

void VirtualPump::pass(time::Duration d) {
  // The target is fixed before pumping. The extra millisecond in the limit leaves room for the
  // condition to come true first: for 5 ms the condition holds at 5 while the limit lies at 6.
  const time::Instant at = vt_.now() + d;
  (void)until([&] { return !(vt_.now() < at); }, d + 1ms);
}

configuration::test_host::Host::External VirtualPump::external() {
  // The callback keeps a pointer to this pump, so the pump must outlive the host that receives it.
  // The outcome of the wait is dropped; the host has to test its own condition.
  return {handle(), [this](const std::function<bool()>& done) { (void)until(done); }};
}

// ---------------------------------------------------------------- counters

std::shared_ptr<Counters> Counters::install() {
  // The recorder is process-wide, so the capture also counts what other code in the process
  // increments while it is registered.
  auto c = std::shared_ptr<Counters>(new Counters());
  auto r = metrics::global_metrics_recorder().register_exporter(c);
  // Stops at once, because an unregistered capture would read 0 everywhere and let checks for "not
  // counted" pass.
  if (!r) zelto::panic("session tests: the counter capture could not be registered");
  c->registration_ = *r;
  return c;
}

Counters::~Counters() = default;

// Ends the capture but keeps the totals, which stay readable afterwards.
void Counters::uninstall() { metrics::global_metrics_recorder().unregister_exporter(registration_); }

// Sums over all label sets of a counter. A name never seen gives 0 and is not inserted, so it
// looks the same as a counter that was never raised.
std::uint64_t Counters::total(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? 0 : it->second;
}

std::uint64_t Counters::keyed(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = by_key_.find(std::string(key));
  return it == by_key_.end() ? 0 : it->second;
}

std::map<std::string, std::uint64_t> Counters::keys_of(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::uint64_t> out;
  for (const auto& [k, v] : by_key_) {
    // A bare prefix match would mix up names: for "a.sent", the keys "a.sent" and "a.sent{type=x}"
    // belong, but "a.sent_bytes" does not, because the next character must be a brace.
    if (k.starts_with(name) && (k.size() == name.size() || k[name.size()] == '{')) out.emplace(k, v);
  }
  return out;
}

void Counters::counter_increment(const metrics::MetricsCounter& c, std::uint64_t v) {
  const std::string key = c.info().key.to_string();
  // Cuts the labels off: "a.sent{type=x}" becomes "a.sent". Without a brace, find() gives npos and
  // substr() keeps the whole key.
  const std::string name = key.substr(0, key.find('{'));
  // Both maps change under one lock, so a reader never finds a keyed count that its name's total
  // lacks.
  std::lock_guard lock(mutex_);
  by_key_[key] += v;
  by_name_[name] += v;
}

// ---------------------------------------------------------------- the two peers

Peer::Peer(VirtualPump& pump, std::string name, std::uint8_t seed, std::uint8_t remote_seed, std::filesystem::path dir)
    : pump_(pump), side(std::move(name), seed, remote_seed, std::move(dir), pump.external()) {
  // The engine opens the pair's storage itself, through its own session cache.
  side.session_storage.reset();
  // Created once per peer and handed to each engine, so subscriptions survive restart().
  subscriptions = std::make_shared<const local_subscriptions::DocSyncSubscriptions>(std::make_shared<NoSystemInfo>());
  open_engine();
}

// The engine uses the side's store and blobs, so it goes first, before the members are destroyed.
Peer::~Peer() { engine.reset(); }

void Peer::subscribe(std::string_view collection, std::string_view query) {
  (void)subscriptions->modify_local_subscriptions_with(local_subscriptions::change::AddLegacyUser{
      std::string(collection), subscription::LegacyBuilderQuery(std::string(query))});
}

void Peer::restart() {
  // The engine has to let go of the storage before the side reopens it. As in the constructor, the
  // side's own session storage is then released so that the new engine can open the pair's
  // storage.
  engine.reset();
  side.reopen();
  side.session_storage.reset();
  open_engine();
}

// Gives nothing both when the storage cannot be opened and when the claim yields nothing; callers
// cannot tell the two apart.
runtime::Task<std::optional<storage::ClaimedSessionStorage>> Peer::open_claimed() {
  auto claimable = co_await open_storage();
  if (!claimable) co_return std::nullopt;
  co_return co_await (*claimable)->claim();
}

runtime::Task<std::optional<std::shared_ptr<storage::ClaimableSessionStorage>>> Peer::open_storage() {
  auto cached = co_await engine->session_cache().get_or_create_cached(side.remote);
  auto got = co_await cached.get_storage_or_claim();
  // The cache answers with storage that is already open or with the claim to open it. Holding the
  // claim, this call opens the storage itself and passes the claim along.
  if (got.is_storage()) co_return std::move(*got.storage());
  auto config = storage::SessionStorageConfig::make(types::FullPeerId{side.id}.to_string(),
                                                    types::FullPeerId{side.remote}.to_string(), side.root(),
                                                    *side.blob, std::nullopt);
  auto opened = co_await cached.open_storage_with_corruption_recovery(config, *got.claim(), side.registry);
  if (!opened) co_return std::nullopt;
  co_return std::move(*opened);
}

void Peer::open_engine() {
  engine::DocSyncConfig config;
  config.storage_root = side.root();
  engine.emplace(documents_peer::DocsComponents::over(side.store->retain(), *side.blob), subscriptions,
                 side.registry, std::move(config));
}

std::string describe(const Readiness& r) {
  if (const auto* ready = std::get_if<Ready>(&r)) return ready->activation ? "ready (activation)" : "ready";
  const auto& w = std::get<NotReady>(r);
  std::string out = w.wait == WaitKind::AwaitMessage ? "awaiting a message"
                    : w.wait == WaitKind::AwaitEvent ? "awaiting an event"
                                                     : "awaiting a deadline";
  // Printed as a distance from now, because an absolute instant of a virtual clock would mean
  // little in a failure message.
  if (w.wake_at) out += " until " + std::to_string(w.wake_at->duration_since(time::Instant::now()).count()) + " ns from now";
  return out;
}

// The peer is held by reference across suspensions, so it must outlive the task. The error text
// begins with the step that failed, the context or the session.
runtime::Task<std::expected<session::DocSession, std::string>> make_doc_session(
    Peer& p, ConnectOptions options, std::optional<std::uint64_t> first) {
  engine::SessionRequest request{
      .remote = documents_peer::PermissionSource::PeerIdWithIdentitySource{
          p.side.remote.key, auth::identity_source::IdentitySource(p.side.identity)},
      .flags = options.flags,
      .protocol_version = options.version,
      .crdt_document_version = 0,
      .session_handles = {},
      .caller_handle = nullptr,
  };
  auto context = co_await p.engine->create_session_context(std::move(request));
  if (!context) co_return std::unexpected("session context: " + context.error().message());
  std::unique_ptr<index_generator::IndexGenerator> indices;
  // A given start makes the indices predictable, for instance just below the wrap; otherwise they
  // come from the random generator.
  if (first) {
    indices = std::make_unique<CountingIndexGenerator>(*first);
  } else {
    indices = std::make_unique<index_generator::RngIndexGenerator>();
  }
  auto made = co_await session::DocSession::create(std::move(*context), std::move(indices), "channel");
  if (!made) co_return std::unexpected("session: " + made.error().message());
  co_return std::move(*made);
}

}  // namespace zelto::sync_docs::machine::testing
