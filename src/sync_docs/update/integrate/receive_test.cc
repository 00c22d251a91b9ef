/*
 * Checks how the result of integrating one received update file turns into an answer, stored
 * bookkeeping and a committed or dropped transaction. The first tests call the two bookkeeping
 * functions directly on SessionSyncMeta values in memory. The fixture tests then run
 * integrate_checked_update against a metadata backend, with a small coroutine in place of the
 * integration that reads the records, writes a probe epoch and returns the answer the test chose.
 * The fixture commits any transaction handed back and later reads the metadata in a new one, so a
 * test sees only what was really committed.
 */
#include "sync_docs/update/integrate/receive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "sync_docs/metadata/database/test_backend.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/record/record_test_util.h"
#include "sync_docs/record/trailer_test_support.h"
#include "sync_docs/subscription/query_set.h"

namespace zelto::sync_docs::update {
namespace {

using Marker = message::SessionSyncMarker;
using metadata::LastInitiatedSessionSync;
using metadata::SessionSyncMeta;
using protocol::ProtocolVersion;
using A = error::OutdatedSessionStateAssumption;

// A marker with no successor: storing or comparing it works, but asking for the next one must
// fail.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Lets the case tables write plain numbers, with an empty optional for no marker. Zero is a real
// marker and differs from none.
std::optional<Marker> mk(std::optional<std::uint64_t> v) { return v ? std::optional<Marker>(Marker(*v)) : std::nullopt; }

// The default epoch 7 is the one the outdated-epoch cases compare against. The last two fields
// stay empty; the test that needs a subscription hash sets it afterwards.
LastInitiatedSessionSync initiated(std::uint64_t marker, std::uint64_t epoch = 7) {
  return LastInitiatedSessionSync{Marker(marker), epoch, std::nullopt, std::nullopt};
}

TEST(ReceiveSessionSync, IntegratedFileSettlesTheBookkeeping) {
  struct Case {
    const char* name;
    SessionSyncMeta before;
    // Same order as the marker parameters of apply_integrated_session_sync; {} in a row means the
    // file carried no such marker.
    std::optional<std::uint64_t> end, expected, enclosed;
    bool triggers;
    SessionSyncMeta want;
  };
  // Starts from a default record and sets just the fields a row names, so everything else is
  // expected to stay empty.
  auto meta = [](auto f) {
    SessionSyncMeta m;
    f(m);
    return m;
  };
  const std::vector<Case> cases = {
      {"completed sync without await", {}, 3, {}, {}, false, meta([](auto& m) { m.last_integrated_complete = Marker(3); })},
      {"completed the awaited sync", meta([](auto& m) { m.must_await_state = Marker(3); }), 3, {}, {}, false,
       meta([](auto& m) { m.last_integrated_complete = Marker(3); })},
      {"completed an older sync than awaited", meta([](auto& m) { m.must_await_state = Marker(5); }), 3, {}, {}, false,
       meta([](auto& m) {
         // Sync 3 is older than the awaited 5, so the wait stays in place, yet 3 is still recorded
         // as the last completed one. In the row before, 3 meets the awaited 3 and the wait is
         // cleared.
         m.must_await_state = Marker(5);
         m.last_integrated_complete = Marker(3);
       })},
      {"expected raises send", meta([](auto& m) { m.send_summary_requests = Marker(2); }), {}, 4, {}, false,
       meta([](auto& m) { m.send_summary_requests = Marker(4); })},
      {"expected never lowers send", meta([](auto& m) { m.send_summary_requests = Marker(6); }), {}, 4, {}, false,
       meta([](auto& m) { m.send_summary_requests = Marker(6); })},
      {"enclosed reaches await", meta([](auto& m) { m.await_summary_requests = Marker(2); }), {}, {}, 2, false, {}},
      {"enclosed below await", meta([](auto& m) { m.await_summary_requests = Marker(3); }), {}, {}, 2, false,
       meta([](auto& m) { m.await_summary_requests = Marker(3); })},
      {"trigger after an initiated sync", meta([](auto& m) { m.last_initiated = initiated(4); }), {}, {}, {}, true,
       meta([](auto& m) {
         // The new marker is the last initiated one plus one, here 4 + 1 = 5. With none initiated,
         // as in the next row, numbering starts at 0.
         m.last_initiated = initiated(4);
         m.must_send_state = Marker(5);
       })},
      {"trigger with none initiated", {}, {}, {}, {}, true, meta([](auto& m) { m.must_send_state = Marker(0); })},
      {"largest markers", meta([](auto& m) { m.must_await_state = Marker(kMax); }), kMax, kMax, kMax, false,
       meta([](auto& m) {
         // Without a trigger no successor is needed, so the largest value passes through all three
         // markers without an overflow. The awaited marker is reached and therefore cleared.
         m.last_integrated_complete = Marker(kMax);
         m.send_summary_requests = Marker(kMax);
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionSyncMeta m = c.before;
    ASSERT_TRUE(apply_integrated_session_sync(m, mk(c.end), mk(c.expected), mk(c.enclosed), c.triggers).has_value());
    // Compares the whole record, so a change to a field the row does not mention fails as well.
    EXPECT_EQ(m, c.want);
  }
}

// The last initiated session sync at the largest marker cannot be followed: the session resets and
// nothing of the file's bookkeeping is kept.
TEST(ReceiveSessionSync, TriggerPastTheLargestMarkerResets) {
  SessionSyncMeta m;
  m.last_initiated = initiated(kMax);
  // The call below also passes a completed sync 2 and expected requests 3. Both would show in this
  // comparison if they were applied before the overflow was noticed.
  const SessionSyncMeta before = m;
  auto r = apply_integrated_session_sync(m, Marker(2), Marker(3), std::nullopt, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get_if<error::ResetRequired::MonotonicOverflow>(), nullptr) << r.error().message();
  EXPECT_EQ(m, before);
}

TEST(ReceiveOutdatedAssumption, DecidesWhetherASessionSyncIsNeeded) {
  struct Case {
    const char* name;
    ProtocolVersion v;
    std::optional<LastInitiatedSessionSync> last;
    A assumption;
    std::optional<std::uint64_t> want_must_send;
  };
  // These differ in the actual epoch. Against a sync initiated at marker 4 in epoch 7, the first
  // needs nothing new, while the second makes that sync outdated and asks for marker 5.
  const A epoch_7 = A::local_epoch("5", "7", 7);
  const A epoch_8 = A::local_epoch("5", "8", 8);
  // In the basis rows, an actual basis of 5 lies past the initiated marker 4 and asks for sync 5,
  // while a basis of 4 is already covered. The last row succeeds at protocol 20 without any
  // request; the same assumption at 19 is an error, tested further down.
  const std::vector<Case> cases = {
      {"protocol 17 never asks", ProtocolVersion::V17, std::nullopt, epoch_8, std::nullopt},
      {"nothing initiated", ProtocolVersion::V18, std::nullopt, epoch_7, 0},
      {"initiated at the actual epoch", ProtocolVersion::V18, initiated(4, 7), epoch_7, std::nullopt},
      {"initiated at an older epoch", ProtocolVersion::V27, initiated(4, 7), epoch_8, 5},
      {"basis newer than initiated", ProtocolVersion::V27, initiated(4), A::local_session_basis("3", "Anticipated(5)", 5), 5},
      {"basis as initiated", ProtocolVersion::V27, initiated(4), A::local_session_basis("3", "Initiated(4)", 4),
       std::nullopt},
      {"subscriptions without a stored hash", ProtocolVersion::V27, initiated(4),
       A::local_subscriptions("AA", "BB"), std::nullopt},
      {"unconvertible hash at 20", ProtocolVersion::V20, std::nullopt,
       A::unconvertible_subscriptions_hash(error::dyn_error("no legacy form")), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionSyncMeta m;
    m.last_initiated = c.last;
    ASSERT_TRUE(handle_outdated_assumption(m, c.assumption, c.v).has_value());
    EXPECT_EQ(m.must_send_state, mk(c.want_must_send));
    // The last initiated sync is only an input to the decision. A needed sync is noted in
    // must_send_state and nothing is marked as initiated yet.
    EXPECT_EQ(m.last_initiated, c.last);
  }
}

TEST(ReceiveOutdatedAssumption, SubscriptionsHashComparedWithTheInitiatedOne) {
  SessionSyncMeta m;
  m.last_initiated = initiated(4);
  m.last_initiated->subscription_hash = metadata::ByteArray{{0xAB, 0x01}};
  // The assumption carries the hash as text, so the stored bytes are rendered through the same
  // debug form instead of spelling that form out here.
  const std::string same = subscription::SubscriptionsRecordHash{{0xAB, 0x01}}.debug();
  ASSERT_TRUE(handle_outdated_assumption(m, A::local_subscriptions("00", same), ProtocolVersion::V27).has_value());
  // Must hold before the second call, which reuses the same record: only then does the 5 below
  // come from the differing hash.
  EXPECT_FALSE(m.must_send_state.has_value());
  ASSERT_TRUE(handle_outdated_assumption(m, A::local_subscriptions("00", "CDEF"), ProtocolVersion::V27).has_value());
  EXPECT_EQ(m.must_send_state, mk(5));
}

TEST(ReceiveOutdatedAssumption, FailuresByProtocol) {
  SessionSyncMeta m;
  auto disabled = handle_outdated_assumption(
      m, A::unconvertible_subscriptions_hash(error::dyn_error("no legacy form")), ProtocolVersion::V19);
  ASSERT_FALSE(disabled.has_value());
  EXPECT_EQ(disabled.error().kind(), error::Error::Kind::DisableRequired);

  // The sync was initiated in epoch 1 and the actual epoch is 2, so a new one is needed, but the
  // largest marker has no successor. The call fails with a reset and leaves must_send_state empty.
  m.last_initiated = initiated(kMax, 1);
  auto reset = handle_outdated_assumption(m, A::local_epoch("1", "2"), ProtocolVersion::V18);
  ASSERT_FALSE(reset.has_value());
  ASSERT_NE(reset.error().reset_required(), nullptr);
  EXPECT_NE(reset.error().reset_required()->get_if<error::ResetRequired::MonotonicOverflow>(), nullptr);
  EXPECT_FALSE(m.must_send_state.has_value());
}

using metadata::Transaction;
using runtime::Task;
using Bytes = std::vector<std::uint8_t>;

// A session's metadata and a stand-in for the integration that writes the acknowledged-epoch
// record (so that a rollback shows) and answers as told.
class ReceiveFlow : public ::testing::Test {
 protected:
  // Drives a coroutine to its end on the test instance, so the test bodies can stay plain
  // functions.
  template <class T>
  T run(Task<T> t) {
    return inst_.run(std::move(t));
  }

  void put_meta(const SessionSyncMeta& m) {
    // The lambda captures nothing and gets its values as parameters, because parameters live in
    // the coroutine's own frame while captures live in the lambda object.
    run([](const metadata::SessionMetadata& s, SessionSyncMeta m) -> Task<void> {
      auto txn = co_await s.write_transaction();
      EXPECT_TRUE(txn.has_value());
      auto w = co_await metadata::set_session_sync_meta(*txn, m);
      EXPECT_TRUE(w.has_value());
      // Needed for the record to stay: a transaction dropped without a commit is rolled back.
      auto c = co_await txn->commit();
      EXPECT_TRUE(c.has_value());
    }(session_, m));
  }
  struct Stored {
    SessionSyncMeta meta;
    std::optional<std::uint64_t> epoch;
  };
  // Reads through a transaction that is never committed, so looking changes nothing. It must run
  // after receive() has finished, to show what was kept.
  Stored stored() {
    return run([](const metadata::SessionMetadata& s) -> Task<Stored> {
      auto txn = co_await s.write_transaction();
      EXPECT_TRUE(txn.has_value());
      auto m = co_await metadata::get_session_sync_meta(*txn);
      auto e = co_await metadata::get_acked_local_epoch(*txn);
      // The first value_or peels off the read result and the second the optional record, so an
      // absent record gives a default SessionSyncMeta or an empty epoch.
      co_return Stored{m.value_or(std::nullopt).value_or(SessionSyncMeta{}), e.value_or(std::nullopt)};
    }(session_));
  }

  // Receives `file` with the stand-in answering `answer`; commits what the receipt hands back.
  ReceiveResult receive(Bytes file, error::Result<IntegratedFile> answer, ProtocolVersion v = ProtocolVersion::V27,
                        bool check_first = false) {
    // The file and the answer are held in this coroutine's frame. The two lambdas below refer to
    // them, which works because the frame lives until integrate_checked_update has been awaited.
    return run([](ReceiveFlow* self, Bytes file, error::Result<IntegratedFile> answer, ProtocolVersion v,
                  bool check_first) -> Task<ReceiveResult> {
      auto open = [self, &file]() -> Task<error::Result<tlv::io::DynRead>> {
        // Each call must yield a new reader at the start of the file, since a file checked first
        // is opened again for its integration.
        ++self->opens_;
        co_return tlv::io::DynRead(std::make_unique<tlv::io::VecRead>(file));
      };
      auto integrate = [self, &answer](Transaction& txn, const SessionSyncMeta&,
                                       ReceivedFileCheck& check) -> Task<error::Result<IntegratedFile>> {
        ++self->integrations_;
        // Reading through check.records() is what feeds the hash. Stopping early is allowed,
        // because verify() reads whatever is left.
        auto reader = record::RecordReader::open(check.records(), record::DocSyncRecordVersion::V14);
        // A damaged file may fail to read at any record; the stand-in then answers as told anyway.
        EXPECT_TRUE(reader.has_value() || self->damaged_files_);
        record::Record rec = record::NoOpRecord{};
        // The bound of 1000 keeps the loop finite whatever the bytes decode to. next() is empty at
        // the end of the records and holds an error when a record could not be read.
        for (int guard = 0; reader && guard < 1000; ++guard) {
          auto next = reader->next(rec);
          if (!next) break;
          EXPECT_TRUE(next->has_value() || self->damaged_files_) << "the trailer must not reach the records";
          if (!*next) break;
          ++self->records_seen_;
        }
        // The probe is written even when the answer is an error or the file is damaged. A later
        // epoch of 99 means this transaction was committed, and no epoch means it was rolled back.
        auto w = co_await metadata::set_acked_local_epoch(txn, 99);
        EXPECT_TRUE(w.has_value());
        co_return answer;
      };
      auto r = co_await integrate_checked_update(self->session_, v, open, integrate, check_first);
      if (r && r->second) {
        // take() moves the transaction out, so the result passed on to the test no longer holds
        // one.
        auto txn = r->second.take();
        auto c = co_await txn->commit();
        EXPECT_TRUE(c.has_value());
      }
      co_return r;
    }(this, std::move(file), std::move(answer), v, check_first));
  }

  Bytes good_file() {
    return record::test_util::finished_update_file({record::SenderEpochRecord{1}, record::EndSessionSyncRecord{4}}).file;
  }

  backend_sqlite3::testing::Instance inst_;
  std::shared_ptr<metadata::testing::FaultyBackend> backend_ = std::make_shared<metadata::testing::FaultyBackend>();
  // Built from the two members above it, so their declaration order matters: members are
  // initialised in this order and destroyed in reverse.
  metadata::SessionMetadata session_{backend_, inst_.registry()};
  bool damaged_files_ = false;
  int opens_ = 0;
  int integrations_ = 0;
  int records_seen_ = 0;
};

TEST_F(ReceiveFlow, IntegratedFileIsAckedWithItsTransaction) {
  IntegratedFile f;
  f.end_session_sync = Marker(4);
  f.num_diffs = 3;
  f.num_redundant_diffs = 1;
  auto r = receive(good_file(), f);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->first, UpdateReceipt::ack(3, 1));
  EXPECT_EQ(records_seen_, 2);
  EXPECT_EQ(opens_, 1);
  auto s = stored();
  EXPECT_EQ(s.epoch, std::optional<std::uint64_t>(99));
  EXPECT_EQ(s.meta.last_integrated_complete, mk(4));
}

// A damaged file is answered with a Nack for a bad file whatever the integration said, and nothing
// the integration wrote stays. Read once, by the integration; or, checked first, never integrated.
TEST_F(ReceiveFlow, DamagedFileIsNackedAndNothingOfItStays) {
  const Bytes file = good_file();
  std::vector<Bytes> damaged;
  // Flips one bit in the first, the middle and the last byte; a fourth copy loses its last three
  // bytes.
  for (std::size_t at : {std::size_t{0}, file.size() / 2, file.size() - 1}) {
    damaged.push_back(file);
    damaged.back()[at] ^= 0x04;
  }
  damaged.push_back(file);
  damaged.back().resize(file.size() - 3);
  damaged_files_ = true;
  for (const bool check_first : {false, true}) {
    SCOPED_TRACE(check_first ? "checked first" : "checked while integrated");
    opens_ = integrations_ = 0;
    for (std::size_t i = 0; i < damaged.size(); ++i) {
      SCOPED_TRACE(i);
      auto r = receive(damaged[i], IntegratedFile{}, ProtocolVersion::V27, check_first);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_TRUE(r->first.is_nack());
      EXPECT_EQ(r->first.as_nack()->reason.str(), kBadUpdateFileReason);
      EXPECT_FALSE(r->second.has_value());
    }
    // Both modes open each of the four files once. When checked first, a damaged file is refused
    // before the second open, so the integration runs 0 times instead of 4.
    EXPECT_EQ(opens_, static_cast<int>(damaged.size()));
    EXPECT_EQ(integrations_, check_first ? 0 : static_cast<int>(damaged.size()));
    EXPECT_FALSE(stored().epoch.has_value());
  }
}

TEST_F(ReceiveFlow, RefusedFilesKeepOnlyTheirBookkeeping) {
  struct Case {
    const char* name;
    ProtocolVersion v;
    error::Error answer;
    std::optional<std::string> nack;  // none: the error is returned
    bool keeps_txn;
    std::optional<std::uint64_t> must_send;
  };
  const std::vector<Case> cases = {
      {"file without records", ProtocolVersion::V27,
       error::Error::bad_update_file(error::dyn_error("Update contained no records!")), std::string(kBadUpdateFileReason),
       false, std::nullopt},
      {"outdated epoch at 17", ProtocolVersion::V17, error::Error(A::local_epoch("1", "2")),
       A::local_epoch("1", "2").message(), true, std::nullopt},
      {"outdated epoch at 18", ProtocolVersion::V18, error::Error(A::local_epoch("1", "2")),
       A::local_epoch("1", "2").message(), true, 0},
      {"reset", ProtocolVersion::V27, error::Error(error::ResetRequired::monotonic_overflow("scan sequence number")),
       std::nullopt, false, std::nullopt},
  };
  // These two checks pick rows by index, so reordering or inserting cases changes what they test.
  EXPECT_EQ(integration_outcome_label(std::unexpected(cases[0].answer)), "empty_update");
  EXPECT_EQ(integration_outcome_label(std::unexpected(cases[3].answer)), "error");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an empty backend, otherwise a must_send_state stored by one row would show up
    // in the next. The session has to be rebuilt too, as it still refers to the old backend.
    backend_ = std::make_shared<metadata::testing::FaultyBackend>();
    session_ = metadata::SessionMetadata(backend_, inst_.registry());
    auto r = receive(good_file(), std::unexpected(c.answer), c.v);
    if (!c.nack) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.answer);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_TRUE(r->first.is_nack());
      EXPECT_EQ(r->first.as_nack()->reason.str(), *c.nack);
    }
    auto s = stored();
    EXPECT_FALSE(s.epoch.has_value()) << "the integration's writes are rolled back";
    // At protocol 18 marker 0 is stored although the probe epoch is gone, which shows that the
    // bookkeeping was committed in a different transaction from the integration's writes.
    EXPECT_EQ(s.meta.must_send_state, mk(c.must_send));
  }
}

TEST_F(ReceiveFlow, SessionSyncPastTheLargestMarkerResets) {
  SessionSyncMeta m;
  m.last_initiated = initiated(kMax);
  // Has to be committed before receive(), which loads this record from the store at the start of
  // the integration.
  put_meta(m);
  IntegratedFile f;
  f.triggers_session_sync = true;
  auto r = receive(good_file(), f);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().reset_required(), nullptr);
  // The integration itself succeeded and wrote its probe, but the trigger has no marker after the
  // largest one. The error hands back no transaction, so the write is rolled back.
  EXPECT_FALSE(stored().epoch.has_value());
}

}  // namespace
}  // namespace zelto::sync_docs::update
