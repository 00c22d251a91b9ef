// The stored forms of the session records, written through the SQLite backend and read back by
// Python's sqlite3 and cbor2, and the strict reading of stored values that an outside writer
// (cbor2) produced.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "sync_docs/metadata/database/paths.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/protocol_meta.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/metadata/records/stream_meta.h"
#include "test_support/hex.h"
#include "test_support/metadata_rows.h"
#include "test_support/run.h"

namespace zelto::sync_docs::metadata {
namespace {

using store_backend::MetadataError;
using test_support::TempDir;

// Every row of "documents_meta" as "<path> = <repr of the cbor2-decoded value>", one a line in key
// order; a value that cbor2 does not write back byte for byte (not the shortest, definite form) is
// marked.
constexpr const char* kDumpRows = R"py(
for parts, v in rows(sys.argv[1], "documents_meta"):
    parts = [seg.decode() for seg in parts]
    value = cbor2.loads(v)
    mark = "" if cbor2.dumps(value) == bytes(v) else " (not canonical)"
    print("/".join(parts), "=", repr(value) + mark)
)py";

// The CBOR that cbor2 writes for a Python literal, as hex.
std::vector<std::uint8_t> cbor2_bytes(const std::string& literal) {
  // The literal is pasted into a one-line Python script, so it must be a valid Python expression.
  // Hex is used because raw CBOR bytes need not survive being printed as text.
  auto out = test_support::run_python("import cbor2, sys\nprint(cbor2.dumps(" + literal + ").hex())");
  return test_support::unhex(out);
}

// Each test gets a new backend in its own temporary directory, with a SessionMetadata on top of
// it. Tests write through the typed setters or through store(), then read either with the typed
// getters or, from outside the process, with dump().
class SessionRecordsTest : public ::testing::Test {
 protected:
  // A constructor cannot use the ASSERT macros, which return from the enclosing function, so a
  // failed open is thrown and gtest reports the test as failed.
  SessionRecordsTest() {
    auto backend = inst_.run(backend_sqlite3::builder::Builder(dir_.path(), inst_.registry()).rebuildable().build());
    if (!backend) throw std::runtime_error("open: " + backend.error().message());
    backend_ = *backend;
    session_.emplace(backend_, inst_.registry());
  }

  // Drives a task to its end on the test's instance and returns its result, so the test bodies can
  // stay ordinary functions and not coroutines.
  template <class T>
  T run(runtime::Task<T> t) {
    return inst_.run(std::move(t));
  }
  // Throws on failure, since a function that returns a value cannot use ASSERT. The caller has to
  // end the transaction itself with commit() or rollback().
  Transaction write() {
    auto t = run(session_->write_transaction());
    if (!t) throw std::runtime_error("write transaction: " + t.error().debug());
    return std::move(*t);
  }
  // For setters whose value is of no interest. ASSERT_TRUE returns only from this helper: a failed
  // setter marks the test as failed, but the calling test goes on with its next line.
  template <class T>
  void ok(runtime::Task<MetadataResult<T>> t) {
    auto r = run(std::move(t));
    ASSERT_TRUE(r) << r.error().debug();
  }
  // Reads the table with a separate Python process and returns path to printed value, for example
  // "e" to "7". It has to be the last step of a test, because it gives up the handles that write()
  // and store() need.
  std::map<std::string, std::string> dump() {
    // Both the fixture's backend pointer and the session built on it go before Python opens the
    // database file. session_ is an empty optional from here on and must not be dereferenced.
    backend_.reset();
    session_.reset();
    std::map<std::string, std::string> rows;
    // The shared Python text comes first because kDumpRows uses rows(), sys and cbor2 without
    // defining or importing them. The quoted file path arrives in the script as sys.argv[1].
    std::string out = test_support::run_python(std::string(test_support::kMetadataRowsPython) + kDumpRows, test_support::shell_quote((dir_.path() / "db.sql").string()));
    std::size_t start = 0;
    while (start < out.size()) {
      auto end = out.find('\n', start);
      // A last line without a newline ends at the end of the output. start then becomes size + 1,
      // which ends the loop.
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(start, end - start);
      // Splits at the first " = ", so a value that itself contains this text stays whole. A line
      // without the separator is passed over.
      auto eq = line.find(" = ");
      if (eq != std::string::npos) rows[line.substr(0, eq)] = line.substr(eq + 3);
      start = end + 1;
    }
    return rows;
  }
  // Stores raw bytes under a letter through a committed write transaction.
  void store(char letter, const std::vector<std::uint8_t>& bytes) {
    // Goes around the typed setters and their encoders, which lets a test plant a value that this
    // code would never write itself. The commit makes it visible to the transactions opened
    // afterwards.
    auto txn = write();
    ok(put_single_raw(txn, letter, bytes));
    ASSERT_TRUE(run(txn.commit()));
  }

  // Members are destroyed in reverse order: session_, backend_, dir_, then inst_. The directory
  // and the instance that runs the tasks therefore outlast the handles that use them, so keep this
  // order when adding a member.
  backend_sqlite3::testing::Instance inst_;
  TempDir dir_{"session-records"};
  std::shared_ptr<store_backend::Backend> backend_;
  std::optional<SessionMetadata> session_;
};

// Pins the stored format byte for byte as far as cbor2 can tell: each setter writes one record,
// and the printed rows are compared with fixed text. A change to a key name, a key order or an
// omitted default shows up here, and would also affect databases already written.
TEST_F(SessionRecordsTest, StoredFormsAsAnOutsideReaderSeesThem) {
  {
    auto txn = write();
    ok(set_protocol_meta(txn, ProtocolMeta{20, {}, {}}));
    SessionSyncMeta sync;
    sync.must_await_state = SessionSyncMarker(3);
    // 1, 24 and 255 cover both CBOR integer sizes for a byte: values up to 23 fit in the head
    // byte, while 24 and above need a second one. The nullopt member should leave no key in the
    // stored map.
    sync.last_initiated = LastInitiatedSessionSync{SessionSyncMarker(5), 2, std::nullopt, ByteArray{{1, 24, 255}}};
    ok(set_session_sync_meta(txn, sync));
    ok(set_offline_cleanup_meta(txn, OfflineCleanupMeta{std::nullopt, 3}));
    ok(set_last_seen(txn, 0x0102030405060708ull));
    ok(set_last_update_received_time(txn, 1000));
    ok(set_remote_epoch(txn, 7));
    ok(set_acked_local_epoch(txn, 9));
    ok(set_remote_is_wildcard(txn, true));
    ok(set_local_subscriptions_acked(txn, 1));

    subscription::SyncQuerySet local;
    // New has no scan position, so the everything query is stored as the empty map in {'e': {}}.
    // Its presence alone carries the flag.
    local.everything = subscription::QueryScanStatus::New();
    ok(set_local_subscriptions(txn, local));
    subscription::SyncQuerySet remote;
    remote.queries["cars"].emplace(
        subscription::Query(subscription::LegacyBuilderQuery("true")),
        subscription::SubscriptionEntry{subscription::QueryScanStatus::ScannedSince(5), types::Priority{800},
                                        subscription::AppliedRestriction::Suppressed});
    // Added after "true" but expected before it in the dump, so the stored order follows the query
    // and not the insertion. With a default entry only its "q" key is written.
    remote.queries["cars"].emplace(subscription::Query(subscription::LegacyBuilderQuery("a == 1")),
                                   subscription::SubscriptionEntry{});
    // The two pending scans cover both value forms: New is stored as null, a scanned position as
    // its number.
    remote.pending_id_sub_scans["dogs"] = subscription::QueryScanStatus::New();
    remote.pending_id_sub_scans["eels"] = subscription::QueryScanStatus::ScannedSince(8);
    ok(set_remote_subscriptions(txn, remote));

    // A default record still writes its four keys, with null for the two optional ones.
    ok(set_inbound_stream_meta(txn, InboundStreamMeta{}));
    std::vector<std::uint8_t> checksum;
    // Gives 0, 8, 16 up to 248, so 32 different values that all fit in a byte. The same formula
    // builds the expected text below.
    for (int i = 0; i < 32; ++i) checksum.push_back(static_cast<std::uint8_t>(i * 8));
    ok(set_outbound_stream_meta(
        txn, OutboundStreamMeta{1, UpdateFileIndex(2), 3, SendingUpdateFileMeta{10, Checksum(checksum), {true}, false}}));
    ASSERT_TRUE(run(txn.commit()));
  }
  std::string checksum_repr = "[";
  for (int i = 0; i < 32; ++i) checksum_repr += (i ? ", " : "") + std::to_string(i * 8);
  checksum_repr += "]";

  // The whole map is compared, so a missing row, an unexpected extra row or a " (not canonical)"
  // mark fails the test. The two times are arrays of 8 bytes, lowest first: 1000 = 232 + 3 * 256
  // gives [232, 3, 0, ...]. Acknowledgement level 1 appears as two rows, "a" False and "q" True.
  // Optional parts differ by record: "y" writes null for its own empty fields, while "E" and "p"
  // leave the key out.
  const std::map<std::string, std::string> want = {
      {"E", "{'current_as_of_epoch': 3}"},
      {"N", "{'index': None, 'offset': 0, 'total_size': 0, 'pending_nack_info': None}"},
      {"a", "False"},
      {"b", "{'e': {}}"},
      {"e", "7"},
      {"f", "9"},
      {"n", "[8, 7, 6, 5, 4, 3, 2, 1]"},
      {"o", "{'initial_index': 1, 'index': 2, 'offset_acked': 3, 'update': {'total_size': 10, 'checksum': " +
                checksum_repr + ", 'ack_handling': {'can_be_nacked': True}}}"},
      {"p", "{'version': 20}"},
      {"q", "True"},
      {"r", "[232, 3, 0, 0, 0, 0, 0, 0]"},
      {"u", "{'Q': {'cars': [{'q': {'0': {'e': 'a == 1'}}}, {'q': {'0': {'e': 'true'}}, 's': 5, 'p': {'u': 800}, "
            "'r': 's'}]}, 'p': {'dogs': None, 'eels': 8}}"},
      {"w", "True"},
      {"y", "{'must_send_state': None, 'must_await_state': 3, 'last_integrated_complete': None, 'last_initiated': "
            "{'marker': 5, 'epoch': 2, 'subscription_hash': [1, 24, 255]}, 'send_summary_requests': None, "
            "'await_summary_requests': None}"},
  };
  EXPECT_EQ(dump(), want);
}

// Each case plants one value under a letter and checks what the typed getter makes of it. Together
// they show where reading is lenient (unknown keys, absent optional fields) and where it fails
// (wrong type, missing required field, wrong length, repeated key).
TEST_F(SessionRecordsTest, RecordsWrittenByAnOutsideWriterReadStrictly) {
  struct Case {
    const char* name;
    char letter;
    std::string literal;  // Python, written by cbor2
    std::function<void(Transaction&)> check;
  };
  auto self = this;
  // Returns the message of the failed read. A read that succeeds gives "no error", so the
  // comparison then fails with a readable difference.
  auto error_of = [self](auto task) -> std::string {
    auto r = self->run(std::move(task));
    if (r) return "no error";
    return r.error().message();
  };
  // Longer than the 500 bytes that the case below expects to be kept.
  const std::string long_reason(600, 'x');
  const std::vector<Case> cases = {
      {"an empty protocol record", 'p', "{}",
       [&](Transaction& t) {
         auto r = run(get_protocol_meta(t));
         ASSERT_TRUE(r && *r);
         EXPECT_EQ(**r, ProtocolMeta{});
       }},
      {"protocol flags this build does not know", 'p',
       "{'version': 99, 'local_flags': ['no_v2', 'warp_drive'], 'later': 1}",
       [&](Transaction& t) {
         // Decoding keeps the unknown version and flag name and skips the unknown key "later".
         // Refusing them is left to the separate validate functions, so a caller must run those
         // before relying on the values.
         auto r = run(get_protocol_meta(t));
         ASSERT_TRUE(r && *r);
         EXPECT_EQ((*r)->version, 99u);
         EXPECT_FALSE(validate_protocol_version(99));
         EXPECT_EQ(validate((*r)->local_flags[0]), protocol::ProtocolFlag::NoV2);
         EXPECT_EQ(validate((*r)->local_flags[1]).error().name, "warp_drive");
       }},
      {"a session sync record of an earlier layout", 'y',
       "{'must_send_state': 4, 'pending_eviction_filter': {'x': 1}, 'last_initiated': None}",
       [&](Transaction& t) {
         // The key this record does not have is skipped, and the keys that are absent read as
         // none.
         auto r = run(get_session_sync_meta(t));
         ASSERT_TRUE(r && *r);
         EXPECT_EQ((*r)->must_send_state, SessionSyncMarker(4));
       }},
      {"a session sync record in positional form", 'y', "[4, None, None, None, None, None]",
       [&](Transaction& t) {
         // The six values match the record's fields in number and order, yet only the map form is
         // accepted.
         EXPECT_EQ(error_of(get_session_sync_meta(t)), "invalid type: sequence, expected struct SessionSyncMeta");
       }},
      {"a last initiated sync of another type", 'y', "{'last_initiated': 'soon'}",
       [&](Transaction& t) {
         EXPECT_EQ(error_of(get_session_sync_meta(t)),
                   "invalid type: string \"soon\", expected struct LastInitiatedSessionSync");
       }},
      {"a last initiated sync without its epoch", 'y', "{'last_initiated': {'marker': 1}}",
       [&](Transaction& t) { EXPECT_EQ(error_of(get_session_sync_meta(t)), "missing field `epoch`"); }},
      {"an inbound record of an earlier layout", 'N',
       "{'index': 3, 'offset': 5, 'total_size': 9, 'pending_progress_info': {'reason': 'x'}}",
       [&](Transaction& t) {
         // pending_progress_info is not a field of this record and is dropped. It is not taken for
         // pending_nack_info, which is absent and so reads as none.
         auto r = run(get_inbound_stream_meta(t));
         ASSERT_TRUE(r && *r);
         EXPECT_EQ(**r, (InboundStreamMeta{UpdateFileIndex(3), 5, 9, std::nullopt}));
       }},
      {"an inbound record without its offset", 'N', "{'index': None, 'total_size': 9, 'pending_nack_info': None}",
       [&](Transaction& t) { EXPECT_EQ(error_of(get_inbound_stream_meta(t)), "missing field `offset`"); }},
      {"an over-long negative acknowledgement reason", 'N',
       "{'offset': 0, 'total_size': 0, 'pending_nack_info': {'reason': '" + long_reason + "'}}",
       [&](Transaction& t) {
         // The reason is cut from 600 to 500 bytes and the read succeeds. The index key is absent
         // too, which is allowed because the field is optional.
         auto r = run(get_inbound_stream_meta(t));
         ASSERT_TRUE(r && *r && (*r)->pending_nack_info);
         EXPECT_EQ((*r)->pending_nack_info->reason.size(), 500u);
       }},
      {"a sending file stored with canceled false", 'o',
       "{'initial_index': 0, 'index': 0, 'offset_acked': 0, 'update': {'total_size': 1, 'checksum': [7], "
       "'ack_handling': {'can_be_nacked': False}, 'canceled': False}}",
       [&](Transaction& t) {
         // The writer leaves "canceled" out when it is false, but the reader also takes it spelled
         // out.
         auto r = run(get_outbound_stream_meta(t));
         ASSERT_TRUE(r && *r && (*r)->update);
         EXPECT_FALSE((*r)->update->canceled);
         EXPECT_EQ((*r)->update->checksum, Checksum(std::vector<std::uint8_t>{7}));
       }},
      {"a last-seen time of 7 bytes", 'n', "[1, 2, 3, 4, 5, 6, 7]",
       [&](Transaction& t) { EXPECT_EQ(error_of(get_last_seen(t)), "malformed last_seen encoding"); }},
      {"a last-received time of 9 bytes", 'r', "[1, 2, 3, 4, 5, 6, 7, 8, 9]",
       [&](Transaction& t) {
         // The time must be exactly 8 bytes: 7 fails in the case above and 9 fails here, with no
         // padding or cutting.
         EXPECT_EQ(error_of(get_last_update_received_time(t)), "malformed last_update_received_time encoding");
       }},
      {"a restriction in its map form", 'u', "{'Q': {'c': [{'q': {'0': {'e': 'true'}}, 'r': {'s': None}}]}}",
       [&](Transaction& t) {
         // {'s': None} is read like the plain text 's' that the writer produces.
         auto r = run(get_remote_subscriptions(t));
         ASSERT_TRUE(r && *r);
         EXPECT_EQ((*r)->queries.at("c").begin()->second.applied_restriction,
                   subscription::AppliedRestriction::Suppressed);
       }},
      {"a user priority outside the tiers", 'u', "{'Q': {'c': [{'q': {'0': {'e': 'true'}}, 'p': {'u': 700}}]}}",
       [&](Transaction& t) {
         // 700 is replaced by the user level 600 and the read does not fail.
         auto r = run(get_remote_subscriptions(t));
         ASSERT_TRUE(r && *r);
         EXPECT_EQ((*r)->queries.at("c").begin()->second.priority, types::Priority{600});
       }},
      {"the peer's everything query alone", 'u', "{'Q': {'c': [{'q': {'0': {'e': 'true'}}}]}, 'e': {'s': 12}}",
       [&](Transaction& t) {
         // Returns only the "e" part of the set. In this literal it comes after "Q", so the result
         // does not depend on the key order.
         auto r = run(get_remote_everything_query(t));
         ASSERT_TRUE(r && *r);
         EXPECT_EQ((*r)->scanned_since, 12u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share a letter, so each store replaces the value that the case before it left.
    store(c.letter, cbor2_bytes(c.literal));
    // A handle with an empty cache: the raw write went around the cache of session_.
    SessionMetadata fresh(backend_, inst_.registry());
    auto txn = run(fresh.read_transaction());
    ASSERT_TRUE(txn);
    // An ASSERT that fails inside a check returns from that lambda only, so the remaining cases
    // still run.
    c.check(*txn);
  }

  // A repeated key, which a Python dict cannot hold.
  store('o', test_support::unhex("a4 6d696e697469616c5f696e646578 00 65696e646578 00 6c6f66667365745f61636b6564 00"
                                 "   65696e646578 01"));
  // session_ can be used here without a fresh handle because the stream records are not cached.
  // The repeated key must be an error; neither the first nor the last value of "index" may win
  // silently.
  auto txn = run(session_->read_transaction());
  EXPECT_EQ(error_of(get_outbound_stream_meta(*txn)), "duplicate field `index`");
}

// Round trip of one set that fills all three parts and holds both query kinds under one
// collection.
TEST_F(SessionRecordsTest, SubscriptionSetsReadBackAsWritten) {
  subscription::SyncQuerySet set;
  set.everything = subscription::QueryScanStatus::ScannedSince(40);
  zql::dto::v1::Statement statement;
  statement.e = "SELECT * FROM cars WHERE colour = :c";
  statement.c["hint"] = "x";
  // 399 here and 900 below must come back unchanged, unlike the 700 in the outside-writer test,
  // which was stored as a user priority.
  set.queries["cars"].emplace(subscription::Query(statement),
                              subscription::SubscriptionEntry{subscription::QueryScanStatus::New(), types::Priority{399},
                                                              subscription::AppliedRestriction::Unrestricted});
  set.queries["cars"].emplace(subscription::Query(subscription::LegacyBuilderQuery("true")),
                              subscription::SubscriptionEntry{subscription::QueryScanStatus::ScannedSince(3),
                                                              types::Priority{900},
                                                              subscription::AppliedRestriction::Suppressed});
  set.pending_id_sub_scans["dogs"] = subscription::QueryScanStatus::ScannedSince(2);
  {
    auto txn = write();
    ok(set_local_subscriptions(txn, set));
    ok(set_local_subscriptions_acked(txn, 2));
    ASSERT_TRUE(run(txn.commit()));
  }
  auto txn = run(session_->read_transaction());
  ASSERT_TRUE(txn);
  // One call returns the set together with its acknowledgement level, which was stored by a
  // separate setter.
  auto read = run(get_local_subscriptions_with_acked_status(*txn));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->set, set);
  EXPECT_EQ((*read)->acked, 2u);
  // Only the local set was written, so the peer's set must read as none and not as an empty set.
  auto remote = run(get_remote_subscriptions(*txn));
  ASSERT_TRUE(remote);
  EXPECT_FALSE(remote->has_value());
}

TEST_F(SessionRecordsTest, AcknowledgementLevels) {
  struct Case {
    std::optional<std::uint8_t> set;  // none: nothing stored
    std::uint8_t read;
  };
  // Nothing stored and an explicit 0 must both read as 0.
  for (const Case& c : {Case{std::nullopt, 0}, Case{0, 0}, Case{1, 1}, Case{2, 2}}) {
    SCOPED_TRACE(c.set ? std::to_string(*c.set) : "none");
    auto txn = write();
    if (c.set) ok(set_local_subscriptions_acked(txn, *c.set));
    // Read in the transaction that wrote the level, so the uncommitted value must be visible.
    auto level = run(get_local_subscriptions_acked(txn));
    ASSERT_TRUE(level);
    EXPECT_EQ(*level, c.read);
    // Undoes the level, so the next case and the raw rows stored below do not build on it.
    ASSERT_TRUE(run(txn.rollback()));
  }
  // ["a"] true wins whatever ["q"] holds; a ["q"] that does not decode still fails the read.
  store('a', cbor2_bytes("True"));
  store('q', cbor2_bytes("'yes'"));
  auto txn = run(session_->read_transaction());
  EXPECT_FALSE(run(get_local_subscriptions_acked(*txn)));
}

}  // namespace
}  // namespace zelto::sync_docs::metadata
