// Negotiating between two peers whose storage holds what an earlier session left: our first
// Progress from the stored inbound stream, the outbound stream rebuilt from the remote's first
// Progress, and the messages Negotiating refuses.
#include "sync_docs/machine/negotiating/negotiating.h"

#include <gtest/gtest.h>

#include "sync_docs/machine/machine_test_support.h"
#include "sync_docs/metadata/protocol_meta.h"
#include "sync_docs/metadata/stream_meta.h"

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

}  // namespace
}  // namespace zelto::sync_docs::machine::negotiating
