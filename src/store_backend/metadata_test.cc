/*
 * Exercises how paths become sortable keys and how typed values are stored, scanned and deleted
 * under them. The first tests work on keys alone and use the sqlite3 command as an independent
 * judge of their order. The others share a fixture that opens one write transaction on an
 * in-memory backend; writes and reads go through that same transaction, and no test commits it.
 * Asynchronous calls are driven to completion on the test's thread, and folder streams are
 * flattened into texts, so one comparison covers order, relative paths, values and the final
 * error.
 */
#include "store_backend/metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "backend_in_memory/backend.h"
#include "runtime/test_util.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::store_backend {
namespace {

using runtime::Task;

struct Peer {
  std::string name;
  std::uint64_t seen = 0;
  friend bool operator==(const Peer&, const Peer&) = default;
};
// The std::type_identity argument carries only the type, so this overload can be chosen without
// having a Peer value.
constexpr auto cbor_record(std::type_identity<Peer>) {
  using cbor::field;
  return cbor::record("Peer", field("name", &Peer::name), field("seen", &Peer::seen));
}

Bytes B(std::string_view s) { return to_bytes(s); }
// A std::string_view made from a literal stops at the first NUL, so tests spell components that
// hold 0x00 as Bytes{...} instead of going through here.
OwnedPath P(std::initializer_list<std::string_view> parts) {
  OwnedPath p;
  for (auto s : parts) p.push_back(B(s));
  return p;
}
using test_support::hex;
// A zero byte is printed as a visible \0, so {0x78, 0x00} gives (x\0) and stays distinct from (x).
// The empty path and a path of one empty component both print as ().
std::string path_text(const OwnedPath& p) {
  std::string out = "(";
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i) out += ",";
    for (auto c : p[i]) out += c ? std::string(1, static_cast<char>(c)) : std::string("\\0");
  }
  return out + ")";
}

TEST(MetadataPathTest, KeysOfPaths) {
  struct Case {
    OwnedPath path;
    const char* key_hex;
  };
  // A component is written as 0x02, its bytes, then 0x00; a 0x00 inside it becomes 0x00 0xff. So
  // {0x61, 0x00} gives 02 61 00 ff 00, an empty component gives 02 00, and the empty path gives an
  // empty key.
  const Case cases[] = {
      {{}, ""},
      {P({"a"}), "026100"},
      {P({"a", "b"}), "026100026200"},
      {{Bytes{0x00, 0x01}}, "0200ff0100"},
      {{Bytes{0x61, 0x00}}, "026100ff00"},
      {{Bytes{}}, "0200"},
  };
  for (const auto& c : cases) {
    auto key = join_path(c.path);
    EXPECT_EQ(hex(key), c.key_hex) << path_text(c.path);
    EXPECT_EQ(parse_path(key), c.path) << path_text(c.path);
  }
  // In turn: a wrong leading byte, a missing terminator, and a complete component followed by a
  // byte that neither continues an escape (0xff) nor starts a component (0x02).
  for (auto bad : {Bytes{0x03, 0x61, 0x00}, Bytes{0x02, 0x61}, Bytes{0x02, 0x61, 0x00, 0x01}}) {
    EXPECT_FALSE(parse_path(bad).has_value()) << hex(bad);
  }
}

// SQLite's ORDER BY of BLOBs sorts the keys; the paths must come out in component order.
TEST(MetadataPathTest, KeyOrderIsPathOrderBySqlite) {
  // Close neighbours, where a naive encoding would sort wrongly. The path (x, "") is 02 78 00 02
  // 00 and the single component x\0 is 02 78 00 ff 00, so the child sorts before the longer name
  // because 0x02 is below 0xff.
  std::vector<OwnedPath> paths = {P({"a"}), P({"a", "b"}), {Bytes{0x61, 0x00}}, P({"xy"}), P({"x"}), {Bytes{}},
                                  P({"x", ""}), {Bytes{0x78, 0x00}}, {Bytes{0x78, 0xff}}, P({"x", "a", "b"})};
  std::mt19937 rng(7);
  // Both bounds are inclusive: byte covers the four alphabet indexes, a length of 0 yields empty
  // components, and at least one part means the empty path is not generated.
  std::uniform_int_distribution<int> len(0, 3), byte(0, 3), parts(1, 3);
  // The escape's own bytes 0x00 and 0xff, a byte below the 0x02 marker, and an ordinary letter. So
  // few symbols make shared prefixes frequent.
  const std::uint8_t alphabet[] = {0x00, 0x01, 0x61, 0xff};
  for (int i = 0; i < 150; ++i) {
    OwnedPath p(static_cast<std::size_t>(parts(rng)));
    for (auto& c : p) {
      c.resize(static_cast<std::size_t>(len(rng)));
      for (auto& b : c) b = alphabet[byte(rng)];
    }
    paths.push_back(std::move(p));
  }
  // std::unique removes only adjacent equals, so the sort has to come first.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  // Component by component, each compared bytewise, a prefix first: std::vector's order.
  const auto expected = paths;
  // Shuffled after the sorted copy is taken, so the insertion order cannot supply the expected
  // order by itself.
  std::shuffle(paths.begin(), paths.end(), rng);

  test_support::TempDir dir("zelto-metadata");
  const std::string sql_path = dir.file("order.sql").string();
  {
    // The enclosing block closes the file, and so flushes it, before sqlite3 reads it.
    std::ofstream sql(sql_path);
    sql << "CREATE TABLE t(k BLOB);\n";
    for (const auto& p : paths) sql << "INSERT INTO t VALUES (x'" << hex(join_path(p)) << "');\n";
    sql << "SELECT hex(k) FROM t ORDER BY k;\n";
  }
  auto ran = test_support::run("sqlite3 :memory: < " + sql_path);
  ASSERT_TRUE(ran.has_value());
  std::vector<std::string> sqlite_order;
  std::istringstream lines(*ran);
  for (std::string s; std::getline(lines, s);) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // SQLite's hex() prints upper case while the expected texts are lower case. The unsigned char
    // parameter matters because std::tolower is undefined for negative values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    sqlite_order.push_back(s);
  }
  std::vector<std::string> want;
  for (const auto& p : expected) want.push_back(hex(join_path(p)));
  EXPECT_EQ(sqlite_order, want);
}

class MetadataTest : public ::testing::Test {
 protected:
  // md_ is an optional because the table can be opened only once the transaction exists.
  void SetUp() override {
    txn_ = ok(backend_->write_transaction_no_timeout());
    md_.emplace(ok(txn_->open_metadata_table()));
  }

  template <class T>
  T run(Task<T> t) {
    return rt_.handle().block_on(std::move(t));
  }
  template <class T, class E>
  T ok(Task<std::expected<T, E>> t) {
    // The failure is recorded and then thrown: gtest's fatal assertions need a function returning
    // void, and there is no T to return here. The exception ends the test body.
    auto r = run(std::move(t));
    if (!r) {
      ADD_FAILURE() << r.error().debug();
      throw std::runtime_error("failed");
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  // The counterpart of ok(): an unexpected success throws, so a test cannot go on with an error
  // that does not exist.
  template <class T>
  MetadataError err(Task<MetadataResult<T>> t) {
    auto r = run(std::move(t));
    if (r) throw std::runtime_error("succeeded");
    return r.error();
  }
  // Folder items as "(path)=value" texts, "error:<Kind>" for an error item.
  template <class T, class F>
  std::vector<std::string> drain(FolderStream<T> s, F show) {
    std::vector<std::string> out;
    // The outer optional ends the loop and the inner expected marks an error item. Reading goes on
    // after an error, so an expected list ending in an error also proves that nothing follows it.
    while (auto item = run(s.next())) {
      if (!*item) {
        out.push_back(std::string("error:") + (item->error().kind() == MetadataError::Kind::Deserialization
                                                   ? "Deserialization"
                                                   : item->error().debug()));
        continue;
      }
      out.push_back(path_text((*item)->path) + "=" + show((*item)->value));
    }
    return out;
  }
  std::vector<std::string> texts(FolderStream<std::string> s) {
    return drain(std::move(s), [](const std::string& v) { return v; });
  }
  std::vector<std::string> texts_u64(FolderStream<std::uint64_t> s) {
    return drain(std::move(s), [](std::uint64_t v) { return std::to_string(v); });
  }
  void put(const OwnedPath& p, std::string_view v) { ok(md_->put_vesk(*txn_, p, std::string(v))); }

  // Members are destroyed in reverse order, so the runtime outlives the backend, the transaction
  // and the table opened on it.
  runtime::Runtime rt_ = runtime::testing::make_runtime();
  std::shared_ptr<backend_in_memory::Backend> backend_ = backend_in_memory::Backend::create();
  std::unique_ptr<WriteTransaction> txn_;
  std::optional<Metadata> md_;
};

using V = std::vector<std::string>;

TEST_F(MetadataTest, FoldersAreContiguousRangesInPathOrder) {
  put(P({"x"}), "own");
  put(P({"x", "b", "c"}), "bc");
  put(P({"x", "a"}), "a");
  put(P({"xy"}), "xy");
  // A sibling whose key begins with the bytes of folder x's own key: 02 78 00 ff 00 against 02 78
  // 00. It must still stay outside that folder.
  put({Bytes{0x78, 0x00}}, "x0");
  put(P({"y"}), "y");
  put(P({"w", "x"}), "wx");
  // Paths come back relative to the folder, so the entry stored at x itself appears as the empty
  // path.
  EXPECT_EQ(texts(run(md_->folder_items<std::string>(*txn_, P({"x"})))), (V{"()=own", "(a)=a", "(b,c)=bc"}));
  // The start is inclusive and covers what lies below b. The result is still relative to x, hence
  // (b,c) and not (c).
  EXPECT_EQ(texts(run(md_->folder_items_from<std::string>(*txn_, P({"x"}), P({"b"})))), (V{"(b,c)=bc"}));
  // The upper bound is exclusive, so b and its descendants are left out.
  EXPECT_EQ(texts(run(md_->get_vesk_range<std::string>(*txn_, MetadataRange::folder_up_to(P({"x"}), P({"b"}))))),
            (V{"()=own", "(a)=a"}));
  EXPECT_EQ(texts(run(md_->folder_items<std::string>(*txn_, P({"x", "b"})))), (V{"(c)=bc"}));
  EXPECT_EQ(texts(run(md_->folder_items<std::string>(*txn_, P({"nothing"})))), V{});
  EXPECT_EQ(texts(run(md_->folder_items<std::string>(*txn_, {}))),
            (V{"(w,x)=wx", "(x)=own", "(x,a)=a", "(x,b,c)=bc", "(x\\0)=x0", "(xy)=xy", "(y)=y"}));
  // The end is the folder's key plus 0xff. Children continue with 0x02 and fall below it; the key
  // of x\0, 02 78 00 ff 00, is longer than the end and sorts after it.
  auto r = MetadataRange::folder(P({"x"}));
  EXPECT_EQ(hex(r.start), "027800");
  EXPECT_EQ(hex(r.end), "027800ff");
  EXPECT_EQ(r.depth, 1u);
}

TEST_F(MetadataTest, TypedValues) {
  const Peer peer{"p1", 42};
  ok(md_->put_vesk(*txn_, P({"peer"}), peer));
  EXPECT_EQ(ok(md_->get_vesk<Peer>(*txn_, P({"peer"}))), peer);
  EXPECT_EQ(ok(md_->get_vesk<Peer>(*txn_, P({"missing"}))), std::nullopt);
  ok(md_->put_vesk(*txn_, P({"unit"}), Unit{}));
  // Unit is stored as CBOR null, the single byte 0xF6.
  EXPECT_EQ(ok(md_->get_raw(*txn_, P({"unit"}))), Bytes{0xF6});
  EXPECT_EQ(ok(md_->get_vesk<Unit>(*txn_, P({"unit"}))), Unit{});
  ok(md_->put_vesk(*txn_, P({"n"}), std::uint16_t{513}));
  // 513 is 2 * 256 + 1, so CBOR writes the 16-bit header 0x19 and then 02 01, the shortest form
  // for that number.
  EXPECT_EQ(ok(md_->get_raw(*txn_, P({"n"}))), (Bytes{0x19, 0x02, 0x01}));
  // Wrong type, and a stored item followed by trailing bytes.
  EXPECT_EQ(err(md_->get_vesk<Peer>(*txn_, P({"n"}))).kind(), MetadataError::Kind::Deserialization);
  // put_raw stores the bytes as given. The first 0xF6 alone would decode as Unit, so only a check
  // for leftover bytes can reject this value.
  ok(md_->put_raw(*txn_, P({"trailing"}), Bytes{0xF6, 0xF6}));
  EXPECT_EQ(err(md_->get_vesk<Unit>(*txn_, P({"trailing"}))).kind(), MetadataError::Kind::Deserialization);
  EXPECT_EQ(err(md_->get_vesk<std::uint8_t>(*txn_, P({"n"}))).kind(), MetadataError::Kind::Deserialization)
      << "513 does not fit an unsigned 8-bit number";
}

TEST_F(MetadataTest, BatchesAndMultipleReads) {
  std::vector<std::pair<OwnedPath, std::uint64_t>> none;
  ok(md_->put_vesk_batch<std::uint64_t>(*txn_, none));
  ok(md_->del_batch(*txn_, std::span<const OwnedPath>()));
  std::vector<std::pair<OwnedPath, std::uint64_t>> entries = {{P({"c", "1"}), 1}, {P({"c", "2"}), 2}, {P({"c", "3"}), 3}};
  ok(md_->put_vesk_batch<std::uint64_t>(*txn_, entries));
  // Answers follow the order of first asking: 2, then 9 with no value, then 1. The second request
  // for 2 adds nothing.
  std::vector<OwnedPath> ask = {P({"c", "2"}), P({"c", "9"}), P({"c", "1"}), P({"c", "2"})};
  auto got = ok(md_->get_vesk_multiple<std::uint64_t>(*txn_, ask));
  ASSERT_EQ(got.size(), 3u) << "a repeated path is answered once";
  EXPECT_EQ(got[0], (std::pair<OwnedPath, std::optional<std::uint64_t>>{P({"c", "2"}), 2}));
  EXPECT_EQ(got[1], (std::pair<OwnedPath, std::optional<std::uint64_t>>{P({"c", "9"}), std::nullopt}));
  EXPECT_EQ(got[2], (std::pair<OwnedPath, std::optional<std::uint64_t>>{P({"c", "1"}), 1}));
  EXPECT_TRUE(ok(md_->get_vesk_multiple<std::uint64_t>(*txn_, std::span<const OwnedPath>())).empty());

  std::vector<std::pair<OwnedPath, std::uint64_t>> too_many;
  // The <= bound builds exactly one entry more than the limit.
  for (std::uint64_t i = 0; i <= backend_->max_batch_size(); ++i) too_many.push_back({P({"big", std::to_string(i)}), i});
  auto e = err(md_->put_vesk_batch<std::uint64_t>(*txn_, too_many));
  ASSERT_EQ(e.kind(), MetadataError::Kind::Backend);
  EXPECT_EQ(e.backend_error()->kind(), BackendErrorKind::BatchSizeExceeded);
  EXPECT_EQ(e.message(), e.backend_error()->message());
  // The batch is refused whole: even its first entry was not written.
  EXPECT_EQ(ok(md_->get_vesk<std::uint64_t>(*txn_, P({"big", "0"}))), std::nullopt);

  // Path (c,9) was never stored; a batch delete accepts missing paths.
  std::vector<OwnedPath> doomed = {P({"c", "1"}), P({"c", "9"})};
  ok(md_->del_batch(*txn_, doomed));
  EXPECT_EQ(texts_u64(run(md_->folder_items<std::uint64_t>(*txn_, P({"c"})))), (V{"(2)=2", "(3)=3"}));
}

TEST_F(MetadataTest, Deletes) {
  for (auto p : {P({"d", "a", "1"}), P({"d", "a", "2"}), P({"d", "b"}), P({"d"}), P({"e"})}) put(p, "v:" + path_text(p));
  // The result tells whether an entry was there, so a second delete of the same path returns
  // false.
  EXPECT_TRUE(ok(md_->del_single(*txn_, P({"e"}))));
  EXPECT_FALSE(ok(md_->del_single(*txn_, P({"e"}))));
  // The predicate sees the full path and the decoded value.
  std::vector<std::string> seen;
  Metadata::Predicate<std::string> pred = [&](const OwnedPath& p, const std::string& v) {
    seen.push_back(path_text(p) + "=" + v);
    return p.size() == 3 && p[2] == B("2");
  };
  EXPECT_EQ(ok(md_->del_folder_matching<std::string>(*txn_, P({"d", "a"}), pred)), 1u);
  EXPECT_EQ(seen, (V{"(d,a,1)=v:(d,a,1)", "(d,a,2)=v:(d,a,2)"}));
  // Without a predicate the whole range goes. From b onwards folder d holds only (d,b), since d
  // itself and (d,a,1) sort earlier.
  EXPECT_EQ(ok(md_->del_range_matching<std::string>(*txn_, MetadataRange::folder_from(P({"d"}), P({"b"})), std::nullopt)),
            1u);
  EXPECT_EQ(texts(run(md_->folder_items<std::string>(*txn_, P({"d"})))), (V{"()=v:(d)", "(a,1)=v:(d,a,1)"}));
  // Counts the folder's own entry as well as (d,a,1).
  EXPECT_EQ(ok(md_->del_folder(*txn_, P({"d"}))), 2u);
  put(P({"f"}), "1");
  put(P({"g", "h"}), "2");
  EXPECT_EQ(ok(md_->del_folder(*txn_, {})), 2u) << "the empty path empties the table";
  EXPECT_TRUE(ok(txn_->is_empty(md_->table())));
  put(P({"f"}), "1");
  ok(md_->clear(*txn_));
  EXPECT_TRUE(ok(txn_->is_empty(md_->table())));
}

// Entries that do not fit the folder end its stream with an error after the good items; the
// process goes on.
TEST_F(MetadataTest, EntriesBreakingTheFolderEndTheStreamWithAnError) {
  put(P({"f", "1"}), "one");
  ok(md_->put_vesk(*txn_, P({"f", "2"}), std::uint64_t{2}));
  put(P({"f", "3"}), "three");
  // The value at 2 is a number, not a string. The stream stops there, so the valid entry at 3 is
  // not delivered.
  EXPECT_EQ(texts(run(md_->folder_items<std::string>(*txn_, P({"f"})))), (V{"(1)=one", "error:Deserialization"}));

  // Five components below the folder can still be read, six cannot. The limit is met on reading:
  // storing the deeper path succeeds.
  put(P({"g", "1", "2", "3", "4", "5"}), "five below");
  EXPECT_EQ(texts(run(md_->folder_items<std::string>(*txn_, P({"g"})))), (V{"(1,2,3,4,5)=five below"}));
  put(P({"g", "1", "2", "3", "4", "5", "6"}), "six below");
  EXPECT_EQ(texts(run(md_->folder_items<std::string>(*txn_, P({"g"})))),
            (V{"(1,2,3,4,5)=five below", "error:Deserialization"}));

  // Written through the transaction directly, because join_path would terminate the component. The
  // key 02 68 00 02 61 still lies inside folder h's range.
  auto bad_key = join_path(P({"h"}));
  bad_key.insert(bad_key.end(), {0x02, 0x61});  // a component without its terminator
  ok(txn_->put(md_->table(), bad_key, cbor::to_bytes(std::string("x")), false));
  EXPECT_EQ(texts(run(md_->folder_items<std::string>(*txn_, P({"h"})))), (V{"error:Deserialization"}));
  Metadata::Predicate<std::string> all = [](const OwnedPath&, const std::string&) { return true; };
  EXPECT_EQ(err(md_->del_folder_matching<std::string>(*txn_, P({"h"}), all)).kind(),
            MetadataError::Kind::Deserialization);
  // The entry at 1 decodes and matches before 2 fails, so matches cannot be deleted as they are
  // found.
  EXPECT_EQ(err(md_->del_folder_matching<std::string>(*txn_, P({"f"}), all)).kind(),
            MetadataError::Kind::Deserialization)
      << "a value of another type stops the matching delete before anything is deleted";
  EXPECT_EQ(ok(md_->get_vesk<std::string>(*txn_, P({"f", "1"}))), "one");
}

TEST_F(MetadataTest, BackendFailuresPassThrough) {
  // The table is deleted by name while md still holds its handle, so later calls reach the backend
  // and fail there.
  auto gone = ok(txn_->create_table("gone", false));
  Metadata md(gone);
  ok(txn_->delete_table("gone"));
  auto e = err(md.get_raw(*txn_, P({"a"})));
  ASSERT_EQ(e.kind(), MetadataError::Kind::Backend);
  EXPECT_EQ(e.message(), "table not found");
  EXPECT_EQ(e.debug(), "Backend(TableNotFound)");
  // Opening the folder stream does not itself fail; the backend's error arrives as its only item.
  EXPECT_EQ(texts(run(md.folder_items<std::string>(*txn_, P({"a"})))), (V{"error:Backend(TableNotFound)"}));
}

}  // namespace
}  // namespace zelto::store_backend
