// The store access of statements that do not come through the host's own calls: a statement of
// another peer, a diagnostic query, a line of the debug socket. It decides which statement kinds
// run, opens and ends the statement's own transaction (reached everywhere only by the id the
// store registered it under), serves the default datasource over the application's store and the
// "system" datasource, and runs SHOW, ALTER SYSTEM and the engine's direct removals.
//
//   auto access = RemoteQueryAccess::make({.app = app, .services = registry, .gc_handle = gc});
//   auto outcome = co_await execute_remote_query(statement, access, engine, time_limit);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peer/app/application.h"
#include "peer/remote_query/datasource.h"
#include "peer/remote_query/errors.h"
#include "peer/remote_query/gc_handle.h"
#include "service_registry/service_registry.h"
#include "time/instant.h"
#include "types/value/value.h"
#include "zql/access/store_access.h"
#include "zql/datasource/system_datasource.h"
#include "zql/dto/v1.h"
#include "zql/engine/engine.h"

namespace zelto::peer::remote_query {

// Where the "system" datasource and the request's app id come from: the instance's registry, whose
// identity source names the app requests are recorded under and whose services serve the system
// collections. Statements of other peers are not shown the requests and statement texts of this one.
struct SystemCollections {
  service_registry::ServiceRegistry services;
};

class RemoteQueryAccess final : public zql::access::StoreAccess,
                                public std::enable_shared_from_this<RemoteQueryAccess> {
 public:
  struct Options {
    std::shared_ptr<app::Application> app;
    // The registry whose ParameterStore gives the access its settings.
    service_registry::ServiceRegistry services;
    // Only the remote query service hands evictions to replication clean-up.
    std::optional<GarbageCollectorHandle> gc_handle;
    std::optional<SystemCollections> system;
    // The engine whose system collections the "system" datasource serves.
    std::shared_ptr<const zql::engine::Engine> engine;
  };

  // Reads its settings once, here. Fails only when the application's store is shut down.
  static std::expected<std::shared_ptr<RemoteQueryAccess>, RemoteExecError> make(Options options);

  // ---- zql::access::StoreAccess
  // "" and "default": the document store; "system": the system datasource when the access has one.
  std::shared_ptr<const zql::access::Datasource> datasource(std::string_view name) const override;
  std::shared_ptr<const std::string> request_app_id() const override;
  std::expected<void, zql::access::StoreError> check(const zql::resolver::Statement& statement) const override;
  runtime::Task<std::expected<void, zql::access::StoreError>> open(zql::access::TransactionNeed need) override;
  runtime::Task<std::expected<zql::access::TransactionOutcome, zql::access::StoreError>> close(bool commit) override;
  runtime::Task<std::expected<std::vector<zql::value::Item>, zql::access::StoreError>> show(
      const zql::resolver::Show& what) override;
  // Changes made by other peers are persisted in the overrides file.
  runtime::Task<std::expected<std::vector<zql::value::Item>, zql::access::StoreError>> alter_system(
      const zql::resolver::system_parameter::AlterSystem& statement) override;
  runtime::Task<std::expected<std::vector<types::DocumentId>, zql::access::StoreError>> insert(
      const zql::resolver::modification::Insert& statement) override;
  runtime::Task<std::expected<std::vector<types::DocumentId>, zql::access::StoreError>> update(
      const zql::resolver::modification::Update& statement, const Arguments& arguments) override;
  runtime::Task<std::expected<std::vector<types::DocumentId>, zql::access::StoreError>> remove(
      const zql::resolver::modification::Remove& statement) override;
  void log_fmt(std::string_view message) const override;
  zql::flags::FeatureFlags feature_flags() const override { return flags_; }

  bool full_syntax() const noexcept { return full_syntax_; }
  // After this the statement can no longer open or commit a transaction: what it wrote is rolled
  // back at close. Its requester has been told it timed out.
  void expire() noexcept { expired_->store(true, std::memory_order_release); }
  bool expired() const noexcept { return expired_->load(std::memory_order_acquire); }
  TransactionRef transaction() const noexcept { return state_.transaction; }

 private:
  explicit RemoteQueryAccess(Options options, Store store);

  Options options_;
  RemoteState state_;
  zql::flags::FeatureFlags flags_;
  bool full_syntax_ = false;
  zql::access::TransactionNeed need_ = zql::access::TransactionNeed::Read;
  std::shared_ptr<std::atomic<bool>> expired_ = std::make_shared<std::atomic<bool>>(false);
};

// The removal of the documents a DELETE or EVICT selects, as the engine asks for it without an
// operator plan. It runs in the statement's write transaction when the access holds one (asking
// the store for a second write transaction there would wait on the statement's own for ever);
// otherwise in a write transaction of its own, committed only when something was removed.
runtime::Task<std::expected<std::vector<types::DocumentId>, RemoteExecError>> exec_remove_or_evict_async(
    const zql::resolver::modification::Remove& removal, const RemoteState& state);

// Prepares the serialised statement with the access's feature flags and has the engine run it as
// a "remote query" request. With a time limit the answer comes within it: once it passes, the
// access is expired and the engine winds the request down on its own task (completing it, rolling
// back whatever it wrote). None, or a zero limit, bounds nothing. Nothing elapsed: the engine's
// response or error unchanged.
struct Elapsed {};
using RemoteOutcome = std::expected<zql::engine::Engine::Outcome, Elapsed>;
runtime::Task<RemoteOutcome> execute_remote_query(zql::dto::v1::Statement statement,
                                                  std::shared_ptr<RemoteQueryAccess> access,
                                                  std::shared_ptr<const zql::engine::Engine> engine,
                                                  std::optional<time::Duration> time_limit = std::nullopt);

// A statement text of a component of this peer (the debug socket, the diagnostic queries) run as
// another peer's statement would be, over `app`'s store, with no replication clean-up after an
// eviction and no time limit: the result items as plain value objects, or the error's message.
runtime::Task<std::expected<std::vector<types::Value::Object>, std::string>> run_local_statement(
    std::string text, std::shared_ptr<app::Application> app, service_registry::ServiceRegistry registry,
    std::shared_ptr<const zql::engine::Engine> engine);

}  // namespace zelto::peer::remote_query
