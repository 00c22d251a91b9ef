/*
 * Checks the scan marker code in four ways: the bounds and next scan starts computed from a set of
 * marks, the stored CBOR forms, the sequence number's overflow, and the joining and counting of
 * invalidation reasons. The expected bytes come from Python's cbor2 rather than from the project's
 * own writer, so an error shared by writer and reader would still show. Small helpers build
 * markers and continuities, which the tests encode, compare with those bytes and decode again.
 * Malformed input is checked by a fragment of the error message. The functions that take a
 * transaction are not exercised here.
 */
#include "sync_docs/metadata/records/scan_markers.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::sync_docs::metadata {
namespace {

using test_support::hex;
using test_support::unhex;

// The system tier has the smallest value, yet the stored diffs map puts it last and writes it as
// 's', not as {'u': 399}.
constexpr Priority kScanSys{399}, k400{400}, k600{600}, k800{800}, k900{900};

// cbor2 encodes each Python literal; one hex line per literal.
std::vector<std::string> cbor2_dumps(const std::vector<std::string>& literals) {
  // FrozenDict is imported because a plain Python dict is unhashable and cannot be a map key,
  // which the {'u': level} keys of the diffs map need.
  std::string script = "import cbor2,sys\nfrom cbor2.types import FrozenDict\nfor v in [";
  for (const auto& l : literals) script += l + ",\n";
  // The doubled backslash leaves the newline escape for Python to interpret; a real line break
  // there would split the quoted string and break the script.
  script += "]:\n    sys.stdout.write(cbor2.dumps(v).hex() + '\\n')\n";
  std::istringstream out(test_support::run_python(script));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

// A tier left out of `diffs` keeps no mark at all, which differs from a mark of 0.
ScanMarker marker(std::vector<std::pair<Priority, std::uint64_t>> diffs, std::optional<std::uint64_t> summaries) {
  ScanMarker m;
  for (auto [p, c] : diffs) m.set_diff_mark(p, c);
  m.set_summaries_mark(summaries);
  return m;
}

TEST(ScanMarker, CommitIdBounds) {
  struct Case {
    const char* name;
    ScanMarker m;
    std::optional<std::uint64_t> max, min_diff, min;
    std::uint64_t expected;
  };
  // One missing tier is enough to lose both minimums: without a mark for 900, the "four tiers"
  // case has no min_diff and no min despite summaries at 8, while the maximum stays 30. With all
  // five tiers the smallest diff mark is 7; summaries at 8 leave min at 7, and summaries at 2
  // lower it to 2.
  const std::vector<Case> cases{
      {"all tiers and summaries", marker({{kScanSys, 10}, {k400, 12}, {k600, 7}, {k800, 30}, {k900, 9}}, 8), 30, 7, 7, 30},
      {"four tiers", marker({{kScanSys, 10}, {k400, 12}, {k600, 7}, {k800, 30}}, 8), 30, {}, {}, 30},
      {"nothing", marker({}, {}), {}, {}, {}, 0},
      {"summaries only", marker({}, 4), 4, {}, {}, 4},
      {"all tiers, no summaries", marker({{kScanSys, 1}, {k400, 2}, {k600, 3}, {k800, 4}, {k900, 5}}, {}), 5, 1, {}, 5},
      {"summaries below every diff", marker({{kScanSys, 10}, {k400, 12}, {k600, 7}, {k800, 30}, {k900, 9}}, 2), 30, 7, 2, 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m.max_commit_id(), c.max) << c.name;
    EXPECT_EQ(c.m.min_diff_mark(), c.min_diff) << c.name;
    EXPECT_EQ(c.m.min_commit_id(), c.min) << c.name;
    EXPECT_EQ(c.m.min_expected_commit_id(), c.expected) << c.name;
  }
}

TEST(ScanMarker, NextDiffScanStartAndClearing) {
  EXPECT_EQ(marker({{k600, 7}}, {}).get_range_for_next_diff_scan(k600, false), 8u);
  // With summaries the scan starts after the smaller mark: min(7, 5) + 1 = 6 here, min(3, 5) + 1 =
  // 4 in the next check.
  EXPECT_EQ(marker({{k600, 7}}, 5).get_range_for_next_diff_scan(k600, true), 6u);
  EXPECT_EQ(marker({{k600, 3}}, 5).get_range_for_next_diff_scan(k600, true), 4u);
  // A needed mark that is absent gives no start, even though the tier's own mark is there; nor
  // does the mark of tier 400 stand in for 600 below.
  EXPECT_EQ(marker({{k600, 7}}, {}).get_range_for_next_diff_scan(k600, true), std::nullopt);
  EXPECT_EQ(marker({{k400, 7}}, 5).get_range_for_next_diff_scan(k600, false), std::nullopt);

  auto m = marker({{kScanSys, 1}, {k600, 2}}, 3);
  m.clear_mark(ScanMarkKind::summaries());
  EXPECT_EQ(m, marker({{kScanSys, 1}, {k600, 2}}, {}));
  m.clear_mark(ScanMarkKind::diffs(kScanSys));
  EXPECT_EQ(m, marker({{k600, 2}}, {}));
  EXPECT_FALSE(m.is_empty());
  m.clear_mark(ScanMarkKind::diffs(k600));
  EXPECT_TRUE(m.is_empty());
}

ScanContinuity continuity(ScanMarker m, std::optional<std::vector<std::string>> excluded,
                          std::vector<ScanMarkKind> scans) {
  ScanContinuity c;
  c.scan_marker = std::move(m);
  // 255 takes two bytes in CBOR and 1 takes one, so both integer widths pass through the hash
  // array.
  c.local_permission_hash = {1, 255};
  c.remote_permission_hash = {};
  c.excluded_collections = std::move(excluded);
  c.scans_performed.assign(scans.begin(), scans.end());
  return c;
}

Bytes encode(const ScanContinuity& c) {
  cbor::Writer w;
  write_scan_continuity(w, c);
  return w.take();
}

// The caller reads the first item and hands it to the reader function as `head`. finish() is
// checked only after a successful read, since an error can stop in the middle of the input.
std::expected<ScanContinuity, cbor::Error> decode(const Bytes& b) {
  cbor::Reader r(b);
  auto head = r.next();
  if (!head) return std::unexpected(head.error());
  auto c = read_scan_continuity(r, *head);
  if (c) { EXPECT_TRUE(r.finish().has_value()); }
  return c;
}

// The writer's bytes are what cbor2 makes of the same structure with its keys in the stored order.
TEST(ScanContinuity, StoredFormMatchesAnOutsideEncoder) {
  const std::string hashes = "'local_permission_hash': [1, 255], 'remote_permission_hash': []";
  struct Case {
    ScanContinuity c;
    std::string literal;
  };
  // These pin what is left out and what is not: empty diffs and absent summaries give {}, but a
  // summaries mark of 0 is written. No exclusions (None) and an empty list stay distinct, and
  // scans_performed disappears when empty. The key order in each literal matters, because the
  // bytes are compared exactly.
  const std::vector<Case> cases{
      {continuity(marker({}, {}), {}, {}), "{'scan_marker': {}, " + hashes + ", 'excluded_collections': None}"},
      {continuity(marker({{kScanSys, 10}, {k400, 12}, {k900, 9}}, 8), std::vector<std::string>{"a", "b"},
                  {ScanMarkKind::summaries(), ScanMarkKind::diffs(kScanSys), ScanMarkKind::diffs(k800)}),
       "{'scan_marker': {'diffs': {"
       // user levels ascending, the system tier last
       "FrozenDict({'u': 400}): 12, FrozenDict({'u': 900}): 9, 's': 10}, 'summaries': 8}, " +
           hashes +
           ", 'excluded_collections': ['a', 'b'], 'scans_performed': ['S', {'D': 's'}, {'D': {'u': 800}}]}"},
      {continuity(marker({}, 0), std::vector<std::string>{}, {}),
       "{'scan_marker': {'summaries': 0}, " + hashes + ", 'excluded_collections': []}"},
  };
  std::vector<std::string> literals;
  for (const auto& c : cases) literals.push_back(c.literal);
  const auto expected = cbor2_dumps(literals);
  // The loop indexes `expected` by case, so a script that failed or printed fewer lines has to
  // stop the test here.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(hex(encode(cases[i].c)), expected[i]) << cases[i].literal;
    auto back = decode(encode(cases[i].c));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, cases[i].c) << back->debug();
  }
}

TEST(ScanContinuity, ReaderTakesAnyOrderAndRefusesMalformedRecords) {
  struct Case {
    std::string literal;
    std::optional<std::string> error;  // none: decodes
  };
  // Unknown keys are skipped at both levels, and excluded_collections and scans_performed may be
  // missing, but the marker and both hashes may not. A hash must be an array of integers up to
  // 255: 256 and a byte string are both refused.
  const std::vector<Case> cases{
      {"{'remote_permission_hash': [], 'x': [1, {}], 'scan_marker': {'summaries': 3, 'y': 1}, "
       "'local_permission_hash': [7]}",
       {}},
      {"{'scan_marker': {'diffs': {FrozenDict({'u': 500}): 4}}, 'local_permission_hash': [], "
       "'remote_permission_hash': [], 'scans_performed': [{'S': None}, {'D': {'u': 123}}]}",
       {}},
      {"{'scan_marker': {}, 'local_permission_hash': []}", "missing field `remote_permission_hash`"},
      {"{'local_permission_hash': [], 'remote_permission_hash': []}", "missing field `scan_marker`"},
      {"{'scan_marker': {}, 'scan_marker': {}}", "duplicate field `scan_marker`"},
      {"[{}, [], []]", "invalid type: sequence, expected struct ScanContinuity"},
      {"{'scan_marker': {}, 'local_permission_hash': [256], 'remote_permission_hash': []}", "u8"},
      {"{'scan_marker': {}, 'local_permission_hash': b'ab', 'remote_permission_hash': []}", "a sequence"},
      {"{'scan_marker': {'diffs': {'x': 1}}, 'local_permission_hash': [], 'remote_permission_hash': []}",
       "unknown variant `x`"},
      {"{'scan_marker': {}, 'local_permission_hash': [], 'remote_permission_hash': [], 'scans_performed': ['D']}",
       "unknown variant `D`"},
  };
  std::vector<std::string> literals;
  for (const auto& c : cases) literals.push_back(c.literal);
  // cbor2 refuses a dict literal with a repeated key, so that case is patched into raw bytes.
  auto encoded = cbor2_dumps(literals);
  ASSERT_EQ(encoded.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto bytes = unhex(encoded[i]);
    // Matched by the literal's text, so a change in the table must be made here too. The bytes are
    // a map of two entries (a2), each an 11-byte text key (6b) with an empty map (a0) as its
    // value.
    if (cases[i].literal == "{'scan_marker': {}, 'scan_marker': {}}") {
      bytes = unhex("a2 6b 7363616e5f6d61726b6572 a0 6b 7363616e5f6d61726b6572 a0");
    }
    auto c = decode(bytes);
    if (!cases[i].error) {
      EXPECT_TRUE(c.has_value()) << cases[i].literal << ": " << c.error().message;
      continue;
    }
    ASSERT_FALSE(c.has_value()) << cases[i].literal;
    EXPECT_NE(c.error().message.find(*cases[i].error), std::string::npos) << c.error().message;
  }
  // Index 1 is the second case of the table, with levels 500 and 123; inserting a case before it
  // would break these checks.
  auto odd = decode(unhex(encoded[1]));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->scan_marker.diff_mark(k600), 4u) << "a level outside the tiers reads as 600";
  ASSERT_EQ(odd->scans_performed.size(), 2u);
  EXPECT_EQ(odd->scans_performed[1], ScanMarkKind::diffs(k600));
}

TEST(ScanContinuity, RecordKeepsTheNumberOfAnInvalidatedContinuity) {
  auto c = std::make_shared<const ScanContinuity>(continuity(marker({{k600, 5}}, {}), {}, {ScanMarkKind::diffs(k600)}));
  // Records compare by the continuity's content, not its pointer, so the decoded copy can equal
  // the original. The largest number also shows that all 64 bits survive.
  for (const auto& record : {ScanContinuityRecord{{7}, c}, ScanContinuityRecord{{UINT64_MAX}, nullptr}}) {
    auto bytes = encode_scan_continuity_record(record);
    auto back = decode_scan_continuity_record(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, record);
  }
  // 82 is an array of two, 07 the number and f6 null.
  EXPECT_EQ(hex(encode_scan_continuity_record({{7}, nullptr})), "8207f6");
  // In turn: an array of one, an array of three, null in place of the number, and a map instead of
  // an array.
  for (const char* bad : {"8107", "830700f6", "82f6f6", "a0"}) {
    EXPECT_FALSE(decode_scan_continuity_record(unhex(bad)).has_value()) << bad;
  }
}

TEST(ScanSeqNumber, AdvancesUntilTheLargestNumber) {
  // The largest number can still be reached; only the step beyond it fails.
  EXPECT_EQ(ScanSeqNumber{UINT64_MAX - 1}.try_next(), ScanSeqNumber{UINT64_MAX});
  auto overflow = ScanSeqNumber{UINT64_MAX}.try_next();
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "The scan sequence number monotonic counter has overflowed");
  EXPECT_EQ(ScanSeqNumber{41}.to_string(), "41");
}

TEST(ScanContinuityInvalidationReason, JoinAndMetricLabels) {
  using B = ScanContinuityInvalidationBit;
  auto nacked = ScanContinuityInvalidationReason::single(B::Nacked);
  // Joining ORs the bits, so the same reason twice is still one.
  EXPECT_TRUE(nacked.join(nacked).is_single());
  EXPECT_EQ(nacked.join(nacked), nacked);
  auto both = nacked.join(ScanContinuityInvalidationReason::single(B::PermissionsChange));
  EXPECT_FALSE(both.is_single());
  // Nacked is bit 7 (0x80) and PermissionsChange bit 4 (0x10).
  EXPECT_EQ(both.bits(), 0x90);

  backend_sqlite3::testing::MetricsCapture capture;
  record_sending_scan_continuity_invalidation(both);
  record_sending_scan_continuity_invalidation(both);
  metrics::Key key(metrics::kStatic, "zelto.replication.sending_scan_continuity_invalidations");
  std::vector<std::pair<std::string, std::string>> labels;
  for (std::size_t i = 0; i < 8; ++i) {
    const auto name = std::string(invalidation_reason_labels()[i]);
    // Reasons that did not apply must be present as "false", so the lookup uses all eight labels.
    // Both calls carry the same set and add up to 2 in one counter.
    labels.emplace_back(name, name == "reason_nacked" || name == "reason_permissions_change" ? "true" : "false");
  }
  EXPECT_EQ(capture.counter(key, labels), 2u);
  // The first and last labels tie the table to bits 0 and 7.
  EXPECT_EQ(invalidation_reason_labels()[0], "reason_local_epoch_change");
  EXPECT_EQ(invalidation_reason_labels()[7], "reason_nacked");
}

}  // namespace
}  // namespace zelto::sync_docs::metadata
