// Damaged stored rows read back through the C interface: what the point SELECT by _id, a scan and
// a read through an index give for each, the call's error or its rows, and the undecodable-row
// reports logged on the way.
// The rows are damaged with the `sqlite3` tool, each behind a digest `xxhsum` recomputes, so that
// the damage reaches the record's readers rather than stopping at the digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/frame/c_string_test_util.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_strings::take;

Zelto_t* open_instance(const std::filesystem::path& root) {
  const auto cbor = test_support::unhex(test_support::run_python(
      "import cbor2, sys\nsys.stdout.write(cbor2.dumps({'database_id': 'rows', 'connect': {'type': "
      "'lume_peers_only'}, 'persistence_directory': sys.argv[1], 'experimental': {}}).hex())\n",
      test_support::shell_quote((root / "db").string())));
  auto r = zeltoffi_zelto_open_throws({cbor.data(), cbor.size()}, 0, root.c_str());
  if (r.error != nullptr) {
    ADD_FAILURE() << take(zeltoffi_error_description(r.error));
    zeltoffi_error_free(r.error);
  }
  return r.value;
}

void close_instance(Zelto_t* zelto) {
  zelto_shutdown(zelto);
  zelto_free(zelto);
}

// The statement's outcome as the host sees it: its error's code and description, or its rows as
// python3-cbor2 reads each item's CBOR.
std::string outcome(Zelto_t* zelto, const std::string& statement) {
  auto r = zeltoffi_try_exec_statement(zelto, statement.c_str(), {nullptr, 0});
  if (r.error != nullptr) {
    std::string out = "error " + std::to_string(static_cast<int>(zeltoffi_error_code(r.error))) + ": " +
                      take(zeltoffi_error_description(r.error));
    zeltoffi_error_free(r.error);
    return out;
  }
  std::string items;
  const std::size_t rows = zeltoffi_query_result_item_count(r.value);
  for (std::size_t i = 0; i < rows; ++i) {
    FfiQueryResultItem_t* item = zeltoffi_query_result_item_at(r.value, i);
    slice_boxed_uint8_t cbor = zeltoffi_query_result_item_cbor(item);
    items += (i ? " " : "") + test_support::hex({cbor.ptr, cbor.len});
    zelto_c_bytes_free(cbor);
    zeltoffi_query_result_item_free(item);
  }
  zeltoffi_query_result_free(r.value);
  return "rows " + test_support::run_python(
                       "import cbor2, sys\n"
                       "rows = [cbor2.loads(bytes.fromhex(h)) for h in sys.argv[1:]]\n"
                       "sys.stdout.write(repr([sorted(r.items()) for r in rows]))\n",
                       items);
}

std::string sqlite(const std::filesystem::path& file, const std::string& sql) {
  std::string out =
      test_support::run_checked("sqlite3 " + test_support::shell_quote(file.string()) + " " +
                                test_support::shell_quote(sql));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The XXH3-128 digest of the bytes as the container stores it: `xxhsum -H2` prints it most
// significant byte first, the container holds it least significant first.
Bytes stored_digest(const Bytes& bytes) {
  test_support::TempDir dir;
  const auto file = dir.path() / "covered";
  test_support::write_file(file, std::span<const std::uint8_t>(bytes));
  const std::string printed = test_support::run_checked("xxhsum -H2 " + test_support::shell_quote(file.string()));
  Bytes digest = test_support::unhex(printed.substr(0, 32));
  std::ranges::reverse(digest);
  return digest;
}

// Where `pattern` first stands in `in` from `from`; the first byte (and a failure) where it does
// not, so that a case never writes past the row.
std::size_t find(const Bytes& in, std::size_t from, std::initializer_list<std::uint8_t> pattern) {
  auto it = std::search(in.begin() + static_cast<std::ptrdiff_t>(from), in.end(), pattern.begin(), pattern.end());
  if (it == in.end()) {
    ADD_FAILURE() << "a pattern of the stored record is not where the test expects it";
    return 0;
  }
  return static_cast<std::size_t>(it - in.begin());
}

// The stored row of the documents written below, as the writers lay it out: the container's
// envelope (6 bytes), the member, whose record is the map {"a": actor, "v": summary, "r": root
// entry}, then the digest's member (4 bytes of header, 16 of digest), whose digest covers the
// contents up to it and their length.
struct StoredRow {
  static constexpr std::size_t kEnvelope = 6;
  static constexpr std::size_t kDigestMember = 20;
  Bytes bytes;

  // The record's first byte: the map of three members whose first key is "a".
  std::size_t record() const { return find(bytes, 0, {0xa3, 0x61, 0x61, 0x54}); }
  // The root entry's map head, after its key "r".
  std::size_t root_entry() const { return find(bytes, record(), {0x61, 0x72, 0xa2, 0x61, 0x64}) + 2; }
  // The root's embedded value's kind: the key in {"m": {"v": ...}}.
  std::size_t root_kind() const { return find(bytes, root_entry(), {0x61, 0x76, 0xa1, 0x61, 0x6d, 0xa1}) + 4; }
  // The head of the value of the member `key` of the root map, a register entry: its map head,
  // then 43 bytes ("d", [dot], "v", {"r": {"v") up to the value.
  std::size_t member_value(std::initializer_list<std::uint8_t> key) const {
    return find(bytes, root_kind(), key) + key.size() + 43;
  }

  void redigest() {
    const std::size_t end = bytes.size() - kDigestMember;
    Bytes covered(bytes.begin() + kEnvelope, bytes.begin() + static_cast<std::ptrdiff_t>(end));
    const std::uint64_t n = covered.size();
    for (int i = 0; i < 8; ++i) covered.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    const Bytes digest = stored_digest(covered);
    std::ranges::copy(digest, bytes.end() - 16);
  }
};

struct Case {
  const char* damage;
  // Damages the row in place.
  std::function<void(StoredRow& row)> apply;
  // What the point SELECT of the damaged document gives, and the ERROR reports of its call.
  std::string point;
  std::string point_reports;
  // What a scan of its collection (the damaged document and one whole "good") gives.
  std::string scan;
  std::string scan_reports;
  // What a read of the damaged document through an index gives.
  std::string indexed;
  std::string indexed_reports;
};

// What the outcomes below are made of.
const std::string kNoRow = "rows []";
const std::string kGoodRow = "rows [[('_id', 'good'), ('n', 1), ('name', 'whole')]]";
const std::string kBadRow = "rows [[('_id', 'bad'), ('n', 2), ('name', 'damaged')]]";
const std::string kBothRows =
    "rows [[('_id', 'bad'), ('n', 2), ('name', 'damaged')], [('_id', 'good'), ('n', 1), ('name', 'whole')]]";
const std::string kUndecodable = "error 9: <CRDT> deserialization error: Failed to deserialize TLV into requested type";
const std::string kSkippedById =
    "skipping undecodable document during read by ids; document will not appear in results | ";
const std::string kSkippedByScan =
    "skipping undecodable document during collection scan; document will not appear in query or observer results | ";
const std::string kDigestRefused = "hash mismatch detected; refusing to deserialize document | \"TLVChecksumFailure\n";
const std::string kInvalidCbor = "CRDTError(InvalidCbor)";

// The ERROR events of the statement's own call (the instance's background scans report what
// they meet in their own time), each as its message and its error's text up to any detail in
// braces (a digest's bytes, which differ from run to run).
std::vector<std::string> reports_of_the_call(const logging::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) {
    const bool of_the_call = !e.spans.empty() && e.spans.front() == "zeltoffi_try_exec_statement";
    if (e.level != logging::Level::Error || !of_the_call) continue;
    std::string error;
    for (const auto& f : e.fields) {
      if (f.name == "error") error = logging::format_value(f.value);
    }
    out.push_back(e.message + " | " + error.substr(0, error.find(" {")));
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// A damage that sets the byte at `at` to `byte` behind a digest made anew.
std::function<void(StoredRow&)> set_byte(std::size_t (*at)(const StoredRow&), std::uint8_t byte) {
  return [at, byte](StoredRow& row) {
    row.bytes[at(row)] = byte;
    row.redigest();
  };
}

// The rows of "good" and "bad" in a collection of their own for each damage, read back by id, by
// scan and through an index after a reopening. The point read tells a tombstone by the record and
// skips (and reports) a record it cannot read to tell; the scan and the index read leave
// tombstones out by their column, so that the same damage may reach the row's writer there and
// fail the statement. What a damage gives is the same whichever of the record's readers meets it
// first: the index read's row, written while the store holds it, is the scan's, and a record the
// digest refuses is skipped and reported as a read by id skips it.
TEST(DamagedStoredRows, EachReadGivesItsOwnErrorOrSkip) {
  static const Case cases[] = {
      {"the row cut short", [](StoredRow& row) { row.bytes.resize(row.bytes.size() - 5); }, kNoRow,
       kSkippedById + "SerializationError(DeserializationError)", kGoodRow,
       kSkippedByScan + "SerializationError(DeserializationError)", kNoRow,
       kSkippedById + "SerializationError(DeserializationError)"},
      {"a byte of the record changed, the digest left", [](StoredRow& row) { row.bytes[row.record() + 30] ^= 0x01; },
       kNoRow, kDigestRefused + kSkippedById + "SerializationError(TLVChecksumFailure)", kGoodRow,
       kDigestRefused + kSkippedByScan + "SerializationError(TLVChecksumFailure)", kNoRow,
       kDigestRefused + kSkippedById + "SerializationError(TLVChecksumFailure)"},
      {"a record that is an array",
       set_byte([](const StoredRow& r) { return r.record(); }, 0x83),
       kNoRow, kSkippedById + kInvalidCbor, kUndecodable, "", kUndecodable, ""},
      {"a record announcing a member it does not hold",
       set_byte([](const StoredRow& r) { return r.record(); }, 0xa4),
       kNoRow, kSkippedById + kInvalidCbor, kUndecodable, "", kUndecodable, ""},
      {"a text whose length runs past the record",
       set_byte([](const StoredRow& r) { return r.member_value({0x64, 'n', 'a', 'm', 'e'}); }, 0x7a),
       kNoRow, kSkippedById + kInvalidCbor, kUndecodable, "", kUndecodable, ""},
      {"a head of reserved width",
       set_byte([](const StoredRow& r) { return r.member_value({0x61, 'n'}); }, 0x1c),
       kNoRow, kSkippedById + kInvalidCbor, kUndecodable, "", kUndecodable, ""},
      {"a tag before a value",
       set_byte([](const StoredRow& r) { return r.member_value({0x61, 'n'}); }, 0xc0),
       kNoRow, kSkippedById + kInvalidCbor, kUndecodable, "", kUndecodable, ""},
      {"a root entry that is an array",
       set_byte([](const StoredRow& r) { return r.root_entry(); }, 0x82),
       kNoRow, kSkippedById + kInvalidCbor, kUndecodable, "", kUndecodable, ""},
      {"a root that is a register",
       set_byte([](const StoredRow& r) { return r.root_kind(); }, 'r'),
       kUndecodable, "", kUndecodable, "", kUndecodable, ""},
      {"a root of a kind no reader knows",
       set_byte([](const StoredRow& r) { return r.root_kind(); }, 'x'),
       kUndecodable, "", kUndecodable, "", kUndecodable, ""},
      {"a root whose removal is a list of dots",
       set_byte([](const StoredRow& r) { return r.root_entry() + 2; }, 't'),
       kNoRow, kSkippedById + kInvalidCbor, kBothRows, "", kBadRow, ""},
  };
  test_support::TempDir root;
  const auto database = root.path() / "db" / "zelto_store" / "db.sql";
  auto collection = [](std::size_t i) { return "c" + std::to_string(i); };
  auto table = [&](std::size_t i) {
    const std::string name = collection(i);
    return "coll_" + test_support::hex({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  };
  {
    Zelto_t* zelto = open_instance(root.path());
    ASSERT_NE(zelto, nullptr);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      ASSERT_EQ(outcome(zelto, "INSERT INTO " + collection(i) +
                                   " DOCUMENTS ({'_id': 'good', 'n': 1, 'name': 'whole'}), ({'_id': 'bad', 'n': 2, "
                                   "'name': 'damaged'})"),
                "rows []");
      ASSERT_EQ(outcome(zelto, "CREATE INDEX by_n ON " + collection(i) + " (n)"), "rows []");
    }
    close_instance(zelto);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].damage);
    // The damaged document's row is the one holding its name's text.
    const std::string rows = sqlite(database, "SELECT hex(k) || ' ' || hex(v) FROM " + table(i) +
                                                  " WHERE instr(v, CAST('damaged' AS BLOB)) > 0");
    const auto space = rows.find(' ');
    ASSERT_NE(space, std::string::npos) << rows;
    StoredRow row{test_support::unhex(rows.substr(space + 1))};
    {
      // The layout the cases rely on: the digest recomputed over the whole row is the one stored.
      StoredRow whole = row;
      whole.redigest();
      ASSERT_EQ(whole.bytes, row.bytes);
    }
    cases[i].apply(row);
    sqlite(database, "UPDATE " + table(i) + " SET v = X'" + test_support::hex(row.bytes) + "' WHERE k = X'" +
                         rows.substr(0, space) + "'");
  }

  Zelto_t* zelto = open_instance(root.path());
  ASSERT_NE(zelto, nullptr);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.damage);
    {
      auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Error);
      logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
      const std::string got = outcome(zelto, "SELECT * FROM " + collection(i) + " WHERE _id = 'bad'");
      EXPECT_EQ(got, c.point);
      EXPECT_EQ(joined(reports_of_the_call(*sink)), c.point_reports);
    }
    {
      auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Error);
      logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
      const std::string got = outcome(zelto, "SELECT * FROM " + collection(i));
      EXPECT_EQ(got, c.scan);
      EXPECT_EQ(joined(reports_of_the_call(*sink)), c.scan_reports);
    }
    {
      // The index's entry still names the document by the value it was written with.
      auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Error);
      logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
      const std::string got = outcome(zelto, "SELECT * FROM " + collection(i) + " WHERE n = 2");
      EXPECT_EQ(got, c.indexed);
      EXPECT_EQ(joined(reports_of_the_call(*sink)), c.indexed_reports);
    }
  }
  close_instance(zelto);
}

}  // namespace
}  // namespace zelto::ffi
