// Negotiating between two peers whose storage holds what an earlier session left: our first
// Progress from the stored inbound stream, the outbound stream rebuilt from the remote's first
// Progress, and the messages Negotiating refuses.
#include "sync_docs/machine/negotiating/negotiating.h"

#include <gtest/gtest.h>

#include "sync_docs/machine/machine_test_support.h"
#include "sync_docs/metadata/records/protocol_meta.h"
#include "sync_docs/metadata/records/stream_meta.h"

namespace zelto::sync_docs::machine::negotiating {
namespace {

using message::AckPayload;
using message::DocMessage;
using message::NackPayload;
using message::ProgressPayload;
using message::UpdateFileIndex;
using protocol::ProtocolVersion;
using testing::LogCapture;
using testing::MachinePair;
using testing::MetricsCapture;
using update::testing::Side;

// What an earlier session of `side` stored: its protocol, and the given stream records and files.
struct Stored {
  std::optional<metadata::InboundStreamMeta> inbound;
  std::optional<std::vector<std::uint8_t>> inbound_file;
  std::optional<metadata::OutboundStreamMeta> outbound;
  std::optional<std::size_t> outbound_file_size;
};

void store(Side& side, ProtocolVersion version, const Stored& s) {
  auto claimed = side.claim();
  bool ok = side.run([&]() -> runtime::Task<bool> {
    auto txn = co_await claimed.storage()->metadata()->write_transaction();
    if (!txn) co_return false;
    const protocol::ProtocolFlags flags{protocol::ProtocolFlag::Ds509Fix};
    auto protocol = co_await metadata::set_protocol_meta(*txn, metadata::ProtocolMeta::from_validated(version, flags, flags));
    if (!protocol) co_return false;
    if (s.inbound) {
      auto in = co_await metadata::set_inbound_stream_meta(*txn, *s.inbound);
      if (!in) co_return false;
    }
    if (s.outbound) {
      auto out = co_await metadata::set_outbound_stream_meta(*txn, *s.outbound);
      if (!out) co_return false;
    }
    co_return (co_await txn->commit()).has_value();
  }());
  ASSERT_TRUE(ok);
  if (s.inbound_file) side.write_file(claimed.inbound_update(*s.inbound->index), *s.inbound_file);
  if (s.outbound_file_size) {
    side.write_file(claimed.outbound_update(s.outbound->index), std::vector<std::uint8_t>(*s.outbound_file_size, 1));
  }
}

const ProgressPayload* progress_of(const testing::MachineResult& r) {
  if (!r || !*r) return nullptr;
  return (*r)->get_if<ProgressPayload>();
}

// Our first Progress says where the stored inbound stream stands.
TEST(NegotiatingFirstProgress, TellsWhereTheStoredInboundStreamStands) {
  struct Case {
    const char* name;
    metadata::InboundStreamMeta meta;
    std::optional<std::vector<std::uint8_t>> file;
    message::ProgressDecision decision;
  };
  const std::vector<Case> cases{
      {"first session", {}, std::nullopt, AckPayload{}},
      {"expecting 4", {UpdateFileIndex(4), 0, 0, std::nullopt}, std::nullopt, AckPayload{UpdateFileIndex(4), 0, {}}},
      {"recovering 7 at 300", {UpdateFileIndex(7), 300, 0, std::nullopt}, std::vector<std::uint8_t>(300, 3),
       AckPayload{UpdateFileIndex(7), 300, {}}},
      {"a lost file restarts at 0", {UpdateFileIndex(4), 1000, 5000, std::nullopt}, std::nullopt,
       AckPayload{UpdateFileIndex(4), 0, {}}},
      {"a pending Nack", {UpdateFileIndex(9), 0, 0, metadata::NackInfo{message::LimitedText("refused")}}, std::nullopt,
       NackPayload{UpdateFileIndex(9), message::NackType::Everything, message::LimitedText("refused")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachinePair pair(ProtocolVersion::V27);
    store(pair.peers.a, ProtocolVersion::V27, Stored{c.meta, c.file, std::nullopt, std::nullopt});
    pair.start();
    auto first = pair.a.next();
    const auto* p = progress_of(first);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->decision, c.decision);
    EXPECT_EQ(pair.a.state(), "Negotiating");
    // Sent once only.
    auto again = pair.a.next();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
}

TEST(NegotiatingFirstProgress, AFileReceivedBeforeTheEndIsProcessedFirst) {
  LogCapture logs;
  MachinePair pair(ProtocolVersion::V27);
  pair.peers.b.put("cars", "\"one\"", R"({"make":"b"})");
  pair.subs_a.subscribe("cars");
  std::vector<std::uint8_t> bytes;
  std::uint64_t index = 40;
  {
    update::testing::Session from_b(pair.peers.b, pair.subs_b, ProtocolVersion::V27);
    from_b.next_index = index;
    auto sent = update::testing::create_update(from_b);
    ASSERT_TRUE(sent && *sent);
    bytes = pair.peers.b.read_file((*sent)->file.path());
  }
  store(pair.peers.a, ProtocolVersion::V27,
        Stored{metadata::InboundStreamMeta{UpdateFileIndex(index), bytes.size(), bytes.size(), std::nullopt}, bytes,
               std::nullopt, std::nullopt});
  pair.start();
  auto first = pair.a.next();
  const auto* p = progress_of(first);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->decision, message::ProgressDecision(AckPayload{UpdateFileIndex(index + 1), 0, std::nullopt}));
  EXPECT_TRUE(logs.has("an update file was previously fully received but was not processed; it will now be "
                       "processed as we resume the session"));
}

TEST(NegotiatingReceive, RefusesWhatComesOutOfOrderAndFollowsResetAndDisable) {
  struct Case {
    const char* name;
    std::vector<DocMessage> messages;  // the last one decides
    std::string outcome;               // the error text, or the state
  };
  DocMessage ack(message::ProgressPayload{AckPayload{}, {}});
  auto update = [] {
    return DocMessage(*message::UpdatePayload::try_new(UpdateFileIndex(1), 0, 4, message::ChunkBytes(std::vector<std::uint8_t>(4, 1))));
  };
  const std::vector<Case> cases{
      {"second Progress", {ack, ack}, "Message received out of order: Progress"},
      {"Update", {update()}, "Message received out of order: Update"},
      {"UpdateCanceled", {DocMessage(message::UpdateCanceledPayload{UpdateFileIndex(1)})},
       "Message received out of order: UpdateCanceled"},
      {"Reset", {DocMessage(message::ResetPayload{UpdateFileIndex(3), message::LimitedText("why")})}, "Resetting"},
      {"Disable", {DocMessage(message::DisablePayload{message::LimitedText("stop")})}, "Disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachinePair pair(ProtocolVersion::V27);
    pair.start();
    for (std::size_t i = 0; i + 1 < c.messages.size(); ++i) ASSERT_TRUE(pair.a.receive(c.messages[i]));
    auto r = pair.a.receive(c.messages.back());
    if (r) {
      EXPECT_EQ(pair.a.state(), c.outcome);
    } else {
      EXPECT_EQ(r.error().message(), c.outcome);
    }
  }
}

// ---- the outbound resume as the machine takes it: the remote's first Progress against what A stored

// A number as an offset from `base` ("i", "i+1", "i-1"), so that table rows can name indices that
// are drawn at random.
std::string relative(std::uint64_t n, std::uint64_t base) {
  if (n == base) return "i";
  return n > base ? "i+" + std::to_string(n - base) : "i-" + std::to_string(base - n);
}

// The cause under which the only reset so far was counted.
std::string reset_cause(const MetricsCapture& metrics) {
  auto resets = metrics.matching("zelto.replication.session_resets{cause=\"");
  if (resets.size() != 1) return "resets counted: " + std::to_string(resets.size());
  const auto from = resets[0].find("cause=\"") + 7;
  return resets[0].substr(from, resets[0].find('"', from) - from);
}

// A receives the remote's first Progress `p`; then, once it has sent its own, what its outbound
// side does, with indices relative to `i`: "reset <cause>", "idle <next index>", "begins" (a new
// stream), "update <index> at <offset or end>" or "canceled <index>" (its next message).
std::string resume_outcome(MachinePair& pair, const MetricsCapture& metrics, message::ProgressDecision p,
                           std::uint64_t i) {
  auto r = pair.a.receive(DocMessage(ProgressPayload{std::move(p), {}}));
  if (!r) return "failed: " + r.error().message();
  if (pair.a.state() == "Resetting") return "reset " + reset_cause(metrics);
  if (pair.a.state() != "Negotiating") return "state " + std::string(pair.a.state());
  // Our Progress completes the negotiation and is the first message of Syncing.
  auto ours = pair.a.next();
  if (progress_of(ours) == nullptr || pair.a.state() != "Syncing") return "no Progress into Syncing";
  const std::string debug = pair.a.machine->debug();
  constexpr std::string_view kIdle = "outbound: Idle { next_index: ";
  if (const auto at = debug.find(kIdle); at != std::string::npos) {
    const std::uint64_t next = std::stoull(debug.substr(at + kIdle.size()));
    const bool triggered = debug.find("pending_trigger: None", at) == std::string::npos;
    return "idle " + relative(next, i) + (triggered ? "" : " without trigger");
  }
  if (debug.find("outbound: Activating") != std::string::npos) return "begins";
  auto m = pair.a.next(1 << 20);
  if (!m || !*m) return "nothing sent: " + debug;
  if (const auto* u = (*m)->get_if<message::UpdatePayload>()) {
    const std::string offset = u->offset() == u->total_size() ? "end" : std::to_string(u->offset());
    return "update " + relative(u->index().value(), i) + " at " + offset;
  }
  if (const auto* c = (*m)->get_if<message::UpdateCanceledPayload>()) {
    // The remote's verdict on it is all that is left to wait for.
    const bool waits = pair.a.machine->readiness() == Readiness(NotReady{std::nullopt, WaitKind::AwaitMessage});
    return "canceled " + relative(c->index.value(), i) + (waits ? "" : " still ready");
  }
  return "sent " + (*m)->debug();
}

// The first file of A's session was on its way (`sent` bytes of it went out, none acknowledged)
// when the session ended; A's machine is created again over the same storage.
struct InFlight {
  std::uint64_t index = 0;
  std::uint64_t size = 0;
};

std::optional<InFlight> end_with_file_in_flight(MachinePair& pair, std::size_t sent) {
  pair.subs_b.subscribe("cars");
  pair.peers.a.put("cars", "\"one\"", R"({"make":"a"})");
  pair.start();
  pair.negotiate();
  if (::testing::Test::HasFatalFailure()) return std::nullopt;
  auto m = pair.a.next(sent);
  const auto* u = m && *m ? (*m)->get_if<message::UpdatePayload>() : nullptr;
  if (u == nullptr || u->total_size() <= sent) {
    ADD_FAILURE() << "A's first message is not part of a file: " << (m && *m ? (*m)->debug() : "none");
    return std::nullopt;
  }
  InFlight in_flight{u->index().value(), u->total_size()};
  pair.a.machine.reset();
  pair.a.machine = pair.create(pair.peers.a, pair.subs_a, 33);
  if (!pair.a.machine) return std::nullopt;
  return in_flight;
}

message::ProgressDecision ack_of(std::optional<std::uint64_t> index, std::uint64_t offset = 0) {
  std::optional<UpdateFileIndex> named;
  if (index) named = UpdateFileIndex(*index);
  return AckPayload{named, offset, std::nullopt};
}
message::ProgressDecision nack_of(std::uint64_t index) {
  return NackPayload{UpdateFileIndex(index), message::NackType::Everything, message::LimitedText("refused")};
}

// A file in flight: the remote's first Progress says how much of it arrived (go on sending from
// there), that it was processed (the stream moves on), or names what A never sent (reset).
TEST(NegotiatingOutboundResume, AFileInFlightGoesOnWhereTheRemoteStands) {
  constexpr std::size_t kSent = 16;
  enum class Kind { Ack, Nack };
  struct Case {
    const char* name;
    Kind kind;
    std::optional<std::int64_t> index;  // relative to the file's; none: an Ack naming no file
    std::int64_t offset;                // -1: one past the file's end, -2: its end
    std::string outcome;
  };
  const Case cases[] = {
      {"part of it arrived", Kind::Ack, 0, kSent, "update i at 16"},
      {"none of it arrived", Kind::Ack, 0, 0, "update i at 0"},
      {"all of it arrived, not yet processed", Kind::Ack, 0, -2, "update i at end"},
      {"the remote refuses it as it stands", Kind::Nack, 0, 0, "update i at 0"},
      {"more than was sent", Kind::Ack, 0, -1, "reset unexpected_progress_offset"},
      {"processed: the next is expected", Kind::Ack, 1, 0, "idle i+1"},
      {"refused after it arrived", Kind::Nack, 1, 0, "idle i+1"},
      {"part of the next", Kind::Ack, 1, 5, "reset unexpected_progress_index"},
      {"a file A never sent", Kind::Ack, 2, 0, "reset unexpected_progress_index"},
      {"a file before the stream", Kind::Nack, -1, 0, "reset unexpected_progress_index"},
      {"no file named", Kind::Ack, std::nullopt, 0, "reset unexpected_progress_index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsCapture metrics;
    MachinePair pair(ProtocolVersion::V27);
    auto in_flight = end_with_file_in_flight(pair, kSent);
    ASSERT_TRUE(in_flight);
    const std::uint64_t i = in_flight->index;
    std::optional<std::uint64_t> index;
    if (c.index) index = i + static_cast<std::uint64_t>(*c.index);
    const std::uint64_t offset = c.offset == -1   ? in_flight->size + 1
                                 : c.offset == -2 ? in_flight->size
                                                  : static_cast<std::uint64_t>(c.offset);
    auto p = c.kind == Kind::Ack ? ack_of(index, offset) : nack_of(*index);
    EXPECT_EQ(resume_outcome(pair, metrics, p, i), c.outcome);
  }
}

// Once the stream has moved past its first file, a Progress naming no file means the remote forgot
// the session, whatever the protocol version; an Ack of the position A stored picks the stream up.
TEST(NegotiatingOutboundResume, AProgressNamingNoFileAfterProgressWasMadeResets) {
  struct Case {
    ProtocolVersion version;
    std::optional<std::int64_t> index;  // relative to the first file's
    std::uint64_t offset;
    std::string outcome;
  };
  const Case cases[] = {
      {ProtocolVersion::V25, std::nullopt, 0, "reset session_forgotten_by_remote"},
      {ProtocolVersion::V27, std::nullopt, 0, "reset session_forgotten_by_remote"},
      {ProtocolVersion::V27, 1, 0, "idle i+1"},
      {ProtocolVersion::V27, 1, 3, "reset data_verification_failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(protocol::to_string(c.version)) + " " + (c.index ? "Ack(i+1)" : "Ack(None)"));
    MetricsCapture metrics;
    MachinePair pair(c.version);
    auto in_flight = end_with_file_in_flight(pair, 16);
    ASSERT_TRUE(in_flight);
    const std::uint64_t i = in_flight->index;
    // The remote processed the first file before this session ended too.
    ASSERT_EQ(resume_outcome(pair, metrics, ack_of(i + 1), i), "idle i+1");
    pair.a.machine.reset();
    pair.a.machine = pair.create(pair.peers.a, pair.subs_a, 44);
    ASSERT_TRUE(pair.a.machine);
    std::optional<std::uint64_t> index;
    if (c.index) index = i + static_cast<std::uint64_t>(*c.index);
    EXPECT_EQ(resume_outcome(pair, metrics, ack_of(index, c.offset), i), c.outcome);
  }
}

// A canceled file (it was gone when the session resumed): from protocol 27 it stays canceled and
// is announced with UpdateCanceled; before, the remote's Progress at its index is taken as its Nack,
// and anything else resets.
TEST(NegotiatingOutboundResume, ACanceledFileByProtocolVersion) {
  constexpr std::uint64_t i = 9;
  struct Case {
    ProtocolVersion version;
    bool can_be_nacked;
    message::ProgressDecision p;
    std::string outcome;
  };
  const Case cases[] = {
      {ProtocolVersion::V27, true, ack_of(i), "canceled i"},
      {ProtocolVersion::V27, true, ack_of(i, 4), "canceled i"},
      {ProtocolVersion::V27, true, nack_of(i + 1), "idle i+1"},
      {ProtocolVersion::V27, true, ack_of(i + 1), "reset sending_update_canceled"},
      {ProtocolVersion::V27, false, ack_of(i), "reset sending_update_canceled"},
      {ProtocolVersion::V26, true, ack_of(i), "idle i+1"},
      {ProtocolVersion::V26, true, nack_of(i), "idle i+1"},
      {ProtocolVersion::V26, true, ack_of(i, 4), "reset sending_update_canceled"},
      {ProtocolVersion::V26, true, ack_of(i + 1), "reset sending_update_canceled"},
      {ProtocolVersion::V26, false, ack_of(i), "reset sending_update_canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(protocol::to_string(c.version)) + " " + DocMessage(ProgressPayload{c.p, {}}).debug() +
                 (c.can_be_nacked ? "" : " (cannot be nacked)"));
    MetricsCapture metrics;
    MachinePair pair(c.version);
    metadata::OutboundStreamMeta stored{5, UpdateFileIndex(i), 0, std::nullopt};
    metadata::SendingUpdateFileMeta file;
    file.total_size = 40;
    file.ack_handling.can_be_nacked = c.can_be_nacked;
    stored.update = file;
    // The file itself is not there: the resume marks it canceled.
    store(pair.peers.a, c.version, Stored{std::nullopt, std::nullopt, stored, std::nullopt});
    pair.start();
    EXPECT_EQ(resume_outcome(pair, metrics, c.p, i), c.outcome);
  }
}

TEST(NegotiatingOutboundResume, WithoutAStoredStreamOnlyAProgressNamingNoFileIsAccepted) {
  const std::pair<message::ProgressDecision, std::string> cases[] = {
      {ack_of(std::nullopt), "begins"},
      {ack_of(5), "reset session_forgotten_by_local"},
      {nack_of(5), "reset session_forgotten_by_local"},
  };
  for (const auto& [p, outcome] : cases) {
    SCOPED_TRACE(DocMessage(ProgressPayload{p, {}}).debug());
    MetricsCapture metrics;
    MachinePair pair(ProtocolVersion::V27);
    pair.start();
    EXPECT_EQ(resume_outcome(pair, metrics, p, 0), outcome);
  }
}

}  // namespace
}  // namespace zelto::sync_docs::machine::negotiating
