// Protocol flags kept in "__feature_flags" and the target CRDT version they give.
#include "lume_peer_store/tables/protocol_flags.h"

#include <gtest/gtest.h>

#include "lume_peer_store/tables/tables_test_fixture.h"

namespace zelto::lume_peer_store::protocol_flags_test {
namespace {

using crdt::CRDTVersion;
using F = ProtocolFlag;
using testing::doc;
using testing::id;

// Checks the pure functions, which need no backend: the name mapping both ways, the satisfaction
// rule, and the version picked from a set of flags.
TEST(ProtocolFlags, NamesSatisfactionAndVersions) {
  // Codes 2 to 7 are the whole enum, so a new flag has to move this bound and the size check below
  // together.
  for (std::uint8_t code = 2; code <= 7; ++code) {
    auto f = static_cast<ProtocolFlag>(code);
    EXPECT_EQ(protocol_flag_from_name(protocol_flag_name(f)), f);
    EXPECT_TRUE(document_ids_protocol_flags().contains(id(protocol_flag_name(f))));
  }
  EXPECT_EQ(protocol_flag_name(F::SupportsPropagationTrace), "supports_propagation_trace");
  // The loop found six different ids, so a size of 6 shows that the map holds nothing else.
  EXPECT_EQ(document_ids_protocol_flags().size(), 6u);

  struct Row {
    std::vector<F> flags;
    F asked;
    bool expected;
  };
  // NoV3 has code 3, which is within the limit of 3 for NoV2, so it satisfies it; the reverse
  // fails because NoV3 is satisfied only by itself. PreferOvl, code 4, lies just past the limit.
  const Row rows[] = {
      {{F::NoV3}, F::NoV2, true},       {{F::NoV2}, F::NoV2, true},        {{F::NoV2}, F::NoV3, false},
      {{F::PreferOvl}, F::NoV2, false}, {{F::PreferOvl}, F::PreferOvl, true}, {{}, F::NoV2, false},
  };
  for (const Row& r : rows) EXPECT_EQ(satisfies(r.flags, r.asked), r.expected);

  EXPECT_EQ(crdt_version_from_protocol_flags(std::vector<F>{F::NoV2}), CRDTVersion::V5);
  // NoV3 satisfies NoV2 as well, so the choice has to ask for NoV3 first; asking for NoV2 first
  // would give V5 here.
  EXPECT_EQ(crdt_version_from_protocol_flags(std::vector<F>{F::NoV2, F::NoV3}), CRDTVersion::V6);
  EXPECT_EQ(crdt_version_from_protocol_flags(std::vector<F>{F::NoV3, F::PreferOvl}), CRDTVersion::V6);
  // The two broken sets die with different messages, so an empty set is told apart from one that
  // merely lacks both flags.
  EXPECT_DEATH(crdt_version_from_protocol_flags(std::vector<F>{F::Ds509Fix}), "at least one of the NoV2 or NoV3");
  EXPECT_DEATH(crdt_version_from_protocol_flags(std::vector<F>{}), "flags.is_empty");
}

using ProtocolFlagsStoreTest = testing::TablesTest;

TEST_F(ProtocolFlagsStoreTest, StoredAndActiveFlags) {
  document_cache::DocumentCache cache;
  {
    auto r = read();
    // Nothing has written the collection yet, and that reads as an empty set, not as an error.
    EXPECT_EQ(ok(stored_protocol_flags(cache, *r)), ProtocolFlagSet{});
    EXPECT_EQ(ok(active_protocol_flags(cache, *r)), (ProtocolFlagSet{F::NoV2, F::NoV3}));
  }
  {
    auto w = write();
    put(*w, kFeatureFlagsCollection, doc("prefer_ovl"));
    put(*w, kFeatureFlagsCollection, doc("ds509_fix"), /*tombstone=*/true);  // presence is what counts
    // A row whose id names no known flag is passed over and does not fail the read.
    put(*w, kFeatureFlagsCollection, doc("no_such_flag"));
    ok(w->commit());
  }
  auto r = read();
  EXPECT_EQ(ok(stored_protocol_flags(cache, *r)), (ProtocolFlagSet{F::PreferOvl, F::Ds509Fix}));
  EXPECT_EQ(ok(active_protocol_flags(cache, *r)), (ProtocolFlagSet{F::NoV2, F::NoV3, F::PreferOvl, F::Ds509Fix}));
}

TEST_F(ProtocolFlagsStoreTest, TargetVersionIsComputedUntilItIsV6) {
  document_cache::DocumentCache cache;
  TargetVersionCache target;
  {
    auto w = write();
    // The key is a real flag's id, but the value is no document, so the read that looks for this
    // flag meets a row it cannot decode.
    put_raw(*w, kFeatureFlagsCollection, id("prefer_ovl").bytes(), store_backend::as_bytes("damaged"));
    ok(w->commit());
  }
  {
    auto r = read();
    auto failed = run(target_crdt_version(target, cache, *r));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), store::error::Error::Kind::DocumentError);
    // Still 0 after the failure, so the next call computes again.
    EXPECT_EQ(target.get(), 0);
  }
  {
    auto w = write();
    // Same document id, hence the same key: this replaces the damaged row.
    put(*w, kFeatureFlagsCollection, doc("prefer_ovl"));
    ok(w->commit());
  }
  {
    auto r = read();
    EXPECT_EQ(ok(target_crdt_version(target, cache, *r)), CRDTVersion::V6);
    EXPECT_EQ(target.get(), 6);
  }
  // From now on nothing is read: a transaction that can no longer read still answers.
  auto finished = read();
  ok(finished->rollback());
  // Shows that the transaction really cannot read, so the success on the next line can only come
  // from the version kept in target.
  EXPECT_FALSE(run(finished->open_table("coll_")).has_value());
  EXPECT_EQ(ok(target_crdt_version(target, cache, *finished)), CRDTVersion::V6);

  // The loop in raise runs only while the held code is smaller; 6 < 5 is false, so nothing is
  // stored.
  target.raise(5);
  EXPECT_EQ(target.get(), 6);  // never lowered
}

}  // namespace
}  // namespace zelto::lume_peer_store::protocol_flags_test
