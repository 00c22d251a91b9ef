/*
 * Checks the attachment bookkeeping from two sides: through AttachmentMetadata's own operations,
 * and through the sqlite3 and sqlcipher tools reading the raw rows of the database file. Control
 * goes from a plain test body into the fixture's write or read, which open a transaction, await a
 * coroutine body inside it and, for write, commit at the end. Layouts and entries that the class
 * does not produce itself come from tool scripts run before an opening, or from put_raw inside a
 * transaction. Before a tool looks at the file the store has to be closed, which means dropping
 * every shared pointer the test holds to it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "backend_sqlite3/opening/encryption.h"
#include "cbor/codec.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "peer/attachments/model/model_test_support.h"
#include "store_backend/metadata.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::peer::attachments::metadata_tests {
namespace {

namespace sb = store_backend;
using backend_sqlite3::testing::Instance;
using backend_sqlite3::testing::run_cli;
using testing::attachment_id;
using Bytes = std::vector<std::uint8_t>;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes span_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// The documented key of a path: each segment as 0x02, its bytes with 0x00 written 0x00 0xFF, 0x00.
std::string key_hex(std::initializer_list<Bytes> segments) {
  // The segment "T" gives 02 54 00. A zero byte inside a segment becomes 00 FF, so it cannot be
  // taken for the 00 that ends the segment.
  Bytes key;
  for (const Bytes& s : segments) {
    key.push_back(0x02);
    for (std::uint8_t b : s) {
      key.push_back(b);
      if (b == 0) key.push_back(0xFF);
    }
    key.push_back(0x00);
  }
  return test_support::hex(key);
}

// A CBOR byte string header for n < 256 bytes.
std::string bstr_hex(const Bytes& b) {
  // Lengths up to 23 fit in the first byte, so 9 bytes start with 49. From 24 on the length has a
  // byte of its own after 58, so 32 bytes start with 58 20. A length of 256 or more would be cut
  // to its low byte.
  const Bytes head = b.size() < 24 ? Bytes{static_cast<std::uint8_t>(0x40 + b.size())}
                                   : Bytes{0x58, static_cast<std::uint8_t>(b.size())};
  return test_support::hex(head) + test_support::hex(b);
}

// The value of a result, none for an error.
template <class T>
std::optional<T> val(const MetaResult<T>& r) {
  // For a T that is itself an optional the two levels stay apart: the outer one says whether the
  // call succeeded, the inner one whether there was a value.
  return r ? std::optional<T>(*r) : std::nullopt;
}

// Inside a coroutine: the awaited result must be a success (the value is kept in a named local,
// never a temporary of the awaiting expression).
#define META_CO_EXPECT_OK(expr)                                                              \
  do {                                                                                  \
    auto co_expect_result = co_await (expr);                                            \
    EXPECT_TRUE(co_expect_result) << (co_expect_result ? "" : co_expect_result.error().message()); \
  } while (false)
// Goes through val, so an error becomes an empty optional and differs from any wanted plain value.
// The message then names the expression, not the error's text.
#define META_CO_EXPECT_VAL(expr, want)                 \
  do {                                            \
    auto co_expect_result = co_await (expr);      \
    EXPECT_EQ(val(co_expect_result), (want)) << #expr; \
  } while (false)

// Google Test makes a new fixture object for each test, so no test sees another's directory or
// entries. State passes from one step to the next only through the database file or an open store.
class MetadataTest : public ::testing::Test {
 protected:
  template <class T>
  T run(runtime::Task<T> task) {
    // Blocks until the task is finished and hands out its result. The lambdas below that capture
    // locals by reference rely on this.
    return host_.run(std::move(task));
  }

  // The local result dies on return, so the caller gets the only pointer the test holds and
  // open().reset() closes the store. Tests that keep the opening's result themselves have two
  // pointers to drop.
  std::shared_ptr<AttachmentMetadata> open() {
    auto opened = run(AttachmentMetadata::open(dir_.path(), host_.registry()));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    return opened ? *opened : nullptr;
  }
  MetaResult<std::shared_ptr<AttachmentMetadata>> try_open() {
    return run(AttachmentMetadata::open(dir_.path(), host_.registry()));
  }

  // The tool's answer on the database file; the store must be closed.
  std::string cli(const std::string& script) {
    // A script that fails is recorded as a test failure, but its output is still returned for the
    // comparison that follows.
    auto r = run_cli("sqlite3", dir_ / "db.sql", script);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
  }
  std::string rows(std::string_view table) {
    // Gives one line per row, the key and the value in lowercase hex with a space between. Blobs
    // sort by their bytes, so the order is the store's own key order.
    return cli("SELECT lower(hex(k)) || ' ' || lower(hex(v)) FROM " + std::string(table) + " ORDER BY k;");
  }
  // Names sort by byte, and an underscore (5F) comes before lowercase letters (61 on). The
  // backend's own tables are therefore listed ahead of attachments_meta.
  std::string tables() { return cli("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"); }
  std::string stored_version() {
    // The layout version is not kept among the attachment entries but in the table __meta, under a
    // path of a single segment.
    return cli("SELECT lower(hex(v)) FROM __meta WHERE k = x'" + key_hex({text_bytes("attachments_meta_version")}) +
               "';");
  }

  // Runs `body` in one write transaction and commits.
  template <class F>
  void write(AttachmentMetadata& meta, F body) {
    // The closure is a temporary that lives until the end of this full expression. The coroutine
    // uses its captures through it, so the task must be run to its end right here and not stored
    // for later. Checks inside are EXPECT ones because the ASSERT macros use a plain return, which
    // a coroutine does not allow.
    run([&]() -> runtime::Task<void> {
      auto txn = co_await meta.write_transaction();
      EXPECT_TRUE(txn);
      if (!txn) co_return;
      co_await body(**txn);
      // A failed EXPECT in the body does not stop it, so the commit is reached even then and later
      // checks see whatever was written.
      auto committed = co_await (*txn)->commit();
      EXPECT_TRUE(committed);
    }());
  }
  // T cannot be deduced from the body and has to be named by the caller. The result outlives the
  // transaction, so a stream must be collected inside the body and not returned from it.
  template <class T, class F>
  T read(AttachmentMetadata& meta, F body) {
    return run([&]() -> runtime::Task<T> {
      auto txn = co_await meta.read_transaction();
      // There is no T to hand back without a transaction, so the test program stops here where
      // write only records a failure.
      if (!txn) zelto::panic("no read transaction");
      co_return co_await body(**txn);
    }());
  }

  std::vector<QueueEntry> queue(AttachmentMetadata& meta, std::optional<PriorityKey> start, bool auto_fetch) {
    return read<std::vector<QueueEntry>>(meta, [&](sb::ReadTransaction& txn) -> runtime::Task<std::vector<QueueEntry>> {
      // The stream reads through the transaction and is drained before that ends. An error of the
      // stream is recorded as a failure and gives an empty list, so an expected empty queue cannot
      // hide it.
      auto stream = co_await meta.queue_stream(txn, start, auto_fetch);
      auto all = co_await stream.collect();
      EXPECT_TRUE(all) << (all ? "" : all.error().message());
      co_return all ? std::move(*all) : std::vector<QueueEntry>();
    });
  }
  static std::vector<std::string> ids_of(const std::vector<QueueEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id.to_string());
    return out;
  }

  // Declared ahead of the directory, so it is built first and destroyed last: the directory is
  // gone before the host that ran the work in it.
  Instance host_{2};
  test_support::TempDir dir_{"attachments-meta"};
  const types::AttachmentId a_ = attachment_id("a");
  const types::AttachmentId b_ = attachment_id("b");
  const types::AttachmentId c_ = attachment_id("c");
};

TEST_F(MetadataTest, ANewDatabaseGetsTheCurrentLayoutOnceAndKeepsIt) {
  // Closes the store at once, so that the tool reads a file nobody has open.
  open().reset();
  EXPECT_EQ(tables(), "__meta\n__zelto_internal__\nattachments_meta");
  EXPECT_EQ(stored_version(), "625631");  // the text "V1"
  EXPECT_EQ(rows("attachments_meta"), "");
  const std::string meta_rows = rows("__meta");
  // The backend's commit counter: a reopening with nothing to migrate commits nothing.
  const std::string internal = cli("SELECT * FROM __zelto_internal__;");
  // This opening finds the current version and the table, so it has nothing to write. Both the
  // version row and the backend's counter are compared, since a needless commit could leave the
  // rows alike and still move the counter.
  open().reset();
  EXPECT_EQ(rows("__meta"), meta_rows);
  EXPECT_EQ(cli("SELECT * FROM __zelto_internal__;"), internal);
  EXPECT_EQ(tables(), "__meta\n__zelto_internal__\nattachments_meta");
}

// The first layout, written by the tool: its rows move unchanged and the old table goes.
TEST_F(MetadataTest, TheFirstLayoutMovesIntoTheCurrentTable) {
  const std::string version_key = key_hex({text_bytes("attachments_meta_version")});
  // No version, the text "V0", the map {"V0": null}.
  const std::string versions[] = {"", "625630", "a1625630f6"};
  // The record below is the map {"len": 10, "valid_ranges": [[0, 4]]}: a2 opens two pairs, 0a is
  // the length 10, and 81 82 00 04 is a list holding one pair.
  const std::string record_key = key_hex({text_bytes("a"), span_bytes(a_.bytes())});
  const std::string record = "a2636c656e0a6c76616c69645f72616e67657381820004";
  const std::string commit_key = key_hex({text_bytes("T")});
  // The empty string stands for a database without the __meta table, where the presence of "meta"
  // alone has to reveal the first layout. The other two are the two stored forms of the same
  // version, a bare text and a map with one key.
  for (const std::string& version : versions) {
    test_support::TempDir dir("attachments-v0");
    // The script creates neither attachments_meta nor the backend's internal table, and in the
    // first round no __meta either. The opening has to add all of them.
    std::string script = "CREATE TABLE meta (k BLOB PRIMARY KEY, v BLOB);\n"
                         "INSERT INTO meta VALUES (x'" + record_key + "', x'" + record + "');\n"
                         "INSERT INTO meta VALUES (x'" + commit_key + "', x'1864');\n";
    if (!version.empty())
      script += "CREATE TABLE __meta (k BLOB PRIMARY KEY, v BLOB);\nINSERT INTO __meta VALUES (x'" + version_key +
                "', x'" + version + "');\n";
    ASSERT_EQ(run_cli("sqlite3", dir / "db.sql", script).exit_code, 0);

    auto opened = run(AttachmentMetadata::open(dir.path(), host_.registry()));
    ASSERT_TRUE(opened) << opened.error().message();
    auto meta = *opened;
    auto got = read<MetaResult<std::optional<Attachment>>>(
        *meta, [&](sb::ReadTransaction& txn) { return meta->get_attachment(txn, a_); });
    // The first condition is that the read succeeded, the second that a record exists. A row lost
    // in the move would fail the second one only.
    ASSERT_TRUE(got && *got) << version;
    EXPECT_EQ((*got)->debug(), "Attachment { len: 10, valid_ranges: [(0, 4)] }");
    // Both this pointer and the one inside the opening's result keep the store open, so both go
    // before the tool runs.
    meta.reset();
    opened->reset();

    auto tool = [&](const std::string& sql) { return run_cli("sqlite3", dir / "db.sql", sql).output; };
    EXPECT_EQ(tool("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
              "__meta\n__zelto_internal__\nattachments_meta")
        << version;
    // The commit id's row comes first because its key starts 02 54 and the record's starts 02 61.
    // The value 18 64 is the unsigned 100 and has to arrive byte for byte.
    EXPECT_EQ(tool("SELECT lower(hex(k)) || ' ' || lower(hex(v)) FROM attachments_meta ORDER BY k;"),
              commit_key + " 1864\n" + record_key + " " + record)
        << version;
    EXPECT_EQ(tool("SELECT lower(hex(v)) FROM __meta WHERE k = x'" + version_key + "';"), "625631");
  }
}

// "attachments_meta" without a version was written by the current layout; so was a stored first
// version over a database that has no "meta" left. Neither loses a row.
TEST_F(MetadataTest, ACurrentTableWithoutAnOldOneIsKeptAsItIs) {
  const std::string version_key = key_hex({text_bytes("attachments_meta_version")});
  const std::string record_key = key_hex({text_bytes("a"), span_bytes(a_.bytes())});
  const std::string record = "a2636c656e0a6c76616c69645f72616e67657381820004";
  // In the first round no version is stored and no "meta" exists, so the layout counts as current.
  // In the second the stored V0 asks for a migration that finds nothing to move. Both must end
  // with the row in place and V1 stored.
  for (const std::string& version : {std::string(), std::string("625630")}) {
    test_support::TempDir dir("attachments-v1");
    std::string script = "CREATE TABLE attachments_meta (k BLOB PRIMARY KEY, v BLOB);\n"
                         "INSERT INTO attachments_meta VALUES (x'" + record_key + "', x'" + record + "');\n";
    if (!version.empty())
      script += "CREATE TABLE __meta (k BLOB PRIMARY KEY, v BLOB);\nINSERT INTO __meta VALUES (x'" + version_key +
                "', x'" + version + "');\n";
    ASSERT_EQ(run_cli("sqlite3", dir / "db.sql", script).exit_code, 0);
    auto opened = run(AttachmentMetadata::open(dir.path(), host_.registry()));
    ASSERT_TRUE(opened) << opened.error().message();
    opened->reset();
    auto tool = [&](const std::string& sql) { return run_cli("sqlite3", dir / "db.sql", sql).output; };
    EXPECT_EQ(tool("SELECT lower(hex(k)) || ' ' || lower(hex(v)) FROM attachments_meta ORDER BY k;"),
              record_key + " " + record);
    EXPECT_EQ(tool("SELECT lower(hex(v)) FROM __meta WHERE k = x'" + version_key + "';"), "625631");
  }
}

TEST_F(MetadataTest, AnUnknownVersionStopsTheOpeningAndChangesNothing) {
  const std::string version_key = key_hex({text_bytes("attachments_meta_version")});
  // The first is well-formed text with an unknown name, the second is a number where a text or a
  // map is expected. Guessing a layout for either could move or hide rows, so the opening has to
  // fail.
  for (const std::string& version : {std::string("625639"), std::string("0a")}) {  // "V9", 10
    test_support::TempDir dir("attachments-vx");
    const std::string script = "CREATE TABLE meta (k BLOB PRIMARY KEY, v BLOB);\nINSERT INTO meta VALUES (x'01', x'f5');\n"
                               "CREATE TABLE __meta (k BLOB PRIMARY KEY, v BLOB);\nINSERT INTO __meta VALUES (x'" +
                               version_key + "', x'" + version + "');\n";
    ASSERT_EQ(run_cli("sqlite3", dir / "db.sql", script).exit_code, 0);
    auto opened = run(AttachmentMetadata::open(dir.path(), host_.registry()));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "Failed to determine Backend version");
    // The message says which step failed, the source keeps the cause beneath it.
    EXPECT_NE(opened.error().source(), nullptr);
    auto tool = [&](const std::string& sql) { return run_cli("sqlite3", dir / "db.sql", sql).output; };
    // The old row is still there and the new table was not even created, so nothing done before
    // the version check was committed.
    EXPECT_EQ(tool("SELECT lower(hex(k)) || ' ' || lower(hex(v)) FROM meta;"), "01 f5");
    EXPECT_EQ(tool("SELECT count(*) FROM sqlite_master WHERE name = 'attachments_meta';"), "0");
  }
}

// Every kind of entry, read back by the tool: keys and values as documented.
TEST_F(MetadataTest, EntriesAreStoredUnderTheirDocumentedKeys) {
  auto meta = open();
  const auto doc = types::DocumentId::from_trusted_str("doc1");
  PriorityKey key;
  write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
    // With length 10 and the range 0, 4 this encodes to the same record bytes that the migration
    // tests write by hand.
    auto a = Attachment(10);
    (void)a.add_range(0, 4);
    META_CO_EXPECT_OK(meta->save_attachment(txn, a_, a));
    META_CO_EXPECT_OK(meta->enqueue(txn, b_));
    META_CO_EXPECT_OK(meta->add_link(txn, a_, "cars", doc));
    META_CO_EXPECT_OK(meta->set_last_doc_link_commit_id(txn, 100));
  });
  // The queue key is made inside enqueue and not returned, so reading the queue is how the test
  // learns it.
  auto queued = queue(*meta, std::nullopt, true);
  ASSERT_EQ(queued.size(), 1u);
  key = queued[0].key;
  EXPECT_EQ(key.priority_class(), 255);
  // The third attachment is queued while the second is taken off. This leaves exactly one entry
  // under "q" and one under "i", so that both forms can be checked in one dump.
  write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
    META_CO_EXPECT_OK(meta->enqueue(txn, c_));
    auto status = co_await meta->dequeue(txn, key, b_);
    EXPECT_TRUE(status && *status == DequeueStatus::Success);
  });
  // The dequeued entry is gone by now, so the first entry left is the one queued last.
  const PriorityKey c_key = queue(*meta, std::nullopt, true).at(0).key;
  meta.reset();

  const Bytes a_id = span_bytes(a_.bytes()), b_id = span_bytes(b_.bytes()), c_id = span_bytes(c_.bytes());
  const Bytes doc_id = span_bytes(doc.bytes());
  // Six kinds of entry were written, but links count twice and the in-flight marker replaced a
  // queue entry. The rows are therefore one each under T, a, d, i, l and q.
  std::vector<std::string> want = {
      key_hex({text_bytes("T")}) + " 1864",
      key_hex({text_bytes("a"), a_id}) + " a2636c656e0a6c76616c69645f72616e67657381820004",
      key_hex({text_bytes("d"), text_bytes("cars"), doc_id, a_id}) + " f5",
      key_hex({text_bytes("i"), b_id}) + " " + bstr_hex(span_bytes(key.bytes())),
      key_hex({text_bytes("l"), a_id, text_bytes("cars"), doc_id}) + " f5",
      key_hex({text_bytes("q"), span_bytes(c_key.bytes())}) + " " + bstr_hex(c_id),
  };
  // Lowercase hex keeps the order of the bytes it stands for, and the keys already differ in their
  // first segment. Sorting the text thus gives the same order as the tool's ORDER BY.
  std::sort(want.begin(), want.end());
  std::string joined;
  for (const auto& w : want) joined += (joined.empty() ? "" : "\n") + w;
  EXPECT_EQ(rows("attachments_meta"), joined);
}

TEST_F(MetadataTest, RecordsReadBackAndACorruptOneFailsWithItsContext) {
  auto meta = open();
  auto get = [&](const types::AttachmentId& id) {
    return read<MetaResult<std::optional<Attachment>>>(
        *meta, [&](sb::ReadTransaction& txn) { return meta->get_attachment(txn, id); });
  };
  // The outer optional is filled and the inner one empty: a missing record is a successful answer,
  // not an error.
  EXPECT_EQ(val(get(a_)), std::optional<std::optional<Attachment>>(std::optional<Attachment>()));
  write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
    const Attachment complete = Attachment::complete(5);
    META_CO_EXPECT_OK(meta->save_attachment(txn, a_, complete));
    // A record this system would never write: a range past the length.
    auto table = co_await txn.open_table(kAttachmentsMetaTable);
    // Writes through the raw metadata view, past the encoding that save_attachment does, and so
    // can store bytes of the test's choice.
    const sb::Metadata view(**table);
    // The length is 10 and the pair is 8, 10. As a start and an exclusive end it would still fit,
    // so the failure expected below shows that the second number is not such an end.
    const Bytes bad = test_support::unhex("a2636c656e0a6c76616c69645f72616e6765738182080a");
    const sb::Path path{sb::as_bytes("a"), b_.bytes()};
    META_CO_EXPECT_OK(view.put_raw(txn, path, bad));
  });
  ASSERT_TRUE(get(a_) && *get(a_));
  EXPECT_TRUE((*get(a_))->is_complete());
  auto corrupt = get(b_);
  ASSERT_FALSE(corrupt);
  // The outer message names the attachment, the source holds the decoding error. Both are checked,
  // since a log line needs the first to be of use and the second to be explained.
  EXPECT_EQ(corrupt.error().message(), "Failed to get attachment metadata for attachment ID (" + b_.to_string() + ")");
  ASSERT_NE(corrupt.error().source(), nullptr);
  EXPECT_NE(corrupt.error().source()->message().find("beyond the length"), std::string::npos);

  // The start-up scan leaves the corrupt one out.
  auto all = read<std::vector<StoredRecord>>(*meta, [&](sb::ReadTransaction& txn) -> runtime::Task<std::vector<StoredRecord>> {
    auto stream = co_await meta->records_stream(txn);
    auto items = co_await stream.collect();
    // A stream that stopped at the corrupt record would give an empty list here and fail the count
    // below, so a count of one proves that the entry was skipped.
    co_return items ? std::move(*items) : std::vector<StoredRecord>();
  });
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, a_);
}

// The host request is made last and still comes out first, because the class is the leading part
// of the key. Within the background class the order is that of queueing.
TEST_F(MetadataTest, TheQueueYieldsHostRequestsFirstThenAgeOrder) {
  auto meta = open();
  write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
    META_CO_EXPECT_OK(meta->enqueue(txn, a_));
    META_CO_EXPECT_OK(meta->enqueue(txn, b_));
    META_CO_EXPECT_OK(meta->prioritize(txn, c_));
  });
  const auto all = queue(*meta, std::nullopt, true);
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{c_.to_string(), a_.to_string(), b_.to_string()}));
  EXPECT_EQ(ids_of(queue(*meta, std::nullopt, false)), std::vector<std::string>{c_.to_string()});
  // From a start key on, without it.
  EXPECT_EQ(ids_of(queue(*meta, all[0].key, true)), (std::vector<std::string>{a_.to_string(), b_.to_string()}));
  // After the host entry the next one is in the background class, so without automatic fetching
  // the stream ends before it yields anything.
  EXPECT_EQ(ids_of(queue(*meta, all[0].key, false)), std::vector<std::string>{});
  EXPECT_EQ(ids_of(queue(*meta, all[2].key, true)), std::vector<std::string>{});
}

TEST_F(MetadataTest, DequeueRacesAndReturnsToTheQueue) {
  auto meta = open();
  write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
    META_CO_EXPECT_OK(meta->enqueue(txn, a_));
    META_CO_EXPECT_OK(meta->prioritize(txn, a_));  // queued twice
    META_CO_EXPECT_OK(meta->enqueue(txn, b_));
  });
  const auto entries = queue(*meta, std::nullopt, true);
  // Two attachments but three entries: one attachment is queued once in the host class and once in
  // the background class. In key order they are its host entry, its background entry, then the
  // other attachment.
  ASSERT_EQ(entries.size(), 3u);
  const PriorityKey host_key = entries[0].key, background_key = entries[1].key;
  write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
    // The first call removes the host entry and sets the marker. The second finds that entry gone
    // and says so, although the marker exists too. The third still finds the background entry,
    // removes it and reports the marker. The calls share one transaction, so each sees the writes
    // of those before it.
    META_CO_EXPECT_VAL(meta->dequeue(txn, host_key, a_), DequeueStatus::Success);
    META_CO_EXPECT_VAL(meta->dequeue(txn, host_key, a_), DequeueStatus::AlreadyInflightRaced);
    META_CO_EXPECT_VAL(meta->dequeue(txn, background_key, a_), DequeueStatus::AlreadyInflight);
    META_CO_EXPECT_VAL(meta->is_inflight(txn, a_), true);
    META_CO_EXPECT_VAL(meta->is_inflight(txn, b_), false);
    META_CO_EXPECT_VAL(meta->re_enqueue(txn, b_), false);
  });
  // Both entries of the first attachment are gone, though only one dequeue succeeded. The refused
  // re_enqueue left the other attachment's entry alone and added none.
  EXPECT_EQ(ids_of(queue(*meta, std::nullopt, true)), std::vector<std::string>{b_.to_string()});
  write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
    // Queued before the first attachment returns, so that its place at the front can only come
    // from its old key and not from the time of the return.
    META_CO_EXPECT_OK(meta->enqueue(txn, c_));
    META_CO_EXPECT_VAL(meta->re_enqueue(txn, a_), true);
    META_CO_EXPECT_VAL(meta->is_inflight(txn, a_), false);
  });
  // Back under its old host key: before everything queued after it.
  const auto after = queue(*meta, std::nullopt, true);
  EXPECT_EQ(ids_of(after), (std::vector<std::string>{a_.to_string(), b_.to_string(), c_.to_string()}));
  EXPECT_EQ(after[0].key, host_key);
}

TEST_F(MetadataTest, RecoveryPutsEveryInFlightAttachmentBack) {
  auto meta = open();
  write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
    META_CO_EXPECT_OK(meta->enqueue(txn, a_));
    META_CO_EXPECT_OK(meta->enqueue(txn, b_));
  });
  const auto entries = queue(*meta, std::nullopt, true);
  write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
    // Each marker stores the key its entry had, which is what lets the recovery below restore the
    // order.
    for (const auto& e : entries) META_CO_EXPECT_VAL(meta->dequeue(txn, e.key, e.id), DequeueStatus::Success);
  });
  // The old store is closed before the next opening, as after the end of a process. The markers
  // are then known only from the file.
  meta.reset();
  meta = open();  // a restart
  // Opening alone puts nothing back: both attachments are still in flight, and whoever starts the
  // system has to call recover_queue.
  EXPECT_EQ(queue(*meta, std::nullopt, true).size(), 0u);
  write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
    // Two markers go back and are cleared, so the second call finds none and answers 0. Running
    // the recovery again cannot queue an attachment twice.
    META_CO_EXPECT_VAL(meta->recover_queue(txn), 2);
    META_CO_EXPECT_VAL(meta->is_inflight(txn, a_), false);
    META_CO_EXPECT_VAL(meta->recover_queue(txn), 0);
  });
  const auto recovered = queue(*meta, std::nullopt, true);
  ASSERT_EQ(recovered.size(), 2u);
  // Equal keys mean that class and age survived the restart, not just the number of entries.
  EXPECT_EQ(recovered[0].key, entries[0].key);
  EXPECT_EQ(recovered[1].key, entries[1].key);
}

TEST_F(MetadataTest, StaleQueueEntriesGoAndWantedOnesStay) {
  auto meta = open();
  // A malformed marker: a byte string that announces 9 bytes and holds 1.
  const Bytes malformed = {0x49, 0x01};
  // One row for each reason to drop or keep an entry. The last two flags are separate because an
  // error must also leave the entry where it was.
  struct Case {
    std::string name;
    std::optional<Attachment> record;
    int marker;  // 0 none, 1 a real one, 2 malformed
    bool kept;
    bool fails;
  };
  const Case cases[] = {
      {"no record", std::nullopt, 0, false, false},
      {"complete", Attachment::complete(4), 0, false, false},
      {"incomplete", Attachment(4), 0, true, false},
      {"incomplete in flight", Attachment(4), 1, false, false},
      {"incomplete with a malformed marker", Attachment(4), 2, true, true},
  };
  for (const auto& c : cases) {
    // Each case has an attachment of its own, since entries of earlier cases may still be in the
    // queue.
    const auto id = attachment_id(c.name);
    write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
      if (c.record) META_CO_EXPECT_OK(meta->save_attachment(txn, id, *c.record));
      META_CO_EXPECT_OK(meta->enqueue(txn, id));
    });
    // The entry just queued is the last one in key order. Taking the first would go wrong after
    // the third case, whose entry is kept and stays in front of the later ones.
    const PriorityKey key = queue(*meta, std::nullopt, true).back().key;
    write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
      auto table = co_await txn.open_table(kAttachmentsMetaTable);
      const sb::Metadata view(**table);
      const sb::Path marker{sb::as_bytes("i"), id.bytes()};
      if (c.marker == 1) {
        // The head 49 announces 9 bytes and 9 follow, starting with the background class ff. The
        // marker is thus a whole key, one that stands for another entry of the same attachment.
        const Bytes value = test_support::unhex("49ff00000000000000ff");
        META_CO_EXPECT_OK(view.put_raw(txn, marker, value));
      } else if (c.marker == 2) {
        // Here 49 announces 9 bytes but only one follows, so it is not a whole CBOR item. Whether
        // the attachment is in flight cannot be told, and the entry must not be dropped on a
        // guess.
        META_CO_EXPECT_OK(view.put_raw(txn, marker, malformed));
      }
      auto r = co_await meta->del_stale_queue_entry(txn, key, id);
      // An error does not end the write transaction, which commits afterwards. That the entry is
      // still there later shows that nothing was deleted before the failure.
      EXPECT_EQ(!r, c.fails) << c.name;
      if (c.marker == 2) {
        auto inflight = co_await meta->is_inflight(txn, id);
        EXPECT_FALSE(inflight) << c.name;
      }
    });
    const auto left = queue(*meta, std::nullopt, true);
    // Searches by key instead of counting, because a kept entry of an earlier case may be in the
    // list as well.
    const bool present = std::any_of(left.begin(), left.end(), [&](const QueueEntry& e) { return e.key == key; });
    EXPECT_EQ(present, c.kept) << c.name;
    write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
      // Clears the record and the marker of this case. The queue entry is not part of that, which
      // is why kept entries pile up over the loop.
      META_CO_EXPECT_OK(meta->del_attachment(txn, id));
    });
  }
}

TEST_F(MetadataTest, LinksLiveUnderBothKeysAndGoWithTheAttachment) {
  auto meta = open();
  const auto doc1 = types::DocumentId::from_trusted_str("doc1");
  const auto doc2 = types::DocumentId::from_trusted_str("doc2");
  write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
    const Attachment three(3);
    META_CO_EXPECT_OK(meta->save_attachment(txn, a_, three));
    // Four links in all, three of the first attachment and one of the second, which makes eight
    // rows.
    META_CO_EXPECT_OK(meta->add_link(txn, a_, "cars", doc1));
    META_CO_EXPECT_OK(meta->add_link(txn, a_, "cars", doc2));
    META_CO_EXPECT_OK(meta->add_link(txn, a_, "trucks", doc1));
    META_CO_EXPECT_OK(meta->add_link(txn, b_, "cars", doc1));
    META_CO_EXPECT_OK(meta->enqueue(txn, a_));
    META_CO_EXPECT_OK(meta->set_corrupt_count(txn, a_, 2));
    META_CO_EXPECT_VAL(meta->get_corrupt_count(txn, a_), std::uint64_t{2});
    META_CO_EXPECT_VAL(meta->get_corrupt_count(txn, b_), std::uint64_t{0});
  });
  auto links_of = [&](const types::AttachmentId& id) {
    auto links = read<MetaResult<std::vector<DocLink>>>(
        *meta, [&](sb::ReadTransaction& txn) { return meta->get_attachment_links(txn, id); });
    std::vector<std::string> out;
    // An error turns into a list with one odd entry, so it can never pass for an attachment
    // without links.
    if (!links) return std::vector<std::string>{"error: " + links.error().message()};
    for (const auto& l : *links) out.push_back(*l.collection + "/" + l.document_id.to_string());
    return out;
  };
  // Follows the key order, collection first and then document, whatever the order in which the
  // links were added.
  EXPECT_EQ(links_of(a_), (std::vector<std::string>{"cars/" + doc1.to_string(), "cars/" + doc2.to_string(),
                                                    "trucks/" + doc1.to_string()}));
  auto all_links = [&](std::optional<AttachmentLink> cursor) {
    return read<std::vector<std::string>>(*meta, [&](sb::ReadTransaction& txn) -> runtime::Task<std::vector<std::string>> {
      auto stream = co_await meta->get_all_links(txn, cursor);
      auto items = co_await stream.collect();
      std::vector<std::string> out;
      if (!items) co_return std::vector<std::string>{"error"};
      for (const auto& l : *items) out.push_back((l.id == a_ ? "a " : "b ") + *l.collection + "/" + l.document_id.to_string());
      co_return out;
    });
  };
  const auto every = all_links(std::nullopt);
  // Four and not eight: the scan walks one side of each link, so the mirrored keys do not show up
  // as links of their own.
  ASSERT_EQ(every.size(), 4u);
  // Resuming from a link gives it and what follows it.
  auto cursor = AttachmentLink{a_, std::make_shared<const std::string>("trucks"), doc1};
  const auto resumed = all_links(cursor);
  // Only the first link is compared. Whether the other attachment's link comes after the cursor
  // depends on how the two ids sort, which the test does not assume.
  ASSERT_GE(resumed.size(), 1u);
  EXPECT_EQ(resumed[0], "a trucks/" + doc1.to_string());

  write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
    META_CO_EXPECT_OK(meta->del_link(txn, a_, "cars", doc2));
  });
  EXPECT_EQ(links_of(a_), (std::vector<std::string>{"cars/" + doc1.to_string(), "trucks/" + doc1.to_string()}));
  const auto q = queue(*meta, std::nullopt, true);
  write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
    // Takes the entry off the queue on purpose: del_attachment leaves queue entries alone but has
    // to remove the marker that this call sets.
    META_CO_EXPECT_VAL(meta->dequeue(txn, q[0].key, a_), DequeueStatus::Success);
    META_CO_EXPECT_OK(meta->del_attachment(txn, a_));
  });
  EXPECT_EQ(links_of(a_), std::vector<std::string>{});
  meta.reset();
  // Only b's link is left, under both keys; nothing of a in any folder.
  const std::string a_hex = test_support::hex(a_.bytes());
  EXPECT_EQ(cli("SELECT count(*) FROM attachments_meta WHERE instr(lower(hex(k)), '" + a_hex + "') > 0;"), "0");
  // Before the deletion there were nine rows: the record, the marker, the corrupt count, and three
  // links under two keys each. The first attachment accounted for seven, its two links being four
  // of them. The two that remain are the other attachment's link.
  EXPECT_EQ(cli("SELECT count(*) FROM attachments_meta;"), "2");
}

// Keys this system never writes: a link whose id or collection does not decode is an error, never
// a link quietly left out, and deleting the attachment's links still removes it.
TEST_F(MetadataTest, LinkKeysThatDoNotDecodeAreErrors) {
  auto meta = open();
  const auto doc = types::DocumentId::from_trusted_str("doc1");
  // C3 opens a two-byte UTF-8 sequence and needs a byte from 80 to BF next, which 28 is not.
  const Bytes not_utf8 = {0xC3, 0x28};
  const Bytes not_an_id = {0xFF};
  write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
    auto table = co_await txn.open_table(kAttachmentsMetaTable);
    const sb::Metadata view(**table);
    const Bytes t = {0xF5};
    const sb::Path bad_collection{sb::as_bytes("l"), a_.bytes(), not_utf8, doc.bytes()};
    META_CO_EXPECT_OK(view.put_raw(txn, bad_collection, t));
    // Both keys of the link are written, as the class does, so that the later deletion has a
    // mirror to find.
    const sb::Path mirror{sb::as_bytes("d"), not_utf8, doc.bytes(), a_.bytes()};
    META_CO_EXPECT_OK(view.put_raw(txn, mirror, t));
  });
  auto links = read<MetaResult<std::vector<DocLink>>>(
      *meta, [&](sb::ReadTransaction& txn) { return meta->get_attachment_links(txn, a_); });
  ASSERT_FALSE(links);
  EXPECT_NE(links.error().message().find("not UTF-8"), std::string::npos) << links.error().message();
  write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
    // Deletion must work without decoding the collection, otherwise an attachment with such a link
    // could be neither listed nor removed.
    META_CO_EXPECT_OK(meta->del_attachment_links(txn, a_));
    auto table = co_await txn.open_table(kAttachmentsMetaTable);
    const sb::Metadata view(**table);
    const Bytes t = {0xF5};
    // Put in after the deletion of the first bad link, and without a mirror, so the scan below
    // meets a bad id and no bad collection.
    const sb::Path bad_id{sb::as_bytes("l"), not_an_id, sb::as_bytes("cars"), doc.bytes()};
    META_CO_EXPECT_OK(view.put_raw(txn, bad_id, t));
  });
  auto scan = read<bool>(*meta, [&](sb::ReadTransaction& txn) -> runtime::Task<bool> {
    auto stream = co_await meta->get_all_links(txn, std::nullopt);
    auto items = co_await stream.collect();
    // The kind of error tells the two apart: a failure over the id, not over a collection left
    // behind.
    co_return !items && items.error().kind() == AttachmentPeerError::Kind::AttachmentIdConversion;
  });
  EXPECT_TRUE(scan);
  meta.reset();
  // The bytes 02 64 00 are the segment "d", the prefix of the links seen from a document. None
  // left means that the mirror of the undecodable link went with it.
  EXPECT_EQ(cli("SELECT count(*) FROM attachments_meta WHERE substr(k, 1, 3) = x'026400';"), "0");
}

TEST_F(MetadataTest, TheCorruptCountIsStoredAsAnUnsignedAndClears) {
  auto meta = open();
  write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
    META_CO_EXPECT_OK(meta->set_corrupt_count(txn, a_, 3));
    META_CO_EXPECT_OK(meta->set_corrupt_count(txn, b_, 1));
    // The cleared count must leave no row at all: the dump below holds only the other attachment's
    // entry, whose value 3 is the single byte 03. Reading it still answers 0.
    META_CO_EXPECT_OK(meta->del_corrupt_count(txn, b_));
    META_CO_EXPECT_VAL(meta->get_corrupt_count(txn, b_), std::uint64_t{0});
  });
  meta.reset();
  EXPECT_EQ(rows("attachments_meta"), key_hex({text_bytes("c"), span_bytes(a_.bytes())}) + " 03");
}

TEST_F(MetadataTest, TheLinkedCommitIdReadsBack) {
  auto meta = open();
  auto get = [&] {
    return read<MetaResult<std::optional<std::uint64_t>>>(
        *meta, [&](sb::ReadTransaction& txn) { return meta->get_last_doc_link_commit_id(txn); });
  };
  // Before the first write the answer is a success without a value, which is not the same as a
  // commit id of 0.
  EXPECT_EQ(val(get()), std::optional<std::optional<std::uint64_t>>(std::optional<std::uint64_t>()));
  // One value fits in the first byte of its encoding, the other is above 32 bits and needs the
  // eight-byte form. The second write also shows that the entry is replaced and not kept beside
  // the old one.
  for (std::uint64_t v : {std::uint64_t{7}, std::uint64_t{1} << 40}) {
    write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
      META_CO_EXPECT_OK(meta->set_last_doc_link_commit_id(txn, v));
    });
    EXPECT_EQ(val(get()), std::optional<std::optional<std::uint64_t>>(v));
  }
}


// A database an earlier build wrote in the clear under a passphrase: the opening under the
// passphrase encrypts it where it lies, with its records, from every state a crash of that
// earlier build or of the conversion itself leaves behind. The sqlite3 tool no longer reads it,
// the sqlcipher tool does with the passphrase, and nothing of the conversion stays beside it.
TEST_F(MetadataTest, ADatabaseWrittenInTheClearIsEncryptedWhereItLiesUnderThePassphrase) {
  if (!backend_sqlite3::testing::tool_available("sqlite3") || !backend_sqlite3::testing::tool_available("sqlcipher")) {
    GTEST_SKIP() << "no sqlite3 or sqlcipher tool";
  }
  const std::string passphrase = "correct 'horse' battery";
  // A quote inside an SQL string is written twice, so the tool gets the same passphrase as the
  // opening below.
  const std::string key_pragma = "PRAGMA key = 'correct ''horse'' battery';\n";
  const auto doc = types::DocumentId::from_trusted_str("doc1");
  namespace fs = std::filesystem;

  // The earlier build's database: a record, a link and a queue entry, written without a
  // passphrase. Kept open, its records are still in its WAL when the files are copied.
  auto write_plain = [&](const fs::path& dir, bool crash_while_open) {
    // Built in a directory of its own and copied from there, so that closing this store cannot
    // tidy up the files the case is about.
    test_support::TempDir live("attachments-plain");
    auto opened = run(AttachmentMetadata::open(live.path(), host_.registry()));
    ASSERT_TRUE(opened) << opened.error().message();
    auto meta = *opened;
    write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
      META_CO_EXPECT_OK(meta->save_attachment(txn, a_, Attachment::complete(5)));
      META_CO_EXPECT_OK(meta->add_link(txn, a_, "cars", doc));
      META_CO_EXPECT_OK(meta->enqueue(txn, b_));
    });
    if (crash_while_open) {
      // With an empty WAL the crash case would be the same as the clean one and would test
      // nothing.
      ASSERT_GT(fs::file_size(live / "db.sql-wal"), 0u);
      for (const char* name : {"db.sql", "db.sql-wal", "db.sql-shm"}) fs::copy_file(live / name, dir / name);
    }
    // The last connection to close moves the WAL's content into the main file, so for the clean
    // state copying db.sql alone is enough. Copying it earlier could miss the records.
    meta.reset();
    opened->reset();
    if (!crash_while_open) fs::copy_file(live / "db.sql", dir / "db.sql");
  };
  // A whole encrypted copy of another database under another key, never renamed: the
  // conversion must not take it for its own.
  auto stale_copy = [&](const fs::path& dir) {
    // Made with a different passphrase and without any rows. If the conversion renamed this copy
    // into place, the opening would fail or the records would be missing.
    const auto made = run_cli("sqlcipher", dir / "db.sql-encrypting",
                              "PRAGMA key = 'another';\nCREATE TABLE attachments_meta (k BLOB PRIMARY KEY, v BLOB);\n");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    test_support::write_file(dir / "db.sql-encrypting-journal", std::string(600, 'j'));
  };
  // The function runs on the directory after the database was copied in, and adds what an
  // interrupted conversion would have left beside it.
  struct Case {
    const char* state;
    bool crash_while_open;
    std::function<void(const fs::path&)> leave;
  };
  const Case cases[] = {
      {"closed cleanly", false, [](const fs::path&) {}},
      {"crashed with its records in the WAL", true, [](const fs::path&) {}},
      {"a copy cut short", false,
       [](const fs::path& dir) { test_support::write_file(dir / "db.sql-encrypting", std::string(3000, '\x5a')); }},
      {"a whole copy, not yet renamed", true, stale_copy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    test_support::TempDir dir("attachments-convert");
    write_plain(dir.path(), c.crash_while_open);
    c.leave(dir.path());
    // Makes sure that the starting point is really unencrypted. Otherwise the loop below would
    // pass without converting anything.
    ASSERT_EQ(backend_sqlite3::check_encryption_file(dir / "db.sql"), backend_sqlite3::EncryptionProbe::Plain);

    // The first round converts, the second opens the result like any encrypted database. The same
    // records are expected from both, so the converted file does not depend on anything left over
    // from the first round.
    for (int opening = 0; opening < 2; ++opening) {
      SCOPED_TRACE(opening == 0 ? "converting" : "again");
      auto opened = run(AttachmentMetadata::open(dir.path(), host_.registry(), text_utils::Passphrase(passphrase)));
      ASSERT_TRUE(opened) << opened.error().message();
      auto meta = *opened;
      auto record = read<MetaResult<std::optional<Attachment>>>(
          *meta, [&](sb::ReadTransaction& txn) { return meta->get_attachment(txn, a_); });
      ASSERT_TRUE(record && *record);
      EXPECT_TRUE((*record)->is_complete());
      auto links = read<MetaResult<std::vector<DocLink>>>(
          *meta, [&](sb::ReadTransaction& txn) { return meta->get_attachment_links(txn, a_); });
      ASSERT_TRUE(links && links->size() == 1u);
      EXPECT_EQ(*(*links)[0].collection, "cars");
      EXPECT_EQ(ids_of(queue(*meta, std::nullopt, true)), std::vector<std::string>{b_.to_string()});
      // Both pointers go before the next round opens the directory and before the tools read the
      // file.
      meta.reset();
      opened->reset();
    }

    EXPECT_EQ(backend_sqlite3::check_encryption_file(dir / "db.sql"), backend_sqlite3::EncryptionProbe::Encrypted);
    for (const char* left : {"db.sql-encrypting", "db.sql-encrypting-journal", "db.sql-encrypting-wal"}) {
      EXPECT_FALSE(fs::exists(dir / left)) << left;
    }
    const auto plain_reader = run_cli("sqlite3", dir / "db.sql", "SELECT count(*) FROM attachments_meta;");
    EXPECT_NE(plain_reader.exit_code, 0);
    EXPECT_NE(plain_reader.output.find("not a database"), std::string::npos) << plain_reader.output;
    // The record, both keys of the link, the queue entry.
    EXPECT_EQ(run_cli("sqlcipher", dir / "db.sql", key_pragma + "SELECT count(*) FROM attachments_meta;").output, "4");
    // And the passphrase is needed from now on.
    auto without = run(AttachmentMetadata::open(dir.path(), host_.registry()));
    // Opening without the passphrase has to fail and must not start a new database over the
    // encrypted one. The error is the backend's own, with only the prefix for database failures
    // added.
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().message(), "Database error: " + sb::BackendError::passphrase_not_given().message());
  }
}

// The passphrase a new database is made with encrypts it from its first page on.
TEST_F(MetadataTest, ANewDatabaseUnderAPassphraseIsEncrypted) {
  auto opened = run(AttachmentMetadata::open(dir_.path(), host_.registry(), text_utils::Passphrase("pass")));
  ASSERT_TRUE(opened) << opened.error().message();
  auto meta = *opened;
  write(*meta, [&](sb::WriteTransaction& txn) -> runtime::Task<void> {
    // The collection name is part of both link keys and has no zero byte to be escaped, so in an
    // unencrypted file it would appear letter for letter. The odd spelling keeps it from turning
    // up by chance.
    META_CO_EXPECT_OK(meta->add_link(txn, a_, "zqxcollection", types::DocumentId::from_trusted_str("doc1")));
  });
  // Closing brings the written pages into db.sql itself. With the store still open the link might
  // be only in the WAL, and the search below would find nothing even without encryption.
  meta.reset();
  opened->reset();
  EXPECT_EQ(backend_sqlite3::check_encryption_file(dir_ / "db.sql"), backend_sqlite3::EncryptionProbe::Encrypted);
  const auto bytes = test_support::read_file(dir_ / "db.sql");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("zqxcollection"), std::string::npos);
}

}  // namespace
}  // namespace zelto::peer::attachments::metadata_tests

#undef META_CO_EXPECT_OK
#undef META_CO_EXPECT_VAL
