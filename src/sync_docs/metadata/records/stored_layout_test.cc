// The stored layout of summaries, summary requests, invalidated ids, id subscriptions and scan
// continuities, written through the SQLite backend and read back by Python's sqlite3 and cbor2.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/metadata/records/summaries.h"
#include "test_support/hex.h"
#include "test_support/metadata_rows.h"
#include "test_support/run.h"

namespace zelto::sync_docs::metadata {
namespace {

// Every row: the letter, then each further segment decoded by what the layout says it is, then
// the cbor2-decoded value.
constexpr const char* kDump = R"py(
for parts, v in rows(sys.argv[1], "documents_meta"):
    letter = parts[0].decode()
    if letter == "I":
        shown = [letter, repr(cbor2.loads(parts[1])), str(int.from_bytes(parts[2], "big")), parts[3].decode(), parts[4].hex()]
    elif letter in "sSi":
        shown = [letter, parts[1].decode(), parts[2].hex()]
    else:
        shown = [letter]
    print(" ".join(shown), "=", repr(cbor2.loads(v)))
)py";

TEST(StoredLayout, AnOutsideReaderSeesTheRecordsAsLaidOut) {
  if (!test_support::tool_available("python3")) GTEST_SKIP() << "python3 is not installed";
  backend_sqlite3::testing::Instance inst;
  test_support::TempDir dir("zelto-stored-layout");
  auto run = [&](auto task) { return inst.run(std::move(task)); };
  const auto a = types::DocumentId::from_trusted_str("a");
  const auto b = types::DocumentId::from_trusted_str("b");
  const std::string ha = test_support::hex(a.bytes()), hb = test_support::hex(b.bytes());
  {
    auto backend = run(backend_sqlite3::builder::Builder(dir.path(), inst.registry()).rebuildable().build());
    ASSERT_TRUE(backend.has_value());
    SessionMetadata session(*backend, inst.registry());
    auto txn = std::move(*run(session.write_transaction()));
    crdt::Summary s;
    s.set(crdt::ActorId::from_siteid64_epoch64(1, 0), 5);
    const std::vector<SummariesEntry> summaries{{"cars", a, {std::nullopt, s}}};
    ASSERT_TRUE(run(set_summaries_batch(session, txn, summaries)).has_value());
    const std::vector<DocKey> requests{{"cars", b}};
    ASSERT_TRUE(run(set_summary_requests_batch(session, txn, requests)).has_value());
    const std::vector<InvalidatedId> ids{{"cars", a, Priority{800}}, {"cars", b, Priority{399}}};
    ASSERT_FALSE(*run(add_invalidated_ids_batch(session, txn, ids, 0x0102030405060708)));
    IdSubChanges changes;
    changes[{"cars", a}] = {{0x14, 0}, {0x01, 0}};
    ASSERT_TRUE(run(apply_id_sub_changes_batch(session, txn, changes)).has_value());
    auto c = std::make_shared<ScanContinuity>();
    c->scan_marker.set_diff_mark(Priority{399}, 10);
    c->scan_marker.set_diff_mark(Priority{600}, 7);
    c->local_permission_hash = {1, 2};
    c->scans_performed.push_back(ScanMarkKind::diffs(Priority{600}));
    ASSERT_TRUE(run(set_last_scan_continuity(txn, {7}, c, false)).has_value());
    ASSERT_TRUE(run(txn.commit()).has_value());
  }
  const std::string out =
      test_support::run_python(std::string(test_support::kMetadataRowsPython) + kDump, test_support::shell_quote((dir.path() / "db.sql").string()));
  const std::string seq = std::to_string(0x0102030405060708ull);
  // The system tier sorts first among invalidated ids; inside the marker's diffs it is written last.
  const std::string expected =
      "I 's' " + seq + " cars " + hb + " = None\n" +
      "I {'u': 800} " + seq + " cars " + ha + " = None\n" +
      "S cars " + hb + " = None\n" +
      "i cars " + ha + " = 276\n" +
      "m = [7, {'scan_marker': {'diffs': {FrozenDict({'u': 600}): 7, 's': 10}}, 'local_permission_hash': [1, 2], "
      "'remote_permission_hash': [], 'excluded_collections': None, 'scans_performed': [{'D': {'u': 600}}]}]\n";
  // The summary itself is in its owner's form; only the party key matters here.
  const auto cut = out.rfind("s cars ");
  ASSERT_NE(cut, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, cut), expected);
  const std::string summary_line = "s cars " + ha + " = {'r': ";
  EXPECT_EQ(out.substr(cut, summary_line.size()), summary_line) << out;
  EXPECT_EQ(out.find("'l'", cut), std::string::npos) << out;
}

// Summaries and id-subscription words: each record's collection, id and value bytes (cbor2's
// integer and the encoding's length for a word).
constexpr const char* kBatchDump = R"py(
for parts, v in rows(sys.argv[1], "documents_meta"):
    letter = parts[0].decode()
    if letter == "s":
        print("s", parts[1].decode(), parts[2].hex(), v.hex())
    elif letter == "i":
        print("i", parts[1].decode(), parts[2].hex(), cbor2.loads(v), len(v))
)py";

// A batch's records are written from buffers shared by the batch: each one must keep exactly
// its own bytes, whatever the lengths of its neighbours.
TEST(StoredLayout, EveryRecordOfABatchHoldsItsOwnBytes) {
  if (!test_support::tool_available("python3")) GTEST_SKIP() << "python3 is not installed";
  backend_sqlite3::testing::Instance inst;
  test_support::TempDir dir("zelto-stored-batch");
  auto run = [&](auto task) { return inst.run(std::move(task)); };
  const auto a = types::DocumentId::from_trusted_str("a");
  const auto b = types::DocumentId::from_trusted_str("b-longer-id");
  const auto c = types::DocumentId::from_trusted_str("c");
  const auto d = types::DocumentId::from_trusted_str("d");
  crdt::Summary one;
  one.set(crdt::ActorId::from_siteid64_epoch64(1, 0), 5);
  crdt::Summary two = one;
  two.set(crdt::ActorId::from_siteid64_epoch64(0x0102030405060708, 3), 70000);
  const std::vector<SummariesEntry> summaries{
      {"cars", a, {std::nullopt, one}}, {"cars", b, {two, one}}, {"vans", a, {one, std::nullopt}}, {"cars", c, {two, two}}};
  // Words of one, two and three bytes: 0x04, 0x18 (24) and 0x0400.
  IdSubChanges changes;
  changes[{"cars", a}] = {{0x04, 0}, {}};
  changes[{"cars", b}] = {{0x18, 0}, {}};
  changes[{"cars", c}] = {{}, {0x04, 0}};
  changes[{"vans", d}] = {{0x04, 0}, {0x04, 0}};
  {
    auto backend = run(backend_sqlite3::builder::Builder(dir.path(), inst.registry()).rebuildable().build());
    ASSERT_TRUE(backend.has_value());
    SessionMetadata session(*backend, inst.registry());
    auto txn = std::move(*run(session.write_transaction()));
    ASSERT_TRUE(run(set_summaries_batch(session, txn, summaries)).has_value());
    ASSERT_TRUE(run(apply_id_sub_changes_batch(session, txn, changes)).has_value());
    ASSERT_TRUE(run(txn.commit()).has_value());
  }
  const std::string out =
      test_support::run_python(std::string(test_support::kMetadataRowsPython) + kBatchDump, test_support::shell_quote((dir.path() / "db.sql").string()));
  // Each summary as it is encoded alone; the rows compared whatever their key order.
  std::vector<std::string> expected;
  for (const auto& e : summaries) {
    auto bytes = encode_summaries(e.summaries);
    ASSERT_TRUE(bytes.has_value());
    expected.push_back("s " + e.collection + " " + test_support::hex(e.doc_id.bytes()) + " " + test_support::hex(*bytes));
  }
  auto word = [](std::string_view collection, const types::DocumentId& id, int value, int length) {
    return "i " + std::string(collection) + " " + test_support::hex(id.bytes()) + " " + std::to_string(value) + " " +
           std::to_string(length);
  };
  expected.push_back(word("cars", a, 4, 1));
  expected.push_back(word("cars", b, 24, 2));
  expected.push_back(word("cars", c, 1024, 3));
  expected.push_back(word("vans", d, 1028, 3));
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < out.size();) {
    const auto end = out.find('\n', from);
    lines.push_back(out.substr(from, end - from));
    from = end == std::string::npos ? out.size() : end + 1;
  }
  std::ranges::sort(expected);
  std::ranges::sort(lines);
  EXPECT_EQ(lines, expected) << out;
}

}  // namespace
}  // namespace zelto::sync_docs::metadata
