// Two peers exchange update files in one process until neither has anything to send; their
// stores then hold the same documents. One row per kind of update that the protocol versions
// and the stores' histories call for.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/runtime.h"

#include "sync_docs/record/trailer.h"
#include "sync_docs/metadata/records/summaries.h"
#include "sync_docs/update/ack/companion.h"
#include "sync_docs/update/update_test_support.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::sync_docs::update::testing {
namespace {

using protocol::ProtocolVersion;

bool contains(const std::vector<std::string>& log, std::string_view entry) {
  return std::ranges::find(log, entry) != log.end();
}
std::string joined(const std::vector<std::string>& log) {
  std::string out;
  for (const auto& e : log) out += e + " ";
  return out;
}

const std::vector<std::string> kCollsExchange{"cars", "boats"};

// Whether the file ends in the XXH3-128 record of everything before it, as `xxhsum -H2` computes
// the digest of those bytes followed by their count (8 bytes, least significant first).
bool trailer_matches_xxhsum(const std::vector<std::uint8_t>& file) {
  const std::size_t t = record::hash_trailer_len();
  if (file.size() < t) return false;
  const std::size_t n = file.size() - t;
  std::vector<std::uint8_t> hashed(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
  for (int i = 0; i < 8; ++i) hashed.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
  test_support::TempDir dir("zelto-update-trailer");
  test_support::write_file(dir / "f", hashed);
  const std::string out = test_support::run_checked("xxhsum -H2 " + test_support::shell_quote((dir / "f").string()));
  // The record's last 16 bytes are the digest, least significant byte first.
  std::vector<std::uint8_t> digest(file.end() - 16, file.end());
  std::reverse(digest.begin(), digest.end());
  return out.substr(0, 32) == test_support::hex(digest);
}

// What a row does to the two stores after a first exchange has brought them together.
enum class Then { Nothing, Changes, Eviction, EpochBump };

struct FlavorCase {
  const char* name;
  ProtocolVersion version;
  Then then;
  // Entries the exchange log must hold (first exchange, then the one after `then`).
  std::vector<std::string> first;
  std::vector<std::string> second;
  // The sessions' setting bytes (record writer, session-sync mode).
  SessionProtocolSettings settings{};
};

SessionProtocolSettings session_sync_mode(std::uint8_t mode) {
  SessionProtocolSettings s;
  s.session_sync_mode_setting = mode;
  return s;
}
SessionProtocolSettings compressed() {
  SessionProtocolSettings s;
  s.record_writer_setting = 1;
  return s;
}

TEST(SyncUpdatesExchange, EveryFlavorEndsInEqualStores) {
  // The older flavors (the legacy epoch reset, diff syncs of modes 1 and 2) and their record
  // formats are followed end to end by tests/protocol_matrix.
  const FlavorCase cases[] = {
      {"session sync then diff sync", ProtocolVersion::V27, Then::Changes, {"a:session_sync", "b:session_sync"}, {"a:diff_sync"}},
      {"oldest record format", ProtocolVersion::V23, Then::Changes, {"a:session_sync", "b:session_sync"}, {"a:diff_sync"}},
      {"session sync after an epoch bump", ProtocolVersion::V27, Then::EpochBump, {"a:session_sync"}, {"a:session_sync"}},
      // B still subscribes to what it evicted: its session sync tells A, which sends the document
      // again, and B integrates it again.
      {"eviction", ProtocolVersion::V27, Then::Eviction, {"a:session_sync"}, {"b:session_sync", "a:diff_sync"}},
      // A session sync of mode 1 carries no summaries: it asks the remote for summary requests,
      // which the sender answers with the summaries asked for.
      {"summary requests and responses", ProtocolVersion::V27, Then::Changes, {"a:session_sync", "b:summary_requests",
       "a:summary_response"}, {"a:diff_sync"}, session_sync_mode(1)},
      {"compressed files", ProtocolVersion::V27, Then::Changes, {"a:session_sync", "b:session_sync"}, {"a:diff_sync"},
       compressed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoSides s;
    Subscriptions sa, sb;
    sa.subscribe("cars");
    sa.subscribe("boats");
    sb.subscribe("cars");
    sb.subscribe("boats");
    s.a.put("cars", "c1", R"({"make":"x","year":1999})");
    s.a.count("cars", "c1", "km", 12);
    s.a.put("boats", "b1", R"({"len":7})");
    s.b.put("cars", "c2", R"({"make":"y"})");
    Session a(s.a, sa, c.version, c.settings), b(s.b, sb, c.version, c.settings);
    ASSERT_TRUE(a.ok() && b.ok());
    int files = 0;
    auto log = converge(a, b, 12, [&](std::string_view from, std::vector<std::uint8_t>& bytes) {
      ++files;
      EXPECT_TRUE(trailer_matches_xxhsum(bytes)) << from << " file " << files;
      if (c.settings.record_writer_setting != 0) {
        static constexpr std::string_view kSnappyStream = "sNaPpY";
        EXPECT_NE(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()).find(kSnappyStream),
                  std::string_view::npos)
            << from << " file " << files << " is not compressed";
      }
    });
    for (const auto& e : c.first) EXPECT_TRUE(contains(log, e)) << e << " in " << joined(log);
    EXPECT_EQ(s.a.dump(kCollsExchange), s.b.dump(kCollsExchange)) << joined(log);
    EXPECT_EQ(s.b.dump(kCollsExchange)["cars"].size(), 2u);

    switch (c.then) {
      case Then::Nothing: break;
      case Then::Changes:
        s.a.put("cars", "c1", R"({"make":"z"})");
        s.a.count("cars", "c1", "km", -2);
        s.a.remove("boats", "b1");
        s.a.put("boats", "b2", R"({"len":9})");
        break;
      case Then::EpochBump: s.a.bump_epoch(); s.a.put("boats", "b3", R"({"len":1})"); break;
      case Then::Eviction: s.b.evict("cars", "c1"); break;
    }
    auto second = converge(a, b);
    for (const auto& e : c.second) EXPECT_TRUE(contains(second, e)) << e << " in " << joined(second);
    EXPECT_EQ(s.a.dump(kCollsExchange), s.b.dump(kCollsExchange)) << joined(second);
  }
}

// A file damaged on the way fails its hash record at the receiver: a Nack, nothing of it in the
// store; the sender rolls its update back and the next file, undamaged, brings the stores together.
TEST(SyncUpdatesExchange, ADamagedFileIsRefusedAndSentAgain) {
  TwoSides s;
  Subscriptions sa, sb;
  sb.subscribe("cars");
  Session a(s.a, sa, ProtocolVersion::V27), b(s.b, sb, ProtocolVersion::V27);
  ASSERT_TRUE(a.ok() && b.ok());
  auto first = converge(a, b);
  s.a.put("cars", "c1", R"({"v":1})");
  s.a.put("cars", "c2", R"({"v":2})");
  auto damaged = converge(a, b, 12, [&](std::string_view from, std::vector<std::uint8_t>& bytes) {
    if (from == "a" && bytes.size() > record::hash_trailer_len() + 8) bytes[bytes.size() / 2] ^= 0x40;
  });
  ASSERT_FALSE(damaged.empty());
  EXPECT_NE(damaged.back().find("a:nack"), std::string::npos) << joined(damaged);
  EXPECT_TRUE(s.b.dump({"cars"})["cars"].empty());
  auto again = converge(a, b);
  EXPECT_TRUE(contains(again, "a:diff_sync")) << joined(again);
  EXPECT_EQ(s.a.dump({"cars"}), s.b.dump({"cars"})) << joined(again);
}

// The Ack of a sent file reads the file's companion and never the file: it succeeds with the file
// gone. A companion that is missing, damaged or another file's is passed over for the file, and
// the remote's summaries are acknowledged all the same.
// Each companion case is met by the check the Ack makes, and by a check made before the Ack came
// and before the companion changed: that check's finding holds only while the companion's bytes
// are those it checked, and one dropped before it ended leaves the Ack its own check.
TEST(SyncUpdatesExchange, TheAckReadsTheCompanionOrElseTheFile) {
  enum class Companion { IntactFileGone, Missing, Damaged, OfAnotherFile };
  enum class Check { AtTheAck, Ahead, AheadDropped };
  const std::pair<const char*, Companion> cases[] = {{"intact, the file gone", Companion::IntactFileGone},
                                                     {"missing", Companion::Missing},
                                                     {"damaged", Companion::Damaged},
                                                     {"of another file", Companion::OfAnotherFile}};
  const std::pair<const char*, Check> checks[] = {{"checked at the Ack", Check::AtTheAck},
                                                  {"checked ahead", Check::Ahead},
                                                  {"a check ahead dropped", Check::AheadDropped}};
  for (const auto& [check_name, check] : checks) {
    for (const auto& [name, companion] : cases) {
      SCOPED_TRACE(std::string(name) + ", " + check_name);
      TwoSides s;
      Subscriptions sa, sb;
      sb.subscribe("cars");
      Session a(s.a, sa, ProtocolVersion::V27), b(s.b, sb, ProtocolVersion::V27);
      ASSERT_TRUE(a.ok() && b.ok());
      converge(a, b);
      s.a.put("cars", "c1", R"({"v":1})");
      s.a.put("cars", "c2", R"({"v":2})");
      ASSERT_TRUE(deliver_progress(b, a).has_value());
      auto sent = create_update(a);
      ASSERT_TRUE(sent.has_value() && sent->has_value());
      const storage::UpdateFile& file = (*sent)->file;
      ASSERT_TRUE(s.a.run(file.read_companion()).has_value()) << "the companion is made with the file";
      std::optional<documents_peer::CompanionCheck> ahead;
      if (check != Check::AtTheAck) {
        ahead = s.a.run([&]() -> runtime::Task<documents_peer::CompanionCheck> {
          auto started = documents_peer::DocumentsPeer::start_companion_check(file, sent_checksum(**sent));
          // Ended before the companion changes below, or dropped before it could end.
          for (int turns = 0; check == Check::Ahead && !started.is_finished() && turns < 1'000'000; ++turns) {
            co_await runtime::yield();
          }
          EXPECT_TRUE(check != Check::Ahead || started.is_finished()) << "the check ahead ended";
          co_return started;
        }());
        if (check == Check::AheadDropped) ahead.reset();
      }
      auto receipt = receive_update(a, b, **sent);
      ASSERT_TRUE(receipt.has_value() && receipt->is_ack());

      switch (companion) {
        case Companion::IntactFileGone: ASSERT_TRUE(s.a.run(s.a.blob->remove(file.path())).has_value()); break;
        case Companion::Missing: ASSERT_TRUE(s.a.run(file.remove_companion()).has_value()); break;
        case Companion::Damaged: {
          auto bytes = s.a.run(file.read_companion()).value();
          bytes[bytes.size() / 2] ^= 0x40;
          ASSERT_TRUE(s.a.run(file.write_companion(bytes, false)).has_value());
          break;
        }
        case Companion::OfAnotherFile: {
          // Whole and well-formed, but bound to another hash record: trusted, it would acknowledge
          // nothing.
          auto other = sent_checksum(**sent).bytes;
          other.back() ^= 0x01;
          auto bytes = AckCompanionBuilder{}.finish(std::vector<std::uint8_t>(other.begin(), other.end())).value();
          ASSERT_TRUE(s.a.run(file.write_companion(bytes, false)).has_value());
          break;
        }
      }
      ASSERT_TRUE(
          answer_update(a, b, **sent, *receipt, companion != Companion::IntactFileGone, std::move(ahead)).has_value());

      for (const char* id : {"c1", "c2"}) {
        auto stored = s.a.run([&]() -> runtime::Task<metadata::Summaries> {
          auto txn = co_await a.peer().metadata().write_transaction();
          EXPECT_TRUE(txn.has_value());
          auto got = co_await metadata::get_summary(*txn, "cars", types::DocumentId::from_trusted_str(id));
          co_return got.value_or(metadata::Summaries{});
        }());
        EXPECT_TRUE(stored.r.has_value()) << id << ": the remote's summary is acknowledged";
      }
      EXPECT_EQ(s.a.dump({"cars"}), s.b.dump({"cars"}));
    }
  }
}

// A change the sending store traces travels with its diff when both peers speak tracing: the
// receiving store then tracks the same change. Without the flag on both sides no trace goes out.
TEST(SyncUpdatesExchange, TracedChangesTravelWithTheirDiffs) {
  for (const bool both_trace : {true, false}) {
    SCOPED_TRACE(both_trace ? "both peers trace" : "the remote does not trace");
    TwoSides s;
    s.a.inst.set<configuration::StringList>("propagation_trace_auto_trace_collections", {"cars"});
    Subscriptions sa, sb;
    sb.subscribe("cars");
    SessionProtocolSettings settings;
    settings.flags.local.insert(protocol::ProtocolFlag::SupportsPropagationTrace);
    if (both_trace) settings.flags.remote.insert(protocol::ProtocolFlag::SupportsPropagationTrace);
    Session a(s.a, sa, ProtocolVersion::V27, settings), b(s.b, sb, ProtocolVersion::V27, settings);
    ASSERT_TRUE(a.ok() && b.ok());
    (void)converge(a, b);
    s.a.put("cars", "c1", R"({"v":1})");
    ASSERT_EQ(s.a.store->propagation_tracker()->tracked_count(), 1u);
    auto log = converge(a, b);
    EXPECT_TRUE(contains(log, "a:diff_sync")) << joined(log);
    EXPECT_EQ(s.a.dump({"cars"}), s.b.dump({"cars"})) << joined(log);
    EXPECT_EQ(s.b.store->propagation_tracker()->tracked_count(), both_trace ? 1u : 0u);
  }
}

// The Ack of a large file leaves the sender's other tasks their turns: hashing the companion and
// reading its every entry never waits, so that is done off the session's thread, and what the Ack
// does there goes in steps of a few records. A task that only takes turns meanwhile never waits
// for more than a part of what reading the companion alone costs (read in place, that was one
// step). Counted in the thread's processor time, which a busy machine does not stretch.
TEST(SyncUpdatesExchange, TheAckOfALargeFileLeavesOtherTasksTheirTurns) {
  constexpr std::uint64_t kDocs = 3000;
  TwoSides s;
  // Metadata written in batches of a hundred rows: each batch is one step of the Ack.
  s.a.inst.set<std::uint64_t>("sqlite_batch_size", 100);
  Subscriptions sa, sb;
  sb.subscribe("cars");
  Session a(s.a, sa, ProtocolVersion::V27), b(s.b, sb, ProtocolVersion::V27);
  ASSERT_TRUE(a.ok() && b.ok());
  converge(a, b);
  s.a.put_many("cars", "c", 0, kDocs);
  ASSERT_TRUE(deliver_progress(b, a).has_value());
  auto sent = create_update(a);
  ASSERT_TRUE(sent.has_value() && sent->has_value());
  const SentFile& file = **sent;
  auto companion = s.a.run(file.file.read_companion());
  ASSERT_TRUE(companion.has_value());

  const auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto checksum = sent_checksum(file);
  std::vector<std::uint8_t> bytes = *companion;
  const auto read_start = cpu_now();
  const std::span<const std::uint8_t> hash_record(checksum.bytes.data(), checksum.bytes.size());
  ASSERT_TRUE(read_ack_companion(std::move(bytes), hash_record).has_value());
  const std::chrono::nanoseconds reading = cpu_now() - read_start;

  struct Turns {
    std::atomic<bool> stop{false};
    std::chrono::nanoseconds longest{};
  } turns;
  // Takes one turn after another until told to stop, noting the most processor time its thread
  // spent elsewhere between two of them.
  auto take_turns = [&cpu_now](Turns& t) -> runtime::Task<void> {
    auto thread = std::this_thread::get_id();
    for (auto last = cpu_now(); !t.stop.load();) {
      co_await runtime::yield();
      const auto now = cpu_now();
      if (std::this_thread::get_id() == thread) t.longest = std::max(t.longest, now - last);
      thread = std::this_thread::get_id();
      last = now;
    }
  };
  auto acked = s.a.run([&]() -> runtime::Task<error::Result<void>> {
    auto taker = runtime::Handle::current().spawn("turn_taker", take_turns(turns));
    co_await runtime::yield();
    auto txn = co_await a.peer().update_acked(file.file, sent_checksum(file), {});
    turns.stop.store(true);
    (void)co_await taker.join();
    if (!txn) co_return std::unexpected(std::move(txn.error()));
    auto committed = co_await txn->commit();
    EXPECT_TRUE(committed.has_value());
    co_return error::Result<void>{};
  }());
  ASSERT_TRUE(acked.has_value()) << acked.error().message();
  const auto ms = [](std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  EXPECT_LT(turns.longest * 2, reading) << "the longest wait for a turn, " << ms(turns.longest)
                                        << " ms, beside reading the companion, " << ms(reading) << " ms";

  auto stored = s.a.run([&]() -> runtime::Task<metadata::Summaries> {
    auto txn = co_await a.peer().metadata().write_transaction();
    EXPECT_TRUE(txn.has_value());
    auto got = co_await metadata::get_summary(*txn, "cars", Side::doc_id(Side::padded("c", 0)));
    co_return got.value_or(metadata::Summaries{});
  }());
  EXPECT_TRUE(stored.r.has_value()) << "the remote's summary is acknowledged";
}

}  // namespace
}  // namespace zelto::sync_docs::update::testing
