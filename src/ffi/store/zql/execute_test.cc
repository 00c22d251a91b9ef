#include "ffi/store/zql/execute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/session/session.h"
#include "ffi/frame/c_string_test_util.h"
#include "ffi/instance/zelto_instance.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

using test_strings::take;

// An instance opened through the C functions in a directory of its own.
class Instance {
 public:
  Instance() {
    const auto cbor = test_support::unhex(test_support::run_python(
        "import cbor2, sys\nsys.stdout.write(cbor2.dumps({'database_id': 'stmt', 'connect': {'type': "
        "'lume_peers_only'}, 'persistence_directory': sys.argv[1], 'experimental': {}}).hex())\n",
        test_support::shell_quote((root_.path() / "db").string())));
    auto r = zeltoffi_zelto_open_throws({cbor.data(), cbor.size()}, 0, root_.path().c_str());
    if (r.error != nullptr) {
      ADD_FAILURE() << take(zeltoffi_error_description(r.error));
      zeltoffi_error_free(r.error);
    }
    zelto_ = r.value;
  }
  ~Instance() {
    if (zelto_ != nullptr) zelto_free(zelto_);
  }
  Zelto_t* get() const { return zelto_; }
  const zql::engine::Engine& engine() const {
    return *zelto_->instance->core().session().parts().engine;
  }

  // The statement's result; the test fails when it fails.
  FfiQueryResult_t* exec(const std::string& text) const {
    auto r = zeltoffi_try_exec_statement(zelto_, text.c_str(), {nullptr, 0});
    if (r.error != nullptr) {
      ADD_FAILURE() << text << ": " << take(zeltoffi_error_description(r.error));
      zeltoffi_error_free(r.error);
    }
    return r.value;
  }
  void run(const std::string& text) const { zeltoffi_query_result_free(exec(text)); }

 private:
  test_support::TempDir root_;
  Zelto_t* zelto_ = nullptr;
};

// The statement's rows, each item's CBOR as one line of hex.
std::string hex_rows(const Instance& instance, const std::string& select) {
  FfiQueryResult_t* result = instance.exec(select);
  std::string rows;
  if (result == nullptr) return rows;
  const std::size_t count = zeltoffi_query_result_item_count(result);
  for (std::size_t i = 0; i < count; ++i) {
    FfiQueryResultItem_t* item = zeltoffi_query_result_item_at(result, i);
    slice_boxed_uint8_t cbor = zeltoffi_query_result_item_cbor(item);
    rows += test_support::hex(std::span<const std::uint8_t>(cbor.ptr, cbor.len)) + "\n";
    zelto_c_bytes_free(cbor);
    zeltoffi_query_result_item_free(item);
  }
  zeltoffi_query_result_free(result);
  return rows;
}

// The start of a python3 script: `enc(v)` is the canonical CBOR of a value as a canonical writer
// gives it, python3-cbor2's for every scalar (shortest heads and floats), the keys of every map in
// byte order.
constexpr const char* kCanonicalWriter =
    "import cbor2, json, sys\n"
    "def head(major, n):\n"
    "    if n < 24: return bytes([major << 5 | n])\n"
    "    for info, size in ((24, 1), (25, 2), (26, 4), (27, 8)):\n"
    "        if n < 1 << (8 * size): return bytes([major << 5 | info]) + n.to_bytes(size, 'big')\n"
    "def enc(v):\n"
    "    if isinstance(v, dict):\n"
    "        keys = sorted(v, key=lambda k: k.encode())\n"
    "        return head(5, len(v)) + b''.join(enc(k) + enc(v[k]) for k in keys)\n"
    "    if isinstance(v, list): return head(4, len(v)) + b''.join(enc(x) for x in v)\n"
    "    return cbor2.dumps(v, canonical=True)\n";

// Plans cached under one filter-pushdown setting are never reused under the other: the first
// statement after a change raises the statement cache's generation, once.
TEST(ExecStatement, AChangeOfFilterPushdownMakesCachedPlansStaleOnce) {
  Instance instance;
  ASSERT_NE(instance.get(), nullptr);
  const auto& cache = *instance.engine().statement_cache();
  instance.run("SELECT * FROM cars");
  const auto before = cache.get_cache_counter();
  instance.run("SELECT * FROM cars");
  EXPECT_EQ(cache.get_cache_counter(), before);

  instance.run("ALTER SYSTEM SET zql_enable_filter_pushdown = true");
  instance.run("SELECT * FROM cars");
  EXPECT_EQ(cache.get_cache_counter(), before + 1);
  instance.run("SELECT * FROM cars");
  EXPECT_EQ(cache.get_cache_counter(), before + 1);

  instance.run("ALTER SYSTEM SET zql_enable_filter_pushdown = false");
  instance.run("SELECT * FROM cars");
  EXPECT_EQ(cache.get_cache_counter(), before + 2);
}

// Host threads write at once: every statement commits on its own, with its own commit id, and
// nothing is lost.
TEST(ExecStatement, ConcurrentWritersFromHostThreadsEachCommit) {
  Instance instance;
  ASSERT_NE(instance.get(), nullptr);
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::vector<std::vector<std::uint64_t>> commits(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text = "INSERT INTO cars DOCUMENTS ({'_id': 't" + std::to_string(t) + "_" +
                                 std::to_string(i) + "', 'n': " + std::to_string(i) + "})";
        auto* result = instance.exec(text);
        if (result == nullptr) continue;
        EXPECT_EQ(zeltoffi_query_result_mutated_document_id_count(result), 1u);
        commits[t].push_back(zeltoffi_query_result_commit_id(result));
        zeltoffi_query_result_free(result);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> distinct;
  for (const auto& list : commits) {
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kEach));
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    distinct.insert(list.begin(), list.end());
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(distinct.count(0), 0u);

  auto* count = instance.exec("SELECT COUNT(*) AS n FROM cars");
  ASSERT_NE(count, nullptr);
  auto* row = zeltoffi_query_result_item_at(count, 0);
  EXPECT_EQ(take(zeltoffi_query_result_item_json(row)), "{\"n\":20}");
  zeltoffi_query_result_item_free(row);
  zeltoffi_query_result_free(count);
}

// What the host gets wrong is refused without running anything.
TEST(ExecStatement, InvalidCallsAreRefused) {
  Instance instance;
  ASSERT_NE(instance.get(), nullptr);
  testing::internal::CaptureStderr();
  auto no_text = zeltoffi_try_exec_statement(instance.get(), nullptr, {nullptr, 0});
  auto no_instance = zeltoffi_try_exec_statement(nullptr, "SELECT 1", {nullptr, 0});
  const auto said = testing::internal::GetCapturedStderr();
  for (auto* e : {no_text.error, no_instance.error}) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zeltoffi_error_code(e), FFI_ERROR_CODE_UNKNOWN);
    zeltoffi_error_free(e);
  }
  EXPECT_NE(said.find("Encountered invalid bit-pattern for field `.statement`"), std::string::npos) << said;
  EXPECT_NE(said.find("Encountered invalid bit-pattern for field `.zelto`"), std::string::npos) << said;

  // An empty argument buffer is not an empty map: it is no CBOR at all.
  static const std::uint8_t kNothing = 0;
  auto empty = zeltoffi_try_exec_statement(instance.get(), "SELECT * FROM cars", {&kNothing, 0});
  ASSERT_NE(empty.error, nullptr);
  EXPECT_EQ(zeltoffi_error_code(empty.error), FFI_ERROR_CODE_ZQL_INVALID_QUERY_ARGS);
  zeltoffi_error_free(empty.error);
  // An empty map is the same as no arguments.
  static const std::uint8_t kEmptyMap = 0xA0;
  auto none = zeltoffi_try_exec_statement(instance.get(), "SELECT * FROM cars", {&kEmptyMap, 1});
  ASSERT_EQ(none.error, nullptr);
  EXPECT_EQ(zeltoffi_query_result_item_count(none.value), 0u);
  zeltoffi_query_result_free(none.value);
}

// Stored documents reach the host as the objects they hold, read through an index and by a scan:
// each row's bytes are those of the document written (a removed member gone) as a canonical writer
// gives them, python3-cbor2's for every scalar (shortest heads and floats, so kinds are kept), with
// the keys of every map in byte order. The documents hold registers of every scalar kind,
// keys that sort differently by bytes and by length, nested maps and arrays to the depth every
// document keeps to, a large member, and members removed after they were written.
TEST(ExecStatement, StoredRowsAreTheDocumentsWritten) {
  Instance instance;
  ASSERT_NE(instance.get(), nullptr);
  test_support::TempDir files("zelto-stored-rows");
  const std::string docs_path = files.file("docs.json").string();
  // Thirty levels in all (the body counts one): maps and arrays in turn around a number.
  std::string deep = "1";
  for (int level = 1; level < 30; ++level) deep = level % 2 ? "[0, " + deep + "]" : R"({"d": )" + deep + "}";
  const std::string docs = R"([
    {"_id": "scalars", "k": 1, "u": 23, "u8": 24, "big": 18446744073709551615, "neg": -9223372036854775808,
     "minus": -25, "f": 1.5, "z": -0.0, "e": 1e300, "t": true, "no": false, "n": null, "s": "x\u00e9\u4e2d",
     "empty": "", "a": [1, "two", null, [false, 2.5]]},
    {"_id": "keys", "k": 1, "A": 1, "_": 2, "_ic": 3, "ab": 4, "a": 5, "\u00e9": 6, "aa": 7, "b": 8, "Ab": 9},
    {"_id": "nested", "k": 1, "m": {"b": {"c": [1, {"x": 2}], "a": {}}, "o": 1}, "z": {}, "l": []},
    {"_id": "deep", "k": 1, "d": )" + deep + R"(},
    {"_id": "large", "k": 1, "text": ")" + std::string(200'000, 'w') + R"(", "after": 1},
    {"_id": "unset", "k": 1, "a": 1, "b": {"c": 2, "d": 3}, "c": 4, "e": [5]}
  ])";
  test_support::write_file(docs_path, docs);
  const auto args = test_support::unhex(test_support::run_python(
      "import cbor2, json, sys\nsys.stdout.write(cbor2.dumps({'docs': json.loads(open(sys.argv[1]).read())}).hex())\n",
      test_support::shell_quote(docs_path)));
  auto inserted = zeltoffi_try_exec_statement(instance.get(), "INSERT INTO items DOCUMENTS (:docs)",
                                              {args.data(), args.size()});
  ASSERT_EQ(inserted.error, nullptr) << take(zeltoffi_error_description(inserted.error));
  zeltoffi_query_result_free(inserted.value);
  instance.run("UPDATE items UNSET b.d, c, e WHERE _id = 'unset'");
  instance.run("CREATE INDEX by_k ON items (k)");

  for (const char* select : {"SELECT * FROM items WHERE k = 1", "SELECT * FROM items"}) {
    SCOPED_TRACE(select);
    const std::string rows = hex_rows(instance, select);
    ASSERT_FALSE(rows.empty());
    const std::string rows_path = files.file("rows.txt").string();
    test_support::write_file(rows_path, rows);
    const std::string script =
        std::string(kCanonicalWriter) +
        "docs = {d['_id']: d for d in json.loads(open(sys.argv[1]).read())}\n"
        "del docs['unset']['b']['d'], docs['unset']['c'], docs['unset']['e']\n"
        "seen = []\n"
        "for line in open(sys.argv[2]):\n"
        "    row = bytes.fromhex(line.strip())\n"
        "    got = cbor2.loads(row)\n"
        "    want = docs[got['_id']]\n"
        "    seen.append(got['_id'])\n"
        "    if row != enc(want): print('bytes', got['_id'], line[:400])\n"
        "if sorted(seen) != sorted(docs): print('rows', seen)\n"
        "print('ok')\n";
    EXPECT_EQ(test_support::run_python(
                  script, test_support::shell_quote(docs_path) + " " + test_support::shell_quote(rows_path)),
              "ok\n");
  }
}

// The host's documents an INSERT writes from the bytes it handed them in, and the same arguments
// with one more that the direct road does not read (an indefinite array), which has every
// argument decoded first: each statement gives the same outcome both ways, an error's text or the
// rows python3-cbor2 reads back, over documents a host's encoder lays out in its own order.
TEST(ExecStatement, DocumentsWrittenFromTheirBytesAreTheDocumentsDecoded) {
  Instance instance;
  ASSERT_NE(instance.get(), nullptr);
  // Each case: a statement over collection {c}, and the python expression of its `docs` (or of
  // their bytes, for what a dictionary cannot hold).
  struct Case {
    const char* what;
    const char* statement;
    const char* docs;
    // Some document has no id, and is given one of its own on each road.
    bool given_ids = false;
  };
  const Case cases[] = {
      {"scalars", "INSERT INTO {c} DOCUMENTS (:docs)",
       "[{'_id': 'a', 'u': 23, 'big': 18446744073709551615, 'neg': -9223372036854775808, 'f': 1.5, 'g': 0.1, "
       "'e': 1e300, 'z': -0.0, 't': True, 'n': None, 's': 'x\\u00e9\\u4e2d', 'b': b'\\x00\\x01'}]"},
      {"keys out of order", "INSERT INTO {c} DOCUMENTS (:docs)",
       "[{'_id': 'k', 'zz': 1, 'A': 2, '\\u00e9': 3, '': 4, '\\U0001f600': 5, 'a': 6, '_type': 7}]"},
      {"nested", "INSERT INTO {c} DOCUMENTS (:docs)",
       "[{'_id': 'n', 'addr': {'zip': 'Z', 'floor': 3, 'in': {'b': [1, {'y': 2, 'x': 1}]}}, 'tags': ['t1', 't2'], "
       "'l': [], 'm': {}}]"},
      {"typed attachment shape", "INSERT INTO {c} DOCUMENTS (:docs)",
       "[{'_id': 'att', 'm': {'_id': b'', '_len': 0, '_zelto_internal_type_jkb12973t4b': 2}}]"},
      {"marker inside", "INSERT INTO {c} DOCUMENTS (:docs)", "[{'_id': 'mk', 'm': {'_type': 'other', 'v': 1}}]"},
      {"many with ids", "INSERT INTO {c} DOCUMENTS (:docs)",
       "[{'_id': i, 'v': i * 7, 'name': 'n%d' % i} for i in range(50)]"},
      {"no ids", "INSERT INTO {c} DOCUMENTS (:docs)", "[{'v': 1}, {'v': 2}]", true},
      {"object ids", "INSERT INTO {c} DOCUMENTS (:docs)", "[{'_id': {'b': 1, 'a': 2}, 'v': 1}]"},
      {"duplicate ids", "INSERT INTO {c} DOCUMENTS (:docs)", "[{'_id': 1}, {'_id': 1}]"},
      {"refused id", "INSERT INTO {c} DOCUMENTS (:docs)", "[{'_id': 1}, {'_id': [1, 2]}]"},
      {"named twice", "INSERT INTO {c} DOCUMENTS (:docs), (:docs)", "[{'_id': 1}]"},
      {"returning", "INSERT INTO {c} DOCUMENTS (:docs) RETURNING v", "[{'_id': 2, 'v': 'r'}]"},
      {"on conflict", "INSERT INTO {c} DOCUMENTS (:docs) ON ID CONFLICT DO UPDATE", "[{'_id': 3, 'v': 1}]"},
      {"not only objects", "INSERT INTO {c} DOCUMENTS (:docs)", "[{'_id': 4}, 5]"},
      {"read by a select", "SELECT * FROM {c} WHERE v IN :docs", "[{'_id': 5}]"},
      {"id twice", "INSERT INTO {c} DOCUMENTS (:docs)",
       "b'\\x81\\xa3' + b''.join(map(cbor2.dumps, ['_id', 'first', 'v', 1, '_id', 'last']))"},
      {"key twice", "INSERT INTO {c} DOCUMENTS (:docs)",
       "b'\\x82\\xa3' + b''.join(map(cbor2.dumps, ['v', 1, '_id', 'k2', 'v', 2])) + cbor2.dumps({'_id': 'k3'})"},
      {"many keys out of order", "INSERT INTO {c} DOCUMENTS (:docs)",
       "[dict([('k%02d' % (i * 7 % 41), i) for i in range(41)] + [('_id', d)]) for d in range(3)]"},
      {"object id holding a marker", "INSERT INTO {c} DOCUMENTS (:docs)", "[{'_id': {'_type': 1}, 'v': 1}]"},
      {"marker in an array", "INSERT INTO {c} DOCUMENTS (:docs)", "[{'_id': 'ma', 'a': [{'_type': 'x', 'v': 1}]}]"},
  };
  test_support::TempDir files("zelto-insert-bytes");
  const std::string rows_path = files.file("rows.txt").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string outcomes[2];
    for (int road = 0; road < 2; ++road) {
      std::string text = c.statement;
      text.replace(text.find("{c}"), 3, std::string(road == 0 ? "by_bytes" : "by_values") + "_" +
                                            std::to_string(&c - cases));
      // The map's members one by one, in the host's order: "docs", then "zz" on the second road.
      const auto args = test_support::unhex(test_support::run_python(
          "import cbor2, sys\n"
          "docs = " + std::string(c.docs) + "\n"
          "docs = docs if isinstance(docs, bytes) else cbor2.dumps(docs)\n"
          "out = (b'\\xa2' if sys.argv[1] == '1' else b'\\xa1') + cbor2.dumps('docs') + docs\n"
          "if sys.argv[1] == '1': out += cbor2.dumps('zz') + b'\\x9f\\xff'\n"
          "sys.stdout.write(out.hex())\n",
          std::to_string(road)));
      auto r = zeltoffi_try_exec_statement(instance.get(), text.c_str(), {args.data(), args.size()});
      if (r.error != nullptr) {
        outcomes[road] = "error " + std::to_string(static_cast<int>(zeltoffi_error_code(r.error))) + ": " +
                         take(zeltoffi_error_description(r.error));
        zeltoffi_error_free(r.error);
      } else {
        zeltoffi_query_result_free(r.value);
        const std::string collection = text.substr(text.find("by_"), text.find(' ', text.find("by_")) - text.find("by_"));
        // The rows, in order, without their ids where some were given.
        test_support::write_file(rows_path, hex_rows(instance, "SELECT * FROM " + collection));
        outcomes[road] = test_support::run_python(
            "import cbor2, sys\n"
            "rows = [cbor2.loads(bytes.fromhex(l)) for l in open(sys.argv[1]).read().split()]\n"
            "given = sys.argv[2] == '1'\n"
            "print(sorted(repr(sorted((k, v) for k, v in r.items() if k != '_id' or not given)) for r in rows))\n",
            test_support::shell_quote(rows_path) + (c.given_ids ? " 1" : " 0"));
      }
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
    if (std::string_view(c.statement).starts_with("INSERT")) EXPECT_NE(outcomes[0], "[]\n");
  }
}

// The rows of a SELECT * through an index whose range settles its filter are written while the
// store holds each document; every other road builds the row first and writes it after. Over
// generated documents of many shapes, some changed after they were written, both give the same
// bytes, and python3-cbor2 reads them back as the documents a canonical writer gives.
TEST(ExecStatement, RowsWrittenDuringTheIndexReadAreTheRowsBuiltAfterIt) {
  Instance instance;
  ASSERT_NE(instance.get(), nullptr);
  test_support::TempDir files("zelto-written-rows");
  const std::string docs_path = files.file("docs.json").string();
  // Seeded, so that a failure names documents that come again: scalars of every kind and width,
  // texts short, long and not ASCII, maps and arrays nested a few levels, keys of many lengths.
  const auto args = test_support::unhex(test_support::run_python(
      "import cbor2, json, random, sys\n"
      "r = random.Random(7)\n"
      "def key(): return r.choice(['a', 'b', 'zz', 'A', '_x', '\\u00e9t\\u00e9', 'k' * r.randint(1, 30)])\n"
      "def scalar():\n"
      "    c = r.randrange(9)\n"
      "    if c == 0: return r.randint(-30, 30)\n"
      "    if c == 1: return r.choice([23, 24, 255, 256, 65535, 65536, 2**32, 2**64 - 1, -2**63])\n"
      "    if c == 2: return r.choice([0.5, -1.25, 1e300, 3.141592653589793])\n"
      "    if c == 3: return r.choice([True, False, None])\n"
      "    if c == 4: return ''.join(r.choice('ab\\u00e9\\u4e2d ') for _ in range(r.randint(0, 40)))\n"
      "    if c == 5: return 'w' * r.choice([23, 24, 255, 256, 3000])\n"
      "    return r.randint(0, 10**6)\n"
      "def value(depth):\n"
      "    c = r.randrange(6) if depth < 4 else 0\n"
      "    if c == 4: return [value(depth + 1) for _ in range(r.randint(0, 4))]\n"
      "    if c == 5: return {key(): value(depth + 1) for _ in range(r.randint(0, 4))}\n"
      "    return scalar()\n"
      "docs = []\n"
      "for i in range(240):\n"
      "    d = {key(): value(0) for _ in range(r.randint(0, 12))}\n"
      "    d['_id'] = r.choice([i, 'd%d' % i])\n"
      "    d['k'] = i % 8\n"
      "    docs.append(d)\n"
      "json.dump(docs, open(sys.argv[1], 'w'))\n"
      "sys.stdout.write(cbor2.dumps({'docs': docs}).hex())\n",
      test_support::shell_quote(docs_path)));
  auto inserted = zeltoffi_try_exec_statement(instance.get(), "INSERT INTO items DOCUMENTS (:docs)",
                                              {args.data(), args.size()});
  ASSERT_EQ(inserted.error, nullptr) << take(zeltoffi_error_description(inserted.error));
  zeltoffi_query_result_free(inserted.value);
  // Documents whose records hold more than one write.
  instance.run("UPDATE items SET changed = 'twice', zz = [1, {'b': 2}] WHERE k = 2");
  instance.run("UPDATE items UNSET a, b WHERE k = 5");
  instance.run("CREATE INDEX by_k ON items (k)");

  std::vector<std::string> selects;
  for (int k = 0; k < 8; ++k) selects.push_back("SELECT * FROM items WHERE k = " + std::to_string(k));
  selects.push_back("SELECT * FROM items WHERE k = 3 LIMIT 4 OFFSET 1");
  std::vector<std::string> written;
  for (const auto& select : selects) written.push_back(hex_rows(instance, select));
  // The operators' road builds every row, as the reads that are no SELECT * do.
  instance.run("ALTER SYSTEM SET test_zql_feature_flags = 2147483648");
  for (std::size_t i = 0; i < selects.size(); ++i) {
    SCOPED_TRACE(selects[i]);
    EXPECT_FALSE(written[i].empty());
    EXPECT_EQ(written[i], hex_rows(instance, selects[i]));
  }
  instance.run("ALTER SYSTEM SET test_zql_feature_flags = 0");

  std::string all;
  for (int k = 0; k < 8; ++k) all += written[static_cast<std::size_t>(k)];
  const std::string rows_path = files.file("rows.txt").string();
  test_support::write_file(rows_path, all);
  const std::string script =
      std::string(kCanonicalWriter) +
      "docs = {repr(d['_id']): d for d in json.load(open(sys.argv[1]))}\n"
      "for d in docs.values():\n"
      "    if d['k'] == 2: d['changed'], d['zz'] = 'twice', [1, {'b': 2}]\n"
      "    if d['k'] == 5: d.pop('a', None), d.pop('b', None)\n"
      "seen = []\n"
      "for line in open(sys.argv[2]):\n"
      "    row = bytes.fromhex(line.strip())\n"
      "    got = cbor2.loads(row)\n"
      "    seen.append(repr(got['_id']))\n"
      "    if row != enc(docs[seen[-1]]): print('bytes', seen[-1], line[:300])\n"
      "if sorted(seen) != sorted(docs): print('rows', len(seen), len(docs))\n"
      "print('ok')\n";
  EXPECT_EQ(test_support::run_python(
                script, test_support::shell_quote(docs_path) + " " + test_support::shell_quote(rows_path)),
            "ok\n");
}

}  // namespace
}  // namespace zelto::ffi
