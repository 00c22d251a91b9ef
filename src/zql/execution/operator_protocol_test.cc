/*
 * Checks the finishing rules and error forwarding, first against fakes and then over real
 * exchanges. A table gives each combination of stops, end of stream and reset along with its
 * expected effects, and one test runs every row through both the task form and the inline form.
 * The last test reads back what a consumer would see after an upstream error.
 */
#include "zql/execution/operator_protocol.h"

#include <gtest/gtest.h>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "runtime/test_util.h"
#include "zql/exchange/async_exchange.h"
#include "zql/execution/testing/fake_exchange.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution {
namespace {

using testing::FakeReceiver;
using testing::FakeSender;

// The four fields after the name set up the exchanges and the eos_sent argument; the remaining
// five are the effects expected of finish_operator. The inline form's differences are derived in
// the test.
struct Case {
  const char* name;
  bool input_stopped, output_stopped, eos_sent, input_reset;
  // Expected: output stopped, input stopped, output closed, internal error sent, warning logged.
  bool stops_output, stops_input, closes, sends_error, warns;
};

// Entries are positional. In the "mid-pass" row all four conditions are false, neither side is
// stopped, and the last three values expect a close, an error and a warning. In the first two rows
// both stop flags are true, because the test stops one side and the rule must stop the other.
const Case kCases[] = {
    {"input stopped", true, false, false, false, true, true, false, false, false},
    {"output stopped", false, true, false, false, true, true, false, false, false},
    {"after an end of stream", false, false, true, false, false, false, true, false, false},
    {"no pass streaming", false, false, false, true, false, false, true, false, false},
    {"mid-pass", false, false, false, false, false, false, true, true, true},
};

// Counts only events at Warn whose whole message matches; each comparison adds 0 or 1.
std::size_t warnings(const logging::CaptureSink& sink, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : sink.events()) n += e.level == logging::Level::Warn && e.message == message;
  return n;
}

TEST(OperatorProtocolTest, FinishingRules) {
  auto rt = runtime::testing::make_runtime(1, runtime::Flavor::current_thread);
  for (const Case& c : kCases) {
    // Fakes and sink are rebuilt for each form, so a stop, an error or a warning from one run
    // cannot satisfy the checks of the next.
    for (bool inline_form : {false, true}) {
      auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
      logging::ScopedSinks sinks({sink});
      FakeSender output;
      FakeReceiver input;
      if (c.input_stopped) input.stop();
      if (c.output_stopped) output.stop();
      input.reset_state = c.input_reset;
      if (inline_form) {
        finish_inline_operator(output, input, c.eos_sent, "filter", "test");
      } else {
        rt.block_on(finish_operator(output, input, c.eos_sent, "filter", "test"));
      }
      // Adds the row's name and form to any failure below, which would otherwise show only the
      // values compared.
      SCOPED_TRACE(std::string(c.name) + (inline_form ? " inline" : ""));
      EXPECT_EQ(output.is_stopped(), c.stops_output);
      EXPECT_EQ(input.is_stopped(), c.stops_input);
      // An inline stage's serial input is never reset-idle, so only an end of stream closes
      // without a warning.
      const bool warns = inline_form ? (c.warns || (c.closes && !c.eos_sent)) : c.warns;
      // The close is expected to be the same in both forms; they differ only in the error and the
      // warning. For "no pass streaming" the task form closes silently, while the inline form
      // closes with a warning.
      EXPECT_EQ(output.closed, c.closes);
      if (inline_form) {
        EXPECT_TRUE(output.errors.empty());
        EXPECT_EQ(warnings(*sink, "inline operator closed sender without a prior EOS (sync close cannot send error)"),
                  warns ? 1u : 0u);
      } else {
        // This has to be an ASSERT: it leaves the test on a wrong count, so front() below is not
        // called on an empty list.
        ASSERT_EQ(output.errors.size(), c.sends_error ? 1u : 0u);
        if (c.sends_error) {
          EXPECT_EQ(output.errors.front().message(),
                    "ZQL Internal execution error: operator filter closed without sending EOS");
        }
        EXPECT_EQ(warnings(*sink, "operator closed sender without a prior EOS; sending internal error"),
                  warns ? 1u : 0u);
      }
    }
  }
}

TEST(OperatorProtocolTest, ForwardingAnErrorThatIsRefusedIsOnlyLogged) {
  auto rt = runtime::testing::make_runtime(1, runtime::Flavor::current_thread);
  // The two outcomes exclude each other: an accepted error is recorded and logs nothing, a refused
  // one is logged once and not recorded.
  for (bool refuse : {false, true}) {
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    logging::ScopedSinks sinks({sink});
    FakeSender output;
    output.refuse_errors = refuse;
    rt.block_on(forward_error(output, Error(zql_shared::EvalError::internal_execution_error("boom")), "test"));
    EXPECT_EQ(output.errors.size(), refuse ? 0u : 1u);
    std::size_t logged = 0;
    for (const auto& e : sink->events()) {
      logged += e.level == logging::Level::Debug && e.message == "Failed to forward error: ZQL Internal execution error: boom";
    }
    EXPECT_EQ(logged, refuse ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zelto::zql::execution

namespace zelto::zql::execution {
namespace {

// An operator whose first input is an error: the error goes on unchanged, and since the upstream
// error left the input mid-pass, the operator's missing end of stream is reported after it. After
// a completed pass the same error only closes the output.
TEST(OperatorProtocolTest, FirstValueAnErrorOverRealExchanges) {
  auto rt = runtime::testing::make_runtime(2);
  for (bool after_a_pass : {false, true}) {
    auto upstream = exchange::make_async_exchange<value::Item, Error>(8, 16);
    auto downstream = exchange::make_async_exchange<value::Item, Error>(8, 16);
    auto seen = rt.block_on([](exchange::AsyncExchange<value::Item, Error> up, exchange::AsyncExchange<value::Item, Error> down,
                               bool after_a_pass) -> runtime::Task<std::vector<std::string>> {
      auto boom = Error(zql_shared::EvalError::internal_execution_error("boom"));
      // One coroutine plays producer, operator and consumer in turn, so each send must complete
      // without a reader waiting; the exchange holds the value until the receive below.
      auto sent = co_await up.sender->error(std::move(boom));
      EXPECT_TRUE(sent.has_value());
      auto received = co_await up.receiver->receive();
      // Two layers are checked: the outer result is present, so the exchange has not ended, and
      // the inner one holds an error rather than a row.
      EXPECT_TRUE(received && !received->has_value());
      co_await forward_error(*down.sender, std::move(received->error()), "test");
      // after_a_pass is handed over as eos_sent. When false, the upstream is neither stopped nor
      // reset at this point, so the rule that sends an internal error applies.
      co_await finish_operator(*down.sender, *up.receiver, after_a_pass, "scan", "test");
      std::vector<std::string> out;
      // Reads until the exchange reports its end. That relies on finish_operator having closed the
      // output; otherwise the loop would wait forever.
      while (true) {
        auto value = co_await down.receiver->receive();
        if (!value) break;
        out.push_back(value->has_value() ? "row" : value->error().message());
      }
      co_return out;
    }(std::move(upstream), std::move(downstream), after_a_pass));
    // With after_a_pass true the consumer sees just "boom". With false it sees "boom" and then the
    // missing end of stream, in that order.
    std::vector<std::string> expected{"ZQL Internal execution error: boom"};
    if (!after_a_pass) expected.push_back("ZQL Internal execution error: operator scan closed without sending EOS");
    EXPECT_EQ(seen, expected) << after_a_pass;
  }
}

}  // namespace
}  // namespace zelto::zql::execution
