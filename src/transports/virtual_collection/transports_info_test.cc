/*
 * Checks the system collection through which the transports service shows its discovery hint, both
 * as a reader sees it and as change subscribers do. The fixture keeps one registry and a virtual
 * clock, asks TransportsSystemCollections for the collection anew on each read, and runs the
 * returned tasks to their end on that clock. Reads go by scan, by id and by count, so a state of
 * the service is checked along three paths. The second test leaves the registry out and drives the
 * service directly with a notifier.
 */
#include "transports/virtual_collection/transports_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "time/virtual_time.h"
#include "types/value/value_json.h"
#include "zql/access/scan_descriptor.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::transports::virtual_collection {
namespace {

using types::Value;

class TransportsInfoTest : public ::testing::Test {
 protected:
  template <class T>
  T run(runtime::Task<T> task) {
    return vt_.run(std::move(task));
  }

  std::shared_ptr<zql::access::CollectionAccess> access() {
    auto served = TransportsSystemCollections(registry_).access(kName);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so can't be
    // used in a function that returns one.
    EXPECT_NE(served, nullptr);
    return served;
  }

  // Every row a scan streams, as JSON texts.
  std::vector<std::string> scan() {
    // The access is passed as a parameter, so the coroutine's frame holds its own shared_ptr while
    // the scan runs.
    return run([](std::shared_ptr<zql::access::CollectionAccess> a) -> runtime::Task<std::vector<std::string>> {
      zql::access::ScanDescriptor d{std::nullopt, std::nullopt,
                                    zql::access::ScanOperation::collection(zql_shared::ScalarExpr::literal(Value(true)),
                                                                           zql_shared::OnUnknownType::Register),
                                    zql::access::DiffScanCondition::Never};
      auto receiver = co_await a->collection_scan(d);
      std::vector<std::string> rows;
      if (!receiver) co_return rows;
      // At most ten receives, so the test ends even if the stream stays open. An item without a
      // value uses up a turn but adds no row.
      for (int i = 0; i < 10; ++i) {
        auto item = co_await (*receiver)->receive();
        if (!item) break;
        if (!item->has_value()) continue;
        auto object = (*item)->to_value_object();
        if (object) rows.push_back(types::to_json_string(Value::object(std::move(*object))));
      }
      co_return rows;
    }(access()));
  }

  std::vector<std::string> lookup(std::vector<Value> ids) {
    auto found = run(access()->get_by_id(std::move(ids)));
    std::vector<std::string> rows;
    if (!found) return rows;
    for (const auto& item : *found) {
      auto object = item.to_value_object();
      if (object) rows.push_back(types::to_json_string(Value::object(std::move(*object))));
    }
    return rows;
  }

  // 99 stands for a failed count, which therefore can't pass for the 0 or 1 the test expects.
  std::uint64_t count() { return run(access()->collection_count(std::nullopt)).value_or(99); }

  time::VirtualTime vt_;
  service_registry::ServiceRegistry registry_;
};

TEST_F(TransportsInfoTest, TheHintIsTheOnlyDocumentOnceSet) {
  const std::string doc = R"({"_id":"discovery_hint","value":"Q2CGAQIDBA"})";
  // No service registered, then a service without a hint: both an empty collection.
  for (const bool registered : {false, true}) {
    SCOPED_TRACE(registered);
    // The registry outlives the loop, so the service registered in the second pass is the one
    // fetched below.
    if (registered) { ASSERT_TRUE(registry_.register_service(TransportsInfoService()).has_value()); }
    EXPECT_TRUE(scan().empty());
    EXPECT_EQ(count(), 0u);
    EXPECT_TRUE(lookup({Value::string("discovery_hint")}).empty());
  }
  auto service = registry_.get<TransportsInfoService>();
  EXPECT_EQ(service->get_discovery_hint(), std::nullopt);
  service->set_discovery_hint("Q2CGAQIDBA");
  EXPECT_EQ(scan(), std::vector<std::string>{doc});
  EXPECT_EQ(count(), 1u);
  // Four ids give two rows: the repeated id is answered twice, while the unknown text and the
  // number are left out without an error.
  EXPECT_EQ(lookup({Value::string("discovery_hint"), Value::string("other"), Value::u64(5),
                    Value::string("discovery_hint")}),
            (std::vector<std::string>{doc, doc}));
  EXPECT_TRUE(lookup({Value::string("other"), Value::u64(5)}).empty());
  EXPECT_EQ(TransportsSystemCollections(registry_).access("transport_connections"), nullptr);
}

TEST_F(TransportsInfoTest, EverySetAnnouncesTheCollectionEvenWithTheSameText) {
  auto notifier = std::make_shared<const zql_shared::CollectionChangeNotifier>();
  TransportsInfoService service(notifier);
  auto changes = [&] {
    return notifier->subscribe().borrow()->revision_of(zql_shared::system_collections::kTransportsInfo);
  };
  // Constructing the service with a notifier announces nothing; the first revision comes with the
  // first set.
  EXPECT_EQ(changes(), std::nullopt);
  service.set_discovery_hint("a");
  const auto first = changes();
  ASSERT_TRUE(first.has_value());
  service.set_discovery_hint("a");
  // The text is equal, yet the revision grows by exactly one.
  EXPECT_EQ(changes(), *first + 1);
  EXPECT_EQ(service.get_discovery_hint(), "a");
  // Without a notifier the hint is still kept.
  TransportsInfoService quiet;
  quiet.set_discovery_hint("b");
  EXPECT_EQ(quiet.get_discovery_hint(), "b");
}

}  // namespace
}  // namespace zelto::transports::virtual_collection
