// The duplex carrier that the session tests run on, with sessions that follow a script: what
// the other tests take for granted of it (an arrival abandons a readiness wait, a cut loses what
// is in flight and ends both loops) holds.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "sync_docs/session/session_test_support.h"
#include "runtime/notify.h"
#include "time/backend.h"

namespace zelto::sync_docs::machine::testing {
namespace {

message::DocMessage reset(std::string reason) {
  return message::DocMessage(message::ResetPayload{std::nullopt, limited_text::LimitedText(std::move(reason))});
}
std::string reason_of(const message::DocMessage& m) { return std::string(m.get_if<message::ResetPayload>()->reason.str()); }

// Ready `ready_after` after each ask while it has something to send; never ready otherwise.
struct ScriptedSession {
  std::deque<message::DocMessage> to_send;
  time::Duration ready_after{};
  std::vector<std::string> received;
  std::vector<time::Instant> received_at;
  int readiness_waits = 0;
  // Waits for more to send instead of saying that only a message can help.
  bool stay_ready = false;

  // Told when a test gives the session more to send while it has nothing.
  runtime::Notify more;

  runtime::Task<bool> becomes_ready() {
    if (to_send.empty() && !stay_ready) co_return false;
    while (to_send.empty()) {
      auto woken = more.wait();
      co_await std::move(woken);
    }
    ++readiness_waits;
    auto d = time::delay_for(ready_after);
    (void)co_await d.wait();
    co_return true;
  }
  runtime::Task<std::expected<std::optional<message::DocMessage>, std::string>> get_next_message(std::size_t) {
    if (to_send.empty()) co_return std::optional<message::DocMessage>{};
    auto m = std::move(to_send.front());
    to_send.pop_front();
    co_return std::optional<message::DocMessage>(std::move(m));
  }
  runtime::Task<std::expected<void, std::string>> receive_message(message::DocMessage m) {
    received.push_back(reason_of(m));
    received_at.push_back(time::Instant::now());
    if (received.back() == "fail") co_return std::unexpected(std::string("refused"));
    co_return std::expected<void, std::string>{};
  }
};

TEST(SyncSessionsCarrier, ArrivalsAbandonReadinessWaitsAndCutsLoseWhatIsInFlight) {
  VirtualPump pump;
  ScriptedSession a, b;
  a.to_send = {reset("a1"), reset("a2")};
  a.ready_after = 1s;
  a.stay_ready = true;
  // B would be ready only in an hour: A's messages reach it long before.
  b.to_send = {reset("b1")};
  b.ready_after = 1h;
  const auto start = pump.now();
  {
    DuplexCarrier<ScriptedSession> carrier(pump.handle(), a, b, protocol::ProtocolVersion::V27);
    carrier.start();
    ASSERT_TRUE(pump.until([&] { return b.received.size() == 2; }, 10min));
    EXPECT_EQ(b.received, (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(b.received_at[1] - start, 2s);
    // Each arrival abandoned a wait, which began again after it.
    EXPECT_GE(b.readiness_waits, 3);
    ASSERT_TRUE(pump.until([&] { return a.received.size() == 1; }, 2h));
    EXPECT_TRUE(pump.until([&] { return carrier.idle(); }));

    // A frame on its way when the connection goes is lost; both loops end.
    a.to_send = {reset("lost")};
    a.ready_after = 0s;
    a.more.notify();
    carrier.observe([&](int from, const message::DocMessage&) {
      if (from == 0) carrier.cut();
      return Verdict::Deliver;
    });
    b.to_send.push_back(reset("never asked"));
    ASSERT_TRUE(pump.until([&] { return carrier.ended(); }, 1min));
    EXPECT_EQ(b.received.size(), 2u);
    EXPECT_EQ(carrier.end(0)->reason, "cut");
    EXPECT_EQ(carrier.in_flight(1), 0u);
  }

  // A session's failure ends both loops, with the failure on the side that had it.
  a.to_send = {reset("fail")};
  DuplexCarrier<ScriptedSession> again(pump.handle(), a, b, protocol::ProtocolVersion::V27);
  again.start();
  ASSERT_TRUE(pump.until([&] { return again.ended(); }, 1min));
  EXPECT_EQ(again.end(1)->reason, "receive error: refused");
  EXPECT_FALSE(again.end(0)->is_error());
}

}  // namespace
}  // namespace zelto::sync_docs::machine::testing
