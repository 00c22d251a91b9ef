/*
 * Checks name validation as a table of cases, the release of a document whose name is refused, and
 * a full insert that is committed and read back. The first two tests need no store; the insert
 * test builds the series collection from the event's own name and runs once per backend.
 */
#include "lume_peer_store/collection/timeseries.h"

#include <gtest/gtest.h>

#include "lume_peer_store/collection/collection_test_support.h"

namespace zelto::lume_peer_store::testing::timeseries_test {
namespace {

using timeseries::TimeseriesEvent;

TEST(TimeseriesNames, AcceptedAndRefusedNames) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // "$TS" passes because the underscore is missing, and "$ts_x" because the prefix match is
  // case-sensitive. The names with a zero byte give their length explicitly, since a string built
  // from the bare literal would end at that byte.
  const std::vector<Case> cases = {
      {"temps", true},         {"températures", true},     {"$TS", true},  {"$ts_x", true},  {"_x", true},
      {"x$TS_", true},         {"", false},                {"$TS_x", false}, {"$TS_", false}, {"__x", false},
      {"__", false},           {std::string("a\0b", 3), false}, {std::string("\0", 1), false},
  };
  for (const auto& c : cases) {
    auto name = TimeseriesEvent::construct_name(c.name);
    if (c.accepted) {
      ASSERT_TRUE(name.has_value()) << c.name;
      EXPECT_EQ(*name, "$TS_" + c.name);
    } else {
      ASSERT_FALSE(name.has_value()) << c.name;
      EXPECT_EQ(name.error(), store::error::TsError::invalid_input(c.name));
      EXPECT_EQ(name.error().message(), "Timeseries Error: Invalid timeseries name " + c.name);
      EXPECT_EQ(store::error::Error(name.error()).kind(), store::error::Error::Kind::TimeseriesError);
    }
  }
}

TEST(TimeseriesNames, ARefusedEventReleasesItsDocument) {
  auto document = live_document("e1", 1);
  const auto shared = document;  // shares the CRDT state while the event holds it
  ASSERT_TRUE(shared.shares_crdt());
  auto refused = TimeseriesEvent::from_document("__x", std::move(document));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().name(), "__x");
  // from_document took the document by value, so it is already destroyed here and shared is the
  // only holder left.
  EXPECT_FALSE(shared.shares_crdt());

  auto event = TimeseriesEvent::from_document("temps", live_document("e2", 2));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->collection_name(), "$TS_temps");
  EXPECT_EQ(std::move(*event).into_document().id(), string_id("e2"));
}

class TimeseriesInsert : public StoreTest {};

TEST_P(TimeseriesInsert, EventsLandInTheSeriesCollection) {
  auto event = TimeseriesEvent::from_document("temps", live_document("e1", 21));
  ASSERT_TRUE(event.has_value());
  // The name must be copied out before the next step moves the event into insert.
  Collection series(store(), std::make_shared<const std::string>(event->collection_name()), store().registry());
  auto txn = write_txn();
  auto id = run(TimeseriesEvent::insert(std::move(*event), series, txn));
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, string_id("e1"));
  // read_txn below is opened after this commit, so the row it finds is a committed one.
  ASSERT_TRUE(run(std::move(txn).commit()).has_value());
  EXPECT_TRUE(table_exists(table_name("$TS_temps")));
  auto read = read_txn();
  auto stored = run(series.get(read, string_id("e1")));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(describe(**stored), "live:21");
}

INSTANTIATE_TEST_SUITE_P(Backends, TimeseriesInsert, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName());

}  // namespace
}  // namespace zelto::lume_peer_store::testing::timeseries_test
