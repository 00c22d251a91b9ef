// Creating a cycle's file: its hash record (checked with xxhsum), the stored position, and the
// cycles that end with nothing to send or are interrupted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync_docs/machine/outbound_sync/outbound_test_support.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/record/trailer.h"
#include "sync_docs/update/create/trigger.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/fsync_count.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "tlv/envelope.h"

namespace zelto::sync_docs::machine::outbound_sync {
namespace {

using namespace std::chrono_literals;
using testing::OutboundFixture;

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(OutboundCreate, FileEndsWithOneHashRecordOverEveryByteBeforeIt) {
  ASSERT_TRUE(test_support::tool_available("xxhsum"));
  OutboundFixture f;
  f.a().put("cars", "c1", R"({"wheels": 4})");
  auto [s, m] = f.next(OutboundUpdateSequencer::begin(7));
  ASSERT_TRUE(m);
  ASSERT_TRUE(std::holds_alternative<AwaitingAck>(s.state())) << s.debug();

  const auto bytes = f.a().read_file(f.outbound_file(7).path());
  const std::size_t trailer_len = record::hash_trailer_len();
  ASSERT_GT(bytes.size(), trailer_len);
  const std::span<const std::uint8_t> body(bytes.data(), bytes.size() - trailer_len);
  const std::span<const std::uint8_t> trailer(bytes.data() + body.size(), trailer_len);
  auto digest = tlv::decode_strict(trailer);
  ASSERT_TRUE(digest) << "the last bytes are one hash record";
  ASSERT_EQ(digest->type_tags.size(), 1u);
  EXPECT_EQ(digest->type_tags.front(), tlv::TypeTag::XXH3_128);

  // The digest of a stream is XXH3-128 over its bytes and then their count (8 bytes, little
  // endian), which xxhsum computes from the same input.
  std::string input(body.begin(), body.end());
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xff));
  int status = 0;
  const std::string out = test_support::run_with_input("xxhsum -H2 -", input, &status);
  ASSERT_EQ(test_support::exit_code(status), 0) << out;
  // The record holds the digest least significant byte first; xxhsum prints it most significant first.
  const auto d = digest->value.bytes();
  EXPECT_EQ(out.substr(0, 32), hex(std::vector<std::uint8_t>(d.rbegin(), d.rend())));

  // The message is the whole file; the stored position names it with its size and that record.
  const auto* payload = m->get_if<message::UpdatePayload>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->index().value(), 7u);
  EXPECT_EQ(payload->total_size(), bytes.size());
  auto stored = f.stored_meta();
  ASSERT_TRUE(stored && stored->update);
  EXPECT_EQ(stored->initial_index, 7u);
  EXPECT_EQ(stored->index.value(), 7u);
  EXPECT_EQ(stored->update->total_size, bytes.size());
  EXPECT_EQ(std::vector<std::uint8_t>(stored->update->checksum.bytes.begin(), stored->update->checksum.bytes.end()),
            std::vector<std::uint8_t>(trailer.begin(), trailer.end()));
  EXPECT_FALSE(stored->update->canceled);
  const auto& awaiting = std::get<AwaitingAck>(s.state());
  EXPECT_TRUE(std::holds_alternative<OutboundUpdateStart::Created>(awaiting.start.v));
  EXPECT_EQ(awaiting.update_meta, *stored->update);
}

TEST(OutboundCreate, NothingToSendLeavesNoFileAndKeepsTheIndex) {
  for (bool throttled : {false, true}) {
    OutboundFixture f(OutboundFixture::Options{protocol::ProtocolVersion::V27, std::nullopt, false});
    const auto epoch = f.store_epoch();
    f.in_meta([&](metadata::Transaction& txn) -> runtime::Task<void> {
      metadata::SessionSyncMeta m;
      m.last_initiated = metadata::LastInitiatedSessionSync{message::SessionSyncMarker(0), epoch, 0, std::nullopt};
      m.must_await_state = message::SessionSyncMarker(0);
      { auto done_ = co_await metadata::set_session_sync_meta(txn, m); EXPECT_TRUE(done_.has_value()); }
      { auto done_ = co_await metadata::set_acked_local_epoch(txn, epoch); EXPECT_TRUE(done_.has_value()); }
      const subscription::SyncQuerySet none;
      { auto done_ = co_await metadata::set_local_subscriptions(txn, none); EXPECT_TRUE(done_.has_value()); }
      { auto done_ = co_await metadata::set_local_subscriptions_acked(txn, 2); EXPECT_TRUE(done_.has_value()); }
    });
    if (throttled) f.a().inst.set<bool>(kThrottleParameter, true);

    auto [s, m] = f.next(OutboundUpdateSequencer::begin(7));
    EXPECT_FALSE(m);
    ASSERT_TRUE(s.is_idle()) << s.debug();
    const auto& idle = std::get<OutboundWait>(s.state());
    EXPECT_EQ(idle.next_index, OutboundIndexInfo::initial(7));
    EXPECT_FALSE(idle.pending_trigger);
    if (throttled) {
      EXPECT_EQ(idle.delay_deadline, f.clock.now() + 250ms);
    } else {
      EXPECT_FALSE(idle.delay_deadline);
    }
    EXPECT_FALSE(f.run(f.outbound_file(7).size()));
    auto stored = f.stored_meta();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->index.value(), 7u);
    EXPECT_FALSE(stored->update);
    EXPECT_EQ(f.run([&]() -> runtime::Task<std::optional<std::uint64_t>> {
      auto txn = co_await f.state().documents_peer.metadata().write_transaction();
      auto seen = co_await metadata::get_last_seen(*txn);
      co_return seen ? *seen : std::nullopt;
    }()), std::optional<std::uint64_t>(time::wall_clock())) << "the attempt's time is stored as last seen";
  }
}

TEST(OutboundCreate, DiffLimitInterruptionForcesProgressAndRetriesAfterAGrowingWait) {
  OutboundFixture f(OutboundFixture::Options{protocol::ProtocolVersion::V27, 1, true});
  for (int i = 0; i < 3; ++i) f.a().put("cars", "c" + std::to_string(i), R"({"n": 1})");
  f.a().inst.set<std::uint32_t>(update::kInitialDiffLimitParameter, 2);
  f.settle_for_diff_sync(f.b_subs.channel.second.borrow()->to_sync_queries());

  auto [s, m] = f.next(OutboundUpdateSequencer::begin(7));
  EXPECT_FALSE(m);
  ASSERT_TRUE(std::holds_alternative<OutboundActivating>(s.state())) << s.debug();
  EXPECT_TRUE(f.signals().should_force_progress());
  const auto& act = std::get<OutboundActivating>(s.state());
  EXPECT_EQ(act.cycle.index, OutboundIndexInfo::initial(7));
  EXPECT_EQ(act.retry_at, f.clock.now() + 100ms);
  EXPECT_EQ(s.readiness(), Readiness(NotReady{f.clock.now() + 100ms, WaitKind::AwaitDeadline}));
  auto stored = f.stored_meta();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->index.value(), 7u);
  EXPECT_FALSE(stored->update);
  EXPECT_FALSE(f.run(f.outbound_file(7).size()));

  // Asked again before the deadline: no attempt (the wait would have grown otherwise).
  auto [again, none] = f.next(std::move(s));
  EXPECT_FALSE(none);
  ASSERT_TRUE(std::holds_alternative<OutboundActivating>(again.state()));
  EXPECT_EQ(std::get<OutboundActivating>(again.state()).retry.current(), 200ms);

  // At the deadline the creation runs again: it sends a file, or (while the remote's session state
  // is awaited) finds nothing to send; either way the attempt ran instead of waiting longer.
  f.clock.advance(100ms);
  EXPECT_TRUE(is_ready(again.readiness()));
  auto [after, msg] = f.next(std::move(again));
  if (const auto* still = std::get_if<OutboundActivating>(&after.state())) {
    EXPECT_EQ(still->retry.current(), 400ms);
    EXPECT_EQ(still->retry_at, f.clock.now() + 200ms);
  } else {
    EXPECT_TRUE(msg || std::holds_alternative<OutboundWait>(after.state())) << after.debug();
  }
}

// The fsync policy decides whether a created file (and the directory that names it) is flushed
// before the stream names it. The parameter store takes the two words in any case, the policy
// only as written: another spelling flushes, with a warning.
TEST(OutboundCreate, TheFsyncPolicyDecidesWhetherTheNewFileIsFlushed) {
  struct Case {
    std::optional<std::string> text;  // none: the default
    bool flushed;
    bool warned;
  };
  const Case cases[] = {
      {std::nullopt, false, false},
      {"Never", false, false},
      {"OnCreation", true, false},
      {"oncreation", true, true},
      {"never", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(default)"));
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Warn);
    logging::ScopedSinks scoped(logging::installed_sinks_and(sink));
    OutboundFixture f;
    if (c.text) f.a().inst.set<std::string>(kFsyncPolicyParameter, *c.text);
    f.a().put("cars", "c1", R"({"wheels": 4})");
    const std::filesystem::path file = f.a().blob->working_dir() / f.outbound_file(7).path();
    // The content is flushed while it is still the temporary file, before it takes the file's
    // name; then the name, in its directory.
    auto staged_flushes = test_support::FsyncCount::files_in(f.a().dir() / "zelto_tmp");
    test_support::FsyncCount file_flushes(file);
    test_support::FsyncCount dir_flushes(file.parent_path());
    auto [s, m] = f.next(OutboundUpdateSequencer::begin(7));
    ASSERT_TRUE(m) << "a file was created";
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(staged_flushes.count() > 0, c.flushed) << staged_flushes.count();
    EXPECT_EQ(file_flushes.count(), 0u);
    EXPECT_EQ(dir_flushes.count() > 0, c.flushed) << dir_flushes.count();
    std::size_t warnings = 0;
    for (const auto& e : sink->events()) warnings += e.message == "invalid value for system parameter" ? 1 : 0;
    EXPECT_EQ(warnings > 0, c.warned);
  }
}

}  // namespace
}  // namespace zelto::sync_docs::machine::outbound_sync
