// Propagation traces of writes through a real store: a trace becomes active only when its write
// transaction commits, and only user transactions trace auto-traced collections.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "configuration/store.h"
#include "crdt/crdt_test_util.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/propagation.h"
#include "lume_peer_store/write/collection_mutations.h"
#include "lume_peer_store/write/local_peer.h"

namespace zelto::lume_peer_store::collection::propagation_store_test {
namespace {

using ::zelto::crdt::testing::json;
using types::DocumentId;
namespace th = ::zelto::lume_peer_store::testing;

DocumentId id_of(std::string_view text) { return DocumentId::from_trusted_str(text); }

class TracedWrites : public th::StoreTest {
 protected:
  void SetUp() override {
    th::StoreTest::SetUp();
    set_param<configuration::StringList>("propagation_trace_auto_trace_collections", {"cars"});
  }
  propagation::PropagationTracker& tracker() { return *store().propagation_tracker(); }
  transaction::WriteTransaction txn_of(store_write_transaction_context::TxnOriginator originator) {
    auto txn = run(store().write_transaction(store_write_transaction_context::WriteTransactionContext(originator)));
    EXPECT_TRUE(txn.has_value());
    return std::move(*txn);
  }
  void insert(transaction::WriteTransaction& txn, std::string_view coll, std::string_view id, std::string_view body) {
    auto r = run(collection(std::string(coll)).insert_value_with_strategy(txn, id_of(id), json(body), WriteStrategy::UpdateAll));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::vector<std::string> active() {
    std::vector<std::string> out;
    for (const auto& k : tracker().active()) out.push_back(*k.coll_name + "/" + k.doc_id.to_string());
    std::ranges::sort(out);
    return out;
  }

  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Info);
  logging::ScopedSinks sinks_{{sink_}};
};

TEST_P(TracedWrites, ACommittedUserWriteBecomesActiveOnce) {
  auto txn = write_txn();
  const auto id = txn.id();
  insert(txn, "cars", "a", R"({"x":1})");
  insert(txn, "cars", "a", R"({"x":2})");  // the same document again: still one trace
  insert(txn, "boats", "b", R"({"x":1})");
  EXPECT_TRUE(tracker().active().empty()) << "nothing is active before the commit";
  ASSERT_TRUE(run(std::move(txn).commit()).has_value());
  ASSERT_EQ(active(), std::vector<std::string>{"cars/\"a\""});

  // The stored document's summary holds the traced dot: a diff of it to a peer without it carries
  // the trace, one to a peer with it does not.
  auto read = read_txn();
  auto stored = run(collection("cars").get(read, id_of("a")));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  auto read_summary = (*stored)->crdt().summary();
  ASSERT_TRUE(read_summary.has_value());
  const crdt::Summary& summary = *read_summary;
  EXPECT_EQ(tracker().traces_for_diff(id, "cars", id_of("a"), summary, {}).size(), 1u);
  EXPECT_TRUE(tracker().traces_for_diff(id, "cars", id_of("a"), summary, summary).empty());
  EXPECT_TRUE(tracker().traces_for_diff(id - 1, "cars", id_of("a"), summary, {}).empty());
}

TEST_P(TracedWrites, NoActiveTraceWithoutACommittedUserWrite) {
  using store_write_transaction_context::TxnOriginator;
  {
    auto internal = txn_of(TxnOriginator::internal());
    insert(internal, "cars", "a", R"({"x":1})");
    ASSERT_TRUE(run(std::move(internal).commit()).has_value());
  }
  {
    auto rolled_back = write_txn();
    insert(rolled_back, "cars", "b", R"({"x":1})");
    ASSERT_TRUE(run(std::move(rolled_back).rollback()).has_value());
  }
  {
    auto dropped = write_txn();
    insert(dropped, "cars", "c", R"({"x":1})");
  }
  EXPECT_TRUE(tracker().active().empty());
  auto events = sink_->events();
  EXPECT_EQ(std::ranges::count_if(events, [](const auto& e) { return e.message == "rolled back a traced document change"; }),
            2);
}

TEST_P(TracedWrites, ARequestTracesOnlyTheDocumentsItNames) {
  auto txn = write_txn();
  txn.request_propagation_traces({"boats", std::vector<DocumentId>{id_of("b")}, std::nullopt});
  insert(txn, "boats", "a", R"({"x":1})");
  insert(txn, "boats", "b", R"({"x":1})");
  ASSERT_TRUE(run(std::move(txn).commit()).has_value());
  EXPECT_EQ(active(), std::vector<std::string>{"boats/\"b\""});
}

// A request from a writer that is not the user's is told at WARN and dropped: nothing is traced.
TEST_P(TracedWrites, ARequestFromANonUserTransactionIsIgnored) {
  using store_write_transaction_context::TxnOriginator;
  for (auto originator : {TxnOriginator::internal(), TxnOriginator::replication({})}) {
    const auto before = sink_->events().size();
    auto txn = txn_of(originator);
    txn.request_propagation_traces({"boats", std::vector<DocumentId>{id_of("b")}, std::nullopt});
    insert(txn, "boats", "b", R"({"x":1})");
    ASSERT_TRUE(run(std::move(txn).commit()).has_value());
    const auto events = sink_->events();
    int told = 0;
    for (std::size_t i = before; i < events.size(); ++i) {
      const auto& e = events[i];
      if (e.message != "Ignoring a propagation trace request from a non-user transaction") continue;
      ++told;
      EXPECT_EQ(e.level, logging::Level::Warn);
      std::string fields;
      for (const auto& f : e.fields) fields += " " + f.name + "=" + logging::format_value(f.value);
      EXPECT_NE(fields.find(" collection="), std::string::npos) << fields;
      EXPECT_NE(fields.find("boats"), std::string::npos) << fields;
      EXPECT_NE(fields.find(" originator="), std::string::npos) << fields;
    }
    EXPECT_EQ(told, 1);
  }
  EXPECT_TRUE(tracker().active().empty());
}

// A trace of a local write names the local peer by the key the instance registers for the store
// (its identity's); a store opened on its own names none.
TEST_P(TracedWrites, ALocalTraceNamesTheLocalPeer) {
  // The values recorded on each trace's span, as "name=value".
  class TraceFields final : public logging::Sink {
   public:
    logging::Level max_level() const noexcept override { return logging::Level::Error; }
    void on_event(const logging::Event&) override {}
    void on_span_record(const logging::SpanRecord& span, const logging::Field& recorded) override {
      if (span.name() != "doc_trace") return;
      std::lock_guard lock(mutex_);
      recorded_.push_back(recorded.name + "=" + logging::format_value(recorded.value));
    }
    std::vector<std::string> recorded() const {
      std::lock_guard lock(mutex_);
      return recorded_;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<std::string> recorded_;
  };
  auto fields = std::make_shared<TraceFields>();
  logging::ScopedSinks sinks(logging::installed_sinks_and(fields));

  auto unnamed = write_txn();
  insert(unnamed, "cars", "a", R"({"x":1})");
  ASSERT_TRUE(run(std::move(unnamed).commit()).has_value());
  EXPECT_EQ(active(), std::vector<std::string>{"cars/\"a\""});
  EXPECT_TRUE(fields->recorded().empty()) << ::testing::PrintToString(fields->recorded());

  const std::vector<std::uint8_t> key_bytes(33, 0x5a);
  const base::PeerPubkey key(key_bytes);
  service_registry::ServiceRegistry registry = instance().registry();  // a handle on the store's registry
  ASSERT_FALSE(registry.register_inner(LocalPeerKey([key] { return key; })));
  auto named = write_txn();
  insert(named, "cars", "b", R"({"x":1})");
  ASSERT_TRUE(run(std::move(named).commit()).has_value());
  EXPECT_EQ(fields->recorded(), std::vector<std::string>{"local.peer_id=" + key.to_string()});
}

// The documents a ZQL INSERT writes are traced once its batch has finished; a batch that fails
// traces none of what it had accumulated, also when its transaction is committed afterwards.
TEST_P(TracedWrites, ZqlInsertsTraceTheirDocumentsOnceTheirBatchIsDone) {
  using zql::resolver::modification::ConflictStrategy;
  auto set_x = [](std::uint64_t x) {
    zql_shared::MapMutators m;
    m.emplace("x", zql_shared::Mutator{zql_shared::mutators::SetValue{types::Value::u64(x)}});
    return m;
  };
  auto cars = collection("cars");
  {
    auto txn = write_txn();
    MutationsById inserts;
    inserts.emplace(id_of("a"), set_x(1));
    inserts.emplace(id_of("b"), set_x(2));
    auto written = run(cars.exec_mutations(txn, std::move(inserts), ConflictStrategy::Fail, crdt::CRDTVersion::V6));
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(written->size(), 2u);
    ASSERT_TRUE(run(std::move(txn).commit()).has_value());
  }
  EXPECT_EQ(active(), (std::vector<std::string>{"cars/\"a\"", "cars/\"b\""}));
  {
    // "a" is live by now: FAIL refuses it after "0" has been accumulated.
    auto txn = write_txn();
    MutationsById inserts;
    inserts.emplace(id_of("0"), set_x(3));
    inserts.emplace(id_of("a"), set_x(4));
    auto refused = run(cars.exec_mutations(txn, std::move(inserts), ConflictStrategy::Fail, crdt::CRDTVersion::V6));
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(run(std::move(txn).commit()).has_value());
  }
  EXPECT_EQ(active(), (std::vector<std::string>{"cars/\"a\"", "cars/\"b\""}));
}

INSTANTIATE_TEST_SUITE_P(Backends, TracedWrites, ::testing::Values(th::BackendKind::InMemory, th::BackendKind::Sqlite),
                         [](const auto& info) { return info.param == th::BackendKind::InMemory ? "InMemory" : "Sqlite"; });

}  // namespace
}  // namespace zelto::lume_peer_store::collection::propagation_store_test
