/*
 * Pins down version numbers, names, record formats and the flag rules, mostly through tables of
 * cases that one loop runs against the real functions. Several tables double as a record of the
 * rules: a new version or flag needs a row as well as a change in the code. Order matters in the
 * flag tests, because sets compare in insertion order and the first failing flag is the one
 * reported.
 */
#include "sync_docs/protocol/version.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zelto::sync_docs::protocol {
namespace {

using F = ProtocolFlag;
using V = ProtocolVersion;

// Every protocol number maps to one record format; the boundaries are where peers of neighbouring
// versions stop reading each other's update files.
TEST(ProtocolVersion, NumbersNamesAndRecordFormats) {
  struct Case {
    std::uint32_t n;
    std::string_view record;
    bool has_blob_version;
  };
  // Holds one row for each number from 13 to 27. Rows on both sides of a change fix the boundary:
  // 15 and 16 for V8 to V9, and 18 and 19 for the first blob message version.
  const Case cases[] = {
      {13, "V8", false},  {14, "V8", false},  {15, "V8", false},  {16, "V9", false},  {17, "V9", false},
      {18, "V10", false}, {19, "V10", true},  {20, "V11", true},  {21, "V12", true},  {22, "V13", true},
      {23, "V14", true},  {24, "V14", true},  {25, "V14", true},  {26, "V14", true},  {27, "V14", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    auto v = protocol_version_from_number(c.n);
    // ASSERT leaves the test here, so the dereferences below never touch an empty result.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(number(*v), c.n);
    // Building the expected name from the number catches a name table that is shifted or out of
    // order.
    EXPECT_EQ(to_string(*v), "V" + std::to_string(c.n));
    EXPECT_EQ(to_string(doc_sync_record_version(*v)), c.record);
    auto blob = blob_message_version(*v);
    EXPECT_EQ(blob.has_value(), c.has_blob_version);
    if (blob) {
      EXPECT_EQ(*blob, c.n);
    } else {
      EXPECT_EQ(blob.error().message(), "Unsupported protocol");
    }
  }
  // The record enumeration is held as 0..6.
  EXPECT_EQ(static_cast<int>(DocSyncRecordVersion::V8), 0);
  EXPECT_EQ(static_cast<int>(DocSyncRecordVersion::V14), 6);
  // This build negotiates every version: each record format is written and read.
  EXPECT_EQ(kOldestNegotiableVersion, kOldestProtocolVersion);
}

TEST(ProtocolVersion, NumbersOutsideTheRangeAreRefusedWithTheNumber) {
  // 12 and 28 lie just outside the range. The two large values check that the number is not cut to
  // 32 bits, neither in the comparison nor in the error handed back.
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{12}, std::uint64_t{28}, std::uint64_t{1} << 32,
                          ~std::uint64_t{0}}) {
    auto v = protocol_version_from_number(n);
    ASSERT_FALSE(v.has_value()) << n;
    EXPECT_EQ(v.error(), n);
  }
}

TEST(ProtocolVersion, MaxMutuallyCompatibleVersion) {
  struct Case {
    V ls, le, rs, re;
    std::optional<V> expected;
  };
  // The second and third rows hold disjoint ranges with local and remote swapped, so a check that
  // looks at one side only would fail one of them.
  const Case cases[] = {
      {V::V13, V::V27, V::V20, V::V22, V::V22},
      {V::V13, V::V15, V::V16, V::V27, std::nullopt},
      {V::V16, V::V27, V::V13, V::V15, std::nullopt},
      {V::V23, V::V27, V::V13, V::V23, V::V23},  // ranges touching at one version
      {V::V23, V::V27, V::V23, V::V27, V::V27},
      {V::V23, V::V27, V::V13, V::V22, std::nullopt},  // an old peer cannot reach this build
  };
  for (const Case& c : cases) {
    // The braces set only start and end; exhausted keeps its default of false.
    EXPECT_EQ(max_mutually_compatible_version({c.ls, c.le}, {c.rs, c.re}), c.expected)
        << to_string(c.ls) << ".." << to_string(c.le) << " vs " << to_string(c.rs) << ".." << to_string(c.re);
  }
}

TEST(ProtocolFlag, NamesCodesAndDebugForms) {
  struct Case {
    F flag;
    std::uint8_t code;
    std::string_view name;
    std::string_view debug;
  };
  const Case cases[] = {
      {F::NoV2, 2, "no_v2", "NoV2"},
      {F::NoV3, 3, "no_v3", "NoV3"},
      {F::PreferOvl, 4, "prefer_ovl", "PreferOvl"},
      {F::Ds509Fix, 5, "ds509_fix", "Ds509Fix"},
      {F::AcceptsArkvDiffs, 6, "accepts_arkv_diffs", "AcceptsArkvDiffs"},
      {F::SupportsPropagationTrace, 7, "supports_propagation_trace", "SupportsPropagationTrace"},
  };
  // Each row goes both ways, from flag to code and name and back, so the two directions cannot
  // drift apart unnoticed.
  for (const Case& c : cases) {
    EXPECT_EQ(code(c.flag), c.code);
    EXPECT_EQ(name(c.flag), c.name);
    EXPECT_EQ(debug_name(c.flag), c.debug);
    EXPECT_EQ(protocol_flag_from_name(c.name), c.flag);
    EXPECT_EQ(protocol_flag_from_code(c.code), c.flag);
  }
  // 0 and 1 lie below the known codes and 8 just above. 258 is 256 + 2, so narrowing it to one
  // byte first would wrongly give NoV2.
  for (std::uint64_t unknown : {0u, 1u, 8u, 255u, 258u}) EXPECT_EQ(protocol_flag_from_code(unknown), std::nullopt);
  // Lookup accepts the stored form only and matches it exactly: the debug spelling and a trailing
  // space are both refused.
  for (std::string_view unknown : {"", "NoV2", "no_v4", "no_v2 "}) {
    EXPECT_EQ(protocol_flag_from_name(unknown), std::nullopt);
  }
}

TEST(ProtocolFlags, InsertKeepsOrderAndRefusesDuplicates) {
  // The second Ds509Fix is dropped and the first keeps its place, which shows that the constructor
  // follows the same rule as insert.
  ProtocolFlags f{F::Ds509Fix, F::NoV2, F::Ds509Fix};
  EXPECT_EQ(f.debug(), "[Ds509Fix, NoV2]");
  EXPECT_FALSE(f.insert(F::NoV2));
  EXPECT_TRUE(f.insert(F::NoV3));
  EXPECT_EQ(f.names(), "[ds509_fix, no_v2, no_v3]");
  // Codes come out in insertion order, not sorted by value.
  EXPECT_EQ(f.codes(), (RawProtocolFlags{5, 2, 3}));
  // Codes this build does not know are kept out of the typed set, the known ones stay in order.
  EXPECT_EQ(ProtocolFlags::from_raw(RawProtocolFlags{9, 3, 0, 2, 3, 200}), (ProtocolFlags{F::NoV3, F::NoV2}));
  std::ostringstream os;
  os << ProtocolFlags{};
  EXPECT_EQ(os.str(), "[]");
}

TEST(ProtocolFlags, SatisfiesAndMinSupported) {
  // The v2 and v3 sets show that the rule runs one way: NoV3 stands in for NoV2, but NoV2 does not
  // stand in for NoV3.
  const ProtocolFlags v2{F::NoV2}, v3{F::NoV3}, other{F::PreferOvl, F::Ds509Fix};
  EXPECT_TRUE(v2.satisfies(F::NoV2));
  EXPECT_FALSE(v2.satisfies(F::NoV3));
  EXPECT_TRUE(v3.satisfies(F::NoV2));
  EXPECT_TRUE(v3.satisfies(F::NoV3));
  EXPECT_FALSE(other.satisfies(F::NoV2));
  EXPECT_TRUE(other.satisfies(F::PreferOvl));
  EXPECT_FALSE(other.satisfies(F::AcceptsArkvDiffs));
  // NoV2 alone sets no minimum version; only NoV3 does.
  EXPECT_EQ(v2.min_supported(), std::nullopt);
  EXPECT_EQ(v3.min_supported(), V::V13);
  EXPECT_EQ(ProtocolFlags{}.min_supported(), std::nullopt);
}

// The must-match rule gives one verdict and one reported flag for both checks.
TEST(ProtocolFlags, MustMatchRule) {
  struct Case {
    ProtocolFlags local, remote;
    std::optional<F> mismatch;
  };
  // An empty mismatch means the sets are compatible. In the last row both of the first walk's
  // checks would pass for NoV2, and the remote NoV3 is what fails, so the walk over the remote set
  // has to go past its first flag.
  const Case cases[] = {
      {{}, {}, std::nullopt},
      {{F::NoV3}, {F::NoV2}, F::NoV3},
      {{F::NoV2}, {F::NoV3}, F::NoV3},  // local no_v2 is satisfied, the remote no_v3 is not
      {{F::NoV2}, {}, F::NoV2},
      {{}, {F::Ds509Fix, F::NoV3}, F::NoV3},
      {{F::Ds509Fix, F::PreferOvl}, {}, std::nullopt},
      {{F::Ds509Fix, F::NoV2, F::NoV3}, {F::NoV3, F::AcceptsArkvDiffs}, std::nullopt},
      {{F::PreferOvl, F::NoV3, F::NoV2}, {F::NoV2}, F::NoV3},  // the first failing local flag in local order
      {{F::NoV2}, {F::NoV2, F::NoV3, F::SupportsPropagationTrace}, F::NoV3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local.debug() + " vs " + c.remote.debug());
    auto verified = c.local.verify_compatibility_with(c.remote);
    auto combined = CombinedFlags::try_combine(c.local, c.remote);
    // Stands outside the branch below because it must succeed for mismatching rows too.
    EXPECT_TRUE(c.local.verify_compatibility_allowing_infection(c.remote).has_value());
    if (!c.mismatch) {
      EXPECT_TRUE(verified.has_value());
      ASSERT_TRUE(combined.has_value());
      // Success returns each side as it was given, with no merging or reordering, even where the
      // two sets differ in other flags.
      EXPECT_EQ(combined->local, c.local);
      EXPECT_EQ(combined->remote, c.remote);
    } else {
      ASSERT_FALSE(verified.has_value());
      ASSERT_FALSE(combined.has_value());
      EXPECT_EQ(verified.error().flag, *c.mismatch);
      // try_combine must pass on the very flag that the direct check reports.
      EXPECT_EQ(combined.error(), verified.error());
      EXPECT_EQ(combined.error().message(), "Flag mismatch detected for: " + std::string(name(*c.mismatch)));
    }
  }
}

TEST(ProtocolFlags, Infection) {
  // PreferOvl is in the v3 set to show that a flag outside the document format is never passed on,
  // even to a peer with no flags.
  const ProtocolFlags v3{F::NoV3, F::PreferOvl}, v2{F::NoV2}, none{};
  EXPECT_TRUE(v3.can_infect(v2, F::NoV3));
  EXPECT_FALSE(v3.can_infect(v2, F::NoV2));  // no_v3 already satisfies the remote's no_v2
  EXPECT_FALSE(v3.can_infect(none, F::PreferOvl));
  // The remote NoV3 already satisfies NoV2, so there is nothing to pass on.
  EXPECT_FALSE(v2.can_infect(v3, F::NoV2));
  // A set cannot pass on a flag that it does not satisfy itself.
  EXPECT_FALSE(none.can_infect(v2, F::NoV2));
  EXPECT_EQ(v3.get_infectable_to(v2), (ProtocolFlags{F::NoV3}));
  EXPECT_EQ(v3.get_infectable_to(none), (ProtocolFlags{F::NoV3}));
  // Both flags are listed, as each is weighed against the remote set alone.
  EXPECT_EQ(ProtocolFlags({F::NoV2, F::NoV3}).get_infectable_to(none), (ProtocolFlags{F::NoV2, F::NoV3}));
  EXPECT_EQ(v2.get_infectable_to(v3), ProtocolFlags{});
}

TEST(ProtocolFlags, ImplicitLocalFlags) {
  struct Case {
    ProtocolFlags start;
    bool arkv, replication_ovl, network_ovl;
    ProtocolFlags expected;
    bool network_read;
  };
  // Expected sets also fix the order of appending: Ds509Fix, AcceptsArkvDiffs, PreferOvl. The
  // third row separates reading from enabling: network_ovl is consulted, found off, and no
  // PreferOvl is added.
  const Case cases[] = {
      {{F::NoV2, F::NoV3}, true, false, false, {F::NoV2, F::NoV3, F::Ds509Fix, F::AcceptsArkvDiffs}, false},
      {{F::NoV2, F::NoV3}, false, true, true, {F::NoV2, F::NoV3, F::Ds509Fix, F::PreferOvl}, true},
      {{F::NoV2}, false, true, false, {F::NoV2, F::Ds509Fix}, true},
      {{}, true, true, true, {F::Ds509Fix, F::AcceptsArkvDiffs, F::PreferOvl}, true},
      // Present flags are not appended again, nor moved.
      {{F::PreferOvl, F::Ds509Fix, F::NoV3},
       true,
       true,
       true,
       {F::PreferOvl, F::Ds509Fix, F::NoV3, F::AcceptsArkvDiffs},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start.debug());
    ProtocolFlags f = c.start;
    bool network_read = false;
    // Calls the overload that takes values, so no parameter store is needed. The lambda notes
    // whether it ran, which shows that the network setting is left unread while replication_ovl is
    // off.
    f.insert_implicit_local_flags(c.arkv, c.replication_ovl, [&] {
      network_read = true;
      return c.network_ovl;
    });
    EXPECT_EQ(f, c.expected);
    EXPECT_EQ(network_read, c.network_read);
  }
}

}  // namespace
}  // namespace zelto::sync_docs::protocol
