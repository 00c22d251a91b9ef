#include "peer/attachments/links/task_bodies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "backend_in_memory/backend.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/attachments_test_support.h"
#include "peer/attachments/links/links_test_support.h"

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
runtime::Task<void> remove(Store s, std::string collection, types::DocumentId id) {
  store_write_transaction_context::WriteTransactionContext ctx(store_write_transaction_context::TxnOriginator::user(),
                                                               "test");
  auto txn = co_await s.write_transaction(std::move(ctx));
  auto coll = lume_peer_store::traits::collection(s, collection);
  EXPECT_TRUE(co_await coll->remove(*txn, std::move(id)));
  EXPECT_TRUE(co_await std::move(*txn).commit());
}

// The whole road through the component: a committed document makes its unknown attachment known
// and wanted; once the document is gone, the janitor's next cycle removes the link and the file.
TEST(LinkTaskBodies, DocumentsMakeAttachmentsWantedAndTheirRemovalLetsThemBeCollected) {
  attachments::testing::ComponentEnv env;
  ASSERT_TRUE(env.params().set<std::uint64_t>("attachments_garbage_collect_unlinked_grace_secs", 0));
  const auto& component = env.open();
  auto opened = env.run(Store::open_with_backend(backend_in_memory::Backend::create(), 7, env.registry(), {}));
  ASSERT_TRUE(opened.has_value());
  Store store = std::move(*opened);
  auto tasks = AttachmentsTasks::start(
      make_task_bodies(store.subscribe_database_events(), store, component, env.registry()), component,
      env.registry());
  env.settle();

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

}  // namespace task_bodies_test
}  // namespace zelto::peer::attachments::links
