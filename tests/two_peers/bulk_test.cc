// A bulk sync from A to an empty B, with the control traffic of the link watched while B works
// through it: no physical connection may time out waiting for its peer, and a close in the middle
// of the bulk ends within a few seconds and leaves both stores to finish the sync once reopened.
// B holds no more of the bulk's diffs at once than the batches in flight. A bulk to a peer that
// reads archived diffs arrives as whole archived documents and is stored as the slim road stores it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crdt/causal/actor_id.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/collection/collection.h"
#include "sync_docs/session/session_test_support.h"
#include "sync_docs/update/integrate/store_sender.h"
#include "test_support/threads.h"
#include "core/two_instances_test_support.h"

namespace zelto::two_peers {

// The two instances and their wiring, shared with the benchmarks.
using namespace core::two_instances;
namespace bulk_test {

using namespace std::chrono_literals;
using sync_docs::machine::testing::ScopedCounters;

constexpr std::string_view kTimeouts = "zelto.multiplexer.phy.recv.timeout_count";

// Enough documents that B's integration of the bulk holds its workers for longer than the
// session time-out of the link (seven and a half seconds) under the sanitizers.
constexpr int kDocuments = 20000;
constexpr std::size_t kBodyBytes = 1000;
constexpr int kPerStatement = 500;

// A system parameter given through the environment, which both instances read when they open,
// for the life of the value.
class ScopedParameter {
 public:
  ScopedParameter(const char* variable, const std::string& value) : variable_(variable) {
    ::setenv(variable, value.c_str(), 1);
  }
  ~ScopedParameter() { ::unsetenv(variable_); }
  ScopedParameter(const ScopedParameter&) = delete;
  ScopedParameter& operator=(const ScopedParameter&) = delete;

 private:
  const char* variable_;
};

// Writes the bulk on A while B does not sync.
void write_bulk(Instances& two, int documents = kDocuments) {
  two.stop_sync(true);
  const std::string body(kBodyBytes, 'x');
  for (int start = 0; start < documents; start += kPerStatement) {
    std::string text = "INSERT INTO " + std::string(kCollection) + " DOCUMENTS ";
    for (int i = start; i < start + kPerStatement; ++i) {
      if (i != start) text += ", ";
      text += "({'_id': 'd-" + std::to_string(i) + "', 'body': '" + body + "'})";
    }
    auto written = two.execute(false, text);
    ASSERT_TRUE(written.has_value()) << written.error();
  }
}

bool b_has_everything(Instances& two, std::chrono::milliseconds limit, int documents = kDocuments) {
  return two.wait_until([&] { return two.document_count(true) == static_cast<std::uint64_t>(documents); }, limit);
}

// B is closed while the bulk is under way; both sides close within a few seconds, and once
// reopened they finish the sync to equal stores. No link times out on either side meanwhile,
// however long B's integration holds its workers.
TEST(BulkSync, KeepAlivesFlowAndACloseDoesNotWaitForTheIntegration) {
  ScopedCounters counters;
  Instances two;
  write_bulk(two);
  if (HasFatalFailure()) return;

  // B closes once it has begun to take in the received update file.
  auto seen = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::add_sink(seen);
  two.start_sync(true);
  const bool integrating = test_support::eventually(
      [&] {
        for (const auto& e : seen->events())
          if (e.message == "processing received update file") return true;
        return false;
      },
      600s);
  logging::remove_sink(seen.get());
  ASSERT_TRUE(integrating);
  EXPECT_LT(two.reopen(true), 5s);
  EXPECT_LT(two.reopen(false), 5s);

  ASSERT_TRUE(b_has_everything(two, 600s));
  EXPECT_EQ(two.documents(true), two.documents(false));
  EXPECT_EQ(counters->total(kTimeouts), 0u);
}

// The batches of B's integration cut at 64 KiB: the bulk's 5 MB reach B's store through at most
// the four batches in flight (the one the file's reader gathers, the one waiting for the store
// task, the one the task works through and its merge batch), each up to the limit and one more
// diff, and none of them is left counted once B holds everything.
TEST(BulkSync, TheReceiverHoldsNoMoreThanTheBatchesInFlight) {
  constexpr int kBulk = 5000;
  constexpr std::uint64_t kLimit = 64 * 1024;
  // A diff of one document of the bulk, its CRDT framing included, is well under this.
  constexpr std::uint64_t kLargestDiff = 4096;
  const ScopedParameter limit("ZELTO_DIFF_BATCH_MEMORY_LIMIT_BYTES", std::to_string(kLimit));
  Instances two;
  write_bulk(two, kBulk);
  if (HasFatalFailure()) return;

  namespace update = sync_docs::update;
  update::reset_most_held_diffs();
  two.start_sync(true);
  ASSERT_TRUE(b_has_everything(two, 600s, kBulk));
  const auto most = update::most_held_diffs();
  EXPECT_GT(most.diffs, 0u);
  EXPECT_LT(most.diffs, static_cast<std::uint64_t>(kBulk) / 4);
  EXPECT_LE(most.bytes, 4 * (kLimit + kLargestDiff)) << most.diffs << " diffs held at most";
  RecordProperty("most_held_diffs", std::to_string(most.diffs));
  RecordProperty("most_held_bytes", std::to_string(most.bytes));
  EXPECT_TRUE(test_support::eventually([] { return update::held_diffs_now().diffs == 0; }, 10s));
  EXPECT_EQ(update::held_diffs_now().bytes, 0u);
}

// Every live document of one side's collection by its JSON id, as the store writes it, and the
// actor that holds them. With `holder`, each document is first handed to that actor and written
// again from its decoded form.
struct StoredForms {
  std::map<std::string, std::vector<std::uint8_t>> forms;
  std::optional<crdt::ActorId> holder;
};

StoredForms stored_forms(Instances& two, bool b, std::optional<crdt::ActorId> holder = std::nullopt) {
  auto guard = two.core(b).store("read the stored forms");
  if (!guard) {
    ADD_FAILURE() << "the store is closed";
    return {};
  }
  auto read = [](core::ZeltoCore::Store store, std::optional<crdt::ActorId> holder) -> runtime::Task<StoredForms> {
    StoredForms out;
    auto txn = co_await store.read_transaction();
    if (!txn) {
      ADD_FAILURE() << txn.error().message();
      co_return out;
    }
    auto coll = lume_peer_store::traits::collection(store, std::string(kCollection));
    if (!coll) {
      ADD_FAILURE() << coll.error().message();
      co_return out;
    }
    auto docs = co_await coll->documents(*txn);
    if (!docs) {
      ADD_FAILURE() << docs.error().message();
      co_return out;
    }
    while (auto item = co_await docs->next()) {
      if (!*item) {
        ADD_FAILURE() << item->error().message();
        continue;
      }
      auto& doc = **item;
      if (holder) {
        if (auto set = doc.as_crdt_mut().set_actor_id(*holder); !set) ADD_FAILURE() << set.error().message();
      } else if (!out.holder) {
        auto actor = doc.crdt().actor_id();
        if (actor) out.holder = std::move(*actor);
      }
      auto bytes = doc.serialize_latest_version_state(false);
      if (!bytes) {
        ADD_FAILURE() << bytes.error().message();
        continue;
      }
      out.forms.emplace(doc.id().to_string(), std::move(*bytes));
    }
    co_return out;
  };
  return two.run(b, read((*guard)->retain(), std::move(holder)));
}

// With archived diffs announced, every diff of the bulk reaches B's store as a whole archived
// document; with them turned off none does. Either way B stores each document byte for byte as A
// does once they are given to B's actor, so the archived road leaves the same rows as the slim one.
TEST(BulkSync, AnnouncedArchivedDiffsCarryTheBulkWholeAndStoreWhatTheSlimRoadStores) {
  // A whole number of write_bulk's statements.
  constexpr int kBulk = kPerStatement;
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "archived diffs announced" : "archived diffs turned off");
    const ScopedParameter allow("ZELTO_DOC_SYNC_ALLOW_ARKV_DIFFS", announced ? "true" : "false");
    Instances two;
    write_bulk(two, kBulk);
    if (HasFatalFailure()) return;

    namespace update = sync_docs::update;
    update::reset_received_diff_forms();
    two.start_sync(true);
    ASSERT_TRUE(b_has_everything(two, 600s, kBulk));
    const auto forms = update::received_diff_forms();
    // The instances' presence documents sync beside the bulk, in whichever form their changes take.
    if (announced) {
      EXPECT_GE(forms.complete_archived, static_cast<std::uint64_t>(kBulk));
    } else {
      EXPECT_EQ(forms.complete_archived, 0u);
      EXPECT_GE(forms.other, static_cast<std::uint64_t>(kBulk));
    }
    // A stored form opens with the actor that holds it: A's documents, handed to B's actor and
    // written from their decoded form, are what B must hold.
    const auto b = stored_forms(two, true);
    ASSERT_TRUE(b.holder.has_value());
    const auto a = stored_forms(two, false, b.holder);
    EXPECT_EQ(a.forms.size(), static_cast<std::size_t>(kBulk));
    EXPECT_TRUE(a.forms == b.forms) << a.forms.size() << " documents on A, " << b.forms.size() << " on B";
  }
}

}  // namespace bulk_test
}  // namespace zelto::two_peers
