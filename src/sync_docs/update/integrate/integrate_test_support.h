#pragma once
// What the integration tests share: a real document store over either backend (the store's own
// test fixture), one session's metadata beside it, diffs made by a remote peer's documents, update
// files written by the record writer, and one call that integrates a file the way the receiving
// side does (committing the metadata transaction only when integration succeeded).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/permissions/compiled_permission.h"
#include "backend_in_memory/backend.h"
#include "crdt/causal/actor_id.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/sync/sync_store.h"
#include "store/document.h"
#include "sync_docs/local_subscriptions/local_subscriptions.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/summaries.h"
#include "sync_docs/record/record_test_util.h"
#include "sync_docs/update/integrate/integrate_one.h"
#include "sync_docs/update/integrate/receive.h"
#include "tlv/io.h"

namespace zelto::sync_docs::update::integrate_testing {

using lume_peer_store::testing::BackendKind;
using lume_peer_store::testing::string_id;
using Bytes = std::vector<std::uint8_t>;

// The remote peer's actor: every diff of these tests comes from its documents.
inline crdt::ActorId remote_actor() { return crdt::ActorId::from_siteid64_epoch64(99, 5); }

// The remote's document {"x": x}; successive versions of one document are made by mutating it.
inline store::document::Document remote_document(std::string_view id, std::uint64_t x) {
  types::Value::Object o;
  o.insert_or_assign("x", types::Value::u64(x));
  return *store::document::Document::new_with(string_id(id), remote_actor(), types::Value::object(std::move(o)));
}

inline crdt::document::DocumentDiff complete_diff(std::string_view id, std::uint64_t x) {
  return *remote_document(id, x).crdt().gen_complete_diff(crdt::CRDTVersion::V6);
}

inline record::DiffRecord diff_record(std::string collection, std::string_view id, crdt::document::DocumentDiff diff) {
  return record::DiffRecord{record::CollName::owned(std::move(collection)), record::DocIdRef(string_id(id)),
                            record::Held<crdt::document::DocumentDiff>(std::move(diff))};
}

inline std::shared_ptr<const auth::PermissionsCheck> everything_permitted() {
  return auth::CompiledPermission::everything();
}
// Reads everything, writes nothing.
inline std::shared_ptr<const auth::PermissionsCheck> read_only() {
  return std::make_shared<const auth::CompiledPermission>(auth::CompiledPermissionRules({}, true),
                                                          auth::CompiledPermissionRules({}, false));
}

// The events of one level and above while it lives.
class LogCapture {
 public:
  explicit LogCapture(logging::Level level) : sink_(std::make_shared<logging::CaptureSink>(level)) {}
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : sink_->events()) n += e.message == message;
    return n;
  }

 private:
  std::shared_ptr<logging::CaptureSink> sink_;
  logging::ScopedSinks sinks_{logging::installed_sinks_and(sink_)};
};

// What the receiving side read of a file.
struct Reads {
  int opens = 0;
  std::uint64_t bytes = 0;
};

// A file's bytes, counted into `reads` as they are delivered.
class CountingRead final : public tlv::io::Read {
 public:
  CountingRead(const Bytes& bytes, Reads& reads) : inner_(bytes), reads_(reads) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) override {
    auto n = inner_.read(buf);
    if (n) reads_.bytes += *n;
    return n;
  }

 private:
  tlv::io::VecRead inner_;
  Reads& reads_;
};

class IntegrateFixture : public lume_peer_store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    sync_ = std::make_shared<const lume_peer_store::sync::LumePeerSyncStore>(store().retain());
    meta_backend_ = backend_in_memory::Backend::create();
    session_.emplace(meta_backend_, instance().registry());
  }
  void TearDown() override {
    session_.reset();
    sync_.reset();
    StoreTest::TearDown();
  }

  static Bytes file_of(std::vector<record::Record> records, protocol::ProtocolVersion v = protocol::ProtocolVersion::V25) {
    return record::test_util::write_file_of(std::move(records), false, v);
  }

  DocStoreTaskParams params(bool send_txn = false, std::uint64_t max_batch = 1000,
                            std::uint64_t memory_limit = 10485760) const {
    DocStoreTaskParams p;
    p.diff_batch_send_txn_enabled = send_txn;
    p.max_batch_size = max_batch;
    p.diff_batch_memory_limit_bytes = memory_limit;
    return p;
  }

  struct Options {
    protocol::ProtocolVersion protocol = protocol::ProtocolVersion::V25;
    std::shared_ptr<const auth::PermissionsCheck> permission = everything_permitted();
    DocStoreTaskParams store_params{};
    BeforeStoreCommit before_store_commit;
    std::function<std::unique_ptr<record::RecordTracer>()> make_tracer;
  };

  IntegrationInputs inputs(tlv::io::DynRead records, metadata::Transaction& txn, Options& o) {
    IntegrationInputs in;
    in.update_file = std::move(records);
    in.session = &*session_;
    in.txn = &txn;
    in.remote_permission = o.permission;
    in.store = sync_;
    in.origin = TxnOriginator::replication({});
    in.local_subscriptions = &local_subscriptions_;
    in.protocol = o.protocol;
    in.started_at = time::Instant::now();
    in.store_params = o.store_params;
    if (o.make_tracer) in.tracer = o.make_tracer();
    return in;
  }

  // Integrates the file (its records, no hash record) as the receiving side would, committing the
  // metadata on success.
  Result<IntegrationOutcome> integrate(Bytes file, Options o) {
    return run([&]() -> runtime::Task<Result<IntegrationOutcome>> {
      auto txn = co_await session_->write_transaction();
      EXPECT_TRUE(txn.has_value());
      if (!txn) co_return std::unexpected(Error::from(std::move(txn.error())));
      auto out = co_await integrate_update_without_handling_result(
          inputs(std::make_unique<tlv::io::VecRead>(std::move(file)), *txn, o), std::move(o.before_store_commit));
      if (out) {
        EXPECT_TRUE((co_await txn->commit()).has_value());
      }
      co_return out;
    }());
  }
  Result<IntegrationOutcome> integrate(Bytes file) { return integrate(std::move(file), Options{}); }

  // Receives a finished file (records, then the hash record) as the documents peer does: checked
  // while it is integrated, every opening and byte read counted in `reads`; commits what the
  // receipt hands back.
  ReceiveResult receive(const Bytes& file, Options o, Reads& reads) {
    return run([&]() -> runtime::Task<ReceiveResult> {
      auto open = [&]() -> runtime::Task<Result<tlv::io::DynRead>> {
        ++reads.opens;
        co_return tlv::io::DynRead(std::make_unique<CountingRead>(file, reads));
      };
      auto integrate = [&](metadata::Transaction& txn, const metadata::SessionSyncMeta&,
                           ReceivedFileCheck& check) -> runtime::Task<Result<IntegratedFile>> {
        IntegrationInputs in = inputs(check.records(), txn, o);
        in.check_before_commit = [&check] { return check.verify(); };
        auto out = co_await integrate_update_without_handling_result(std::move(in), std::move(o.before_store_commit));
        if (!out) co_return std::unexpected(std::move(out.error()));
        co_return IntegratedFile{out->end_of_session_sync,       out->summary_requests_expected,
                                 out->summary_requests_enclosed, out->num_diffs,
                                 out->num_redundant_diffs,       out->triggers_session_sync};
      };
      auto r = co_await integrate_checked_update(*session_, o.protocol, open, integrate);
      if (r && r->second) {
        auto txn = r->second.take();
        EXPECT_TRUE((co_await txn->commit()).has_value());
      }
      co_return r;
    }());
  }

  // The store's summary of a document; none when it holds no such document.
  std::optional<crdt::Summary> store_summary(const std::string& collection, std::string_view id) {
    return run([&]() -> runtime::Task<std::optional<crdt::Summary>> {
      auto txn = co_await sync_->read_transaction();
      EXPECT_TRUE(txn.has_value());
      std::vector<store::sync_store::DocumentKey> keys;
      keys.push_back({std::make_shared<const std::string>(collection), string_id(id)});
      auto found = co_await sync_->query_summaries_by_id(*txn, std::move(keys));
      EXPECT_TRUE(found.has_value());
      if (!found) co_return std::nullopt;
      auto item = co_await found->stream->next();
      if (!item || !*item) co_return std::nullopt;
      co_return (*item)->second;
    }());
  }
  std::size_t stored_count(const std::string& collection, const std::vector<std::string>& ids) {
    std::size_t n = 0;
    for (const auto& id : ids) n += store_summary(collection, id).has_value();
    return n;
  }

  metadata::Summaries meta_summaries(const std::string& collection, std::string_view id) {
    return run([&]() -> runtime::Task<metadata::Summaries> {
      auto txn = co_await session_->read_transaction();
      EXPECT_TRUE(txn.has_value());
      auto s = co_await metadata::get_summary(*txn, collection, string_id(id));
      EXPECT_TRUE(s.has_value());
      co_return s ? *s : metadata::Summaries{};
    }());
  }

  std::shared_ptr<const DocStore> sync_;
  std::shared_ptr<backend_in_memory::Backend> meta_backend_;
  std::optional<metadata::SessionMetadata> session_;
  local_subscriptions::LocalSubscriptions local_subscriptions_;
};

}  // namespace zelto::sync_docs::update::integrate_testing
