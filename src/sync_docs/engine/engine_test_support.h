#pragma once
// One peer's doc-sync engine in a test, over the two-peer pieces of the update tests (store, blob
// store, registry with parameters and identity), with the code under test running on a virtual
// clock driven by the test thread.
//
// The store and the session metadata do their work on other threads (the SQLite workers, the
// blocking pool), which hand the results back to the test thread's runtime. `drive` runs a task
// there until it ends, taking those results as they come, and moves virtual time only when
// asked and only once nothing came back for a while; `settle` does the same until a condition
// holds. Both are bounded: a task that never ends fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/identity_data/identity_data.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "cbor/codec.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "runtime/detail/runtime_core.h"
#include "sync_docs/engine/doc_sync.h"
#include "sync_docs/local_subscriptions/changes.h"
#include "sync_docs/update/update_test_support.h"
#include "time/virtual_time.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::sync_docs::engine::testing {

using update::testing::Side;

// Runs what other threads handed back to `vt`'s runtime, waiting up to `wait` for the first of
// it; whether anything ran.
inline bool run_handed_back(time::VirtualTime& vt, std::chrono::milliseconds wait) {
  auto& core = vt.handle().core();
  auto* ctx = runtime::detail::thread_context();
  const auto saved = *ctx;
  ctx->core = &core;
  ctx->role = runtime::detail::ThreadRole::worker;
  auto& io = core.io();
  if (io.stopped()) io.restart();
  const bool ran = io.run_one_for(wait) > 0;
  *ctx = saved;
  return ran;
}

enum class Clock { Still, Moves };

// Runs until `done()` holds. With Clock::Moves, virtual time goes to the next due trigger
// whenever nothing came back from other threads for a short while.
inline bool settle(time::VirtualTime& vt, const std::function<bool()>& done, Clock clock = Clock::Still) {
  constexpr int kMaxRounds = 6000;
  for (int round = 0; round < kMaxRounds; ++round) {
    vt.run_until_idle();
    if (done()) return true;
    if (run_handed_back(vt, std::chrono::milliseconds(10))) continue;
    if (clock == Clock::Moves) (void)vt.advance_to_next();
  }
  vt.run_until_idle();
  return done();
}

// Runs until nothing comes back from other threads for a short while.
inline void quiesce(time::VirtualTime& vt) {
  constexpr int kMaxRounds = 3000;
  for (int round = 0; round < kMaxRounds; ++round) {
    vt.run_until_idle();
    if (!run_handed_back(vt, std::chrono::milliseconds(20))) break;
  }
  vt.run_until_idle();
}

template <class T>
T drive(time::VirtualTime& vt, runtime::Task<T> task, Clock clock = Clock::Still) {
  auto handle = vt.spawn("engine_test", std::move(task));
  const bool ended = settle(vt, [&] { return handle.is_finished(); }, clock);
  if (!ended) zelto::panic("an engine test's task did not end");
  auto joined = handle.blocking_join();
  if (!joined) zelto::panic("an engine test's task failed");
  if constexpr (!std::is_void_v<T>) return std::move(*joined);
}

// Debug and more severe events of the doc-sync components while it lives.
class Logged {
 public:
  Logged()
      : sink_(std::make_shared<logging::CaptureSink>(logging::Level::Debug)),
        scope_(logging::installed_sinks_and(sink_)) {}

  std::vector<logging::CaptureSink::Record> named(std::string_view message) const {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink_->events()) {
      if (e.target.starts_with("zelto_sync_docs") && e.message == message) out.push_back(e);
    }
    return out;
  }
  std::size_t count(std::string_view message) const { return named(message).size(); }
  static std::string field(const logging::CaptureSink::Record& e, std::string_view name) {
    for (const auto& f : e.fields) {
      if (f.name == name) return logging::format_value(f.value);
    }
    return "<absent>";
  }

 private:
  std::shared_ptr<logging::CaptureSink> sink_;
  logging::ScopedSinks scope_;
};

// The identity data a remote presents: its key and a permission (all of it by default).
inline auth::identity_data::IdentityData presented_identity(const types::PeerId& remote,
                                                            const auth::Permission& permission) {
  return auth::identity_data::IdentityData::create("app.test", 7, remote.key, std::nullopt,
                                                   auth::identity_data::Permission{cbor::to_bytes(permission)}, {});
}

// One peer with its engine, the remote's presented identity and a virtual clock.
class EngineSide {
 public:
  // The store and the other pieces of `side`; the pair's storage is the engine's to open.
  EngineSide(std::string name, std::uint8_t seed, std::uint8_t remote_seed)
      : side(std::move(name), seed, remote_seed),
        vt(),
        remote_identity(runtime::watch::channel<auth::identity_data::IdentityData>(
            presented_identity(side.remote, update::testing::everything()))) {
    (void)side.registry.register_service(zql_shared::CollectionChangeNotifier());
    side.identity->set_peer_permission(side.remote, update::testing::everything());
  }
  ~EngineSide() {
    engine.reset();
    quiesce(vt);
  }

  // Before the engine exists: `write(txn, claimed)` writes through the side's own handle of the
  // pair's storage in one committed transaction; start() lets that handle go (the engine opens
  // the storage itself).
  template <class F>
  void prepare_stored(F&& write) {
    auto claimed = side.claim();
    side.run([&]() -> runtime::Task<void> {
      auto txn = co_await claimed.storage()->metadata()->write_transaction();
      EXPECT_TRUE(txn.has_value());
      if (!txn) co_return;
      co_await write(*txn, claimed);
      auto committed = co_await txn->commit();
      EXPECT_TRUE(committed.has_value());
    }());
  }
  // Starts the engine (once the stored state is prepared).
  DocSync& start(DocSyncConfig config = {}) {
    side.session_storage.reset();
    if (config.storage_root.empty()) config.storage_root = side.root();
    subscriptions = std::make_shared<local_subscriptions::DocSyncSubscriptions>(nullptr);
    engine.emplace(documents_peer::DocsComponents::over(side.store->retain(), *side.blob), subscriptions,
                   side.registry, std::move(config));
    return *engine;
  }

  SessionRequest request(protocol::ProtocolVersion version) const {
    return SessionRequest{.remote = documents_peer::PermissionSource::IdentityDataWatch{remote_identity.second},
                          .flags = {},
                          .protocol_version = version,
                          .crdt_document_version = 0,
                          .session_handles = {},
                          .caller_handle = nullptr};
  }
  SessionRequest request_by_peer_id(protocol::ProtocolVersion version) const {
    return SessionRequest{.remote = documents_peer::PermissionSource::PeerIdWithIdentitySource{
                              side.remote.key, auth::identity_source::IdentitySource(side.identity)},
                          .flags = {},
                          .protocol_version = version,
                          .crdt_document_version = 0,
                          .session_handles = {},
                          .caller_handle = nullptr};
  }

  ContextResult create(SessionRequest r) { return drive(vt, engine->create_session_context(std::move(r))); }

  // Reads through the metadata of a context's storage.
  template <class T, class F>
  T read_stored(const DocSessionContext& context, F&& read) {
    return drive(vt, [&]() -> runtime::Task<T> {
      auto txn = co_await context.documents_peer.metadata().write_transaction();
      EXPECT_TRUE(txn.has_value());
      if (!txn) co_return T{};
      co_return co_await read(*txn);
    }());
  }

  // The store opens on real time; the clock then goes before the side, so that nothing running
  // on it outlives the store.
  Side side;
  time::VirtualTime vt;
  std::pair<runtime::watch::Sender<auth::identity_data::IdentityData>,
            runtime::watch::Receiver<auth::identity_data::IdentityData>>
      remote_identity;
  std::shared_ptr<local_subscriptions::DocSyncSubscriptions> subscriptions;
  std::optional<DocSync> engine;
};

}  // namespace zelto::sync_docs::engine::testing
