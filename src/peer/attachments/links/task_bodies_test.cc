#include "peer/attachments/links/task_bodies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "backend_in_memory/backend.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/attachments_test_support.h"
#include "peer/attachments/links/links_maintainer.h"
#include "peer/attachments/links/links_test_support.h"
#include "test_support/run.h"

namespace zelto::peer::attachments::links {
namespace task_bodies_test {

using namespace std::chrono_literals;
using testing::att;
using testing::document;
using testing::handle_value;
using Store = lume_peer_store::lume_peer_store::LumePeerStore;

runtime::Task<void> write(Store s, std::string collection, store::document::Document d) {
  store_write_transaction_context::WriteTransactionContext ctx(store_write_transaction_context::TxnOriginator::user(),
                                                               "test");
  auto txn = co_await s.write_transaction(std::move(ctx));
  auto coll = lume_peer_store::traits::collection(s, collection);
  auto r = co_await coll->insert(*txn, std::move(d));
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(co_await std::move(*txn).commit());
}
// The commit id of a write of `count` documents without attachments.
runtime::Task<std::uint64_t> write_plain(Store s, int first, int count) {
  store_write_transaction_context::WriteTransactionContext ctx(store_write_transaction_context::TxnOriginator::user(),
                                                               "test");
  auto txn = co_await s.write_transaction(std::move(ctx));
  auto coll = lume_peer_store::traits::collection(s, "plain");
  for (int i = first; i < first + count; ++i) {
    EXPECT_TRUE(co_await coll->insert(*txn, document("p" + std::to_string(i), {})));
  }
  const std::uint64_t id = txn->id();
  EXPECT_TRUE(co_await std::move(*txn).commit());
  co_return id;
}
runtime::Task<void> remove(Store s, std::string collection, types::DocumentId id) {
  store_write_transaction_context::WriteTransactionContext ctx(store_write_transaction_context::TxnOriginator::user(),
                                                               "test");
  auto txn = co_await s.write_transaction(std::move(ctx));
  auto coll = lume_peer_store::traits::collection(s, collection);
  EXPECT_TRUE(co_await coll->remove(*txn, std::move(id)));
  EXPECT_TRUE(co_await std::move(*txn).commit());
}

// A document store in memory and the component's tasks over it, started and settled.
struct Running {
  Store store;
  AttachmentsTasks tasks;
};
Running start_tasks(attachments::testing::ComponentEnv& env, const std::shared_ptr<Attachments>& component) {
  auto opened = env.run(Store::open_with_backend(backend_in_memory::Backend::create(), 7, env.registry(), {}));
  EXPECT_TRUE(opened.has_value());
  Store store = std::move(opened.value());
  auto tasks = AttachmentsTasks::start(
      make_task_bodies(store.subscribe_database_events(), store, component, env.registry()), component,
      env.registry());
  env.settle();
  return Running{std::move(store), std::move(tasks)};
}

// The linked commit id in the metadata database (read with the sqlite3 tool, decoded with cbor2),
// "none" when none is stored.
std::string stored_linked_id(attachments::testing::ComponentEnv& env) {
  auto read = backend_sqlite3::testing::run_cli("sqlite3", env.directory() / "db.sql",
                                                "SELECT hex(v) FROM attachments_meta WHERE hex(k) = '025400';");
  EXPECT_EQ(read.exit_code, 0) << read.output;
  if (read.output.empty()) return std::string("none");
  return test_support::run_python("import cbor2, sys\nprint(cbor2.loads(bytes.fromhex(sys.argv[1])))\n", read.output);
}

// The whole road through the component: a committed document makes its unknown attachment known
// and wanted; once the document is gone, the janitor's next cycle removes the link and the file.
TEST(LinkTaskBodies, DocumentsMakeAttachmentsWantedAndTheirRemovalLetsThemBeCollected) {
  attachments::testing::ComponentEnv env;
  ASSERT_TRUE(env.params().set<std::uint64_t>("attachments_garbage_collect_unlinked_grace_secs", 0));
  const auto& component = env.open();
  auto [store, tasks] = start_tasks(env, component);

  env.run(write(store, "cars", document("a", {handle_value(att(9), 12)})));
  env.settle();
  auto read = [&]() -> std::pair<std::optional<Attachment>, std::size_t> {
    return env.run([](std::shared_ptr<Attachments> a) -> runtime::Task<std::pair<std::optional<Attachment>, std::size_t>> {
      auto txn = co_await a->metadata().read_transaction();
      auto record = co_await a->metadata().get_attachment(**txn, att(9));
      auto links = co_await a->metadata().get_attachment_links(**txn, att(9));
      co_return std::pair{*record, links->size()};
    }(component));
  };
  auto [record, links] = read();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->len(), 12u);
  EXPECT_FALSE(record->is_complete());
  EXPECT_EQ(links, 1u);

  // Some bytes arrived meanwhile.
  const auto file = env.directory() / Attachments::internal_attachment_path(att(9));
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "half";
  env.run(remove(store, "cars", types::DocumentId::from_trusted_str("a")));
  env.settle();
  env.vt().advance(600s);
  env.settle();
  auto [after, links_after] = read();
  EXPECT_FALSE(after.has_value());
  EXPECT_EQ(links_after, 0u);
  EXPECT_FALSE(std::filesystem::exists(file));
  (void)env.run(tasks.shutdown());
}

// Most commits link nothing, and their runs store nothing: once the maintainer has nothing left to
// run, the id they reached is in the metadata database all the same (read with the sqlite3 tool,
// decoded with cbor2), so a restart's changes scan begins after their documents instead of
// reading them all again.
TEST(LinkTaskBodies, TheIdThatCommitsWithoutLinksReachedIsStored) {
  if (!test_support::tool_available("sqlite3")) GTEST_SKIP() << "no sqlite3 tool";
  attachments::testing::ComponentEnv env;
  const auto& component = env.open();
  auto [store, tasks] = start_tasks(env, component);
  const auto stored = [&] { return stored_linked_id(env); };
  const std::string after_scan = stored();
  std::uint64_t last = 0;
  // Two commits that together write as many documents as the maintainer lets wait unstored.
  const int each = static_cast<int>(kSaveLinkedAfterDocuments / 2);
  for (int commit = 0; commit < 2; ++commit) last = env.run(write_plain(store, commit * each, each));
  env.settle();
  EXPECT_NE(stored(), after_scan);
  EXPECT_EQ(stored(), std::to_string(last) + "\n");
  (void)env.run(tasks.shutdown());
}

// Fewer documents than that are left unstored while the maintainer runs; the shutdown stores the
// id they reached, so that the next start's changes scan (which a short-lived instance may close
// before it ends) does not begin before them.
TEST(LinkTaskBodies, TheShutdownStoresTheIdThatCommitsWithoutLinksReached) {
  if (!test_support::tool_available("sqlite3")) GTEST_SKIP() << "no sqlite3 tool";
  attachments::testing::ComponentEnv env;
  const auto& component = env.open();
  auto [store, tasks] = start_tasks(env, component);
  const std::string after_scan = stored_linked_id(env);
  std::uint64_t last = 0;
  for (int commit = 0; commit < 3; ++commit) last = env.run(write_plain(store, commit * 10, 10));
  env.settle();
  EXPECT_EQ(stored_linked_id(env), after_scan);
  (void)env.run(tasks.shutdown());
  EXPECT_EQ(stored_linked_id(env), std::to_string(last) + "\n");
  // A second shutdown has nothing more to store.
  (void)env.run(tasks.shutdown());
  EXPECT_EQ(stored_linked_id(env), std::to_string(last) + "\n");
}

}  // namespace task_bodies_test
}  // namespace zelto::peer::attachments::links
