/*
 * Checks what happens to log traffic held back and delivered later. Most tests install a buffer as
 * the thread's sink, log inside a block, leave it, and then call dump_to with a recording sink
 * whose log is compared with what a live sink would have seen. The last test does the same with
 * HeldEvents, whose events go to the process sinks on release or destruction. The blocks matter:
 * the scoped sinks must be gone before the replay is examined, and spans close at the closing
 * brace.
 */
#include "logging/pre_tracing.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "logging/test_sink.h"

namespace zelto::logging::pre_tracing {
namespace {

// Accepts everything but events of the target "skipped".
class Target final : public Sink {
 public:
  bool enabled(Level, std::string_view target) const noexcept override { return target != "skipped"; }
  void on_event(const Event& e) override {
    std::string spans;
    // The walk goes from the innermost span to the root, and each name is put in front, so the
    // text reads outermost first: message "inside" under "outer" becomes "event outer/inside".
    for (const SpanRecord* s = e.span; s != nullptr; s = s->parent().get()) spans = s->name() + "/" + spans;
    log.push_back(fmt::format("event {}{}", spans, e.message));
    for (const auto& f : e.fields) log.push_back(fmt::format("field {}={}", f.name, format_value(f.value)));
  }
  void on_span_new(const SpanRecord& s) override { log.push_back("new " + s.name()); }
  void on_span_enter(const SpanRecord& s) override { log.push_back("enter " + s.name()); }
  void on_span_exit(const SpanRecord& s) override { log.push_back("exit " + s.name()); }
  void on_span_record(const SpanRecord& s, const Field& f) override { log.push_back("record " + s.name() + " " + f.name); }
  std::vector<std::string> log;
};

TEST(PreTracingTest, ReplaysSpansAndEventsInOrderAndSkipsWhatTheTargetRefuses) {
  PreTracingSubscriber buffer;
  {
    // The deleter does nothing because the buffer lives on the stack and the shared_ptr must not
    // free it. The buffer is declared outside the block, so it outlives this list.
    ScopedThreadSinks scoped(SinkList{std::shared_ptr<Sink>(&buffer, [](Sink*) {})});
    Span outer(Level::Info, "outer");
    // Declared after the span, so it is destroyed first and the exit comes before the close. This
    // sink does not override on_span_close, which leaves "exit outer" as the last entry.
    auto entered = outer.enter();
    outer.record("late", 3);
    ZLOG_DEBUG("kept", "inside", display("shown", "debug text"));
    ZLOG_INFO("skipped", "refused");
  }
  Target target;
  buffer.dump_to(target);
  EXPECT_EQ(target.log, (std::vector<std::string>{"new outer", "enter outer", "record outer late", "event outer/inside",
                                                  "field shown=debug text", "exit outer"}));
  // A replay empties the buffer, so a second one has nothing to deliver.
  EXPECT_EQ(buffer.size(), 0u);
  Target again;
  buffer.dump_to(again);
  EXPECT_TRUE(again.log.empty());
}

// A line under a span is formatted from the span's name and fields, whenever that is: at once, or
// at the replay, after the span has closed. Only a literal name is borrowed; any other text a
// span or field was made from is gone (or changed) by then.
TEST(PreTracingTest, ASpanOutlivesTheTextsItWasMadeFrom) {
  // The line is formatted when the event arrives, which for a replay is during dump_to. A span
  // text that was borrowed and has since died would show up in it.
  struct LineSink final : Sink {
    void on_event(const Event& e) override { lines.push_back(format_line(e)); }
    std::vector<std::string> lines;
  };
  struct Case {
    const char* what;
    // A factory rather than a finished span, because each case is opened twice, once under each
    // sink.
    std::function<Span()> make;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"literal name, fields made at run time",
       [] {
         // Both strings are temporaries that die when the lambda returns. Their length puts the
         // characters on the heap instead of inside the string object.
         return Span(Level::Info, "literal_span_name_past_small_strings",
                     field(fmt::format("field_{}_past_small_strings", 1), fmt::format("value_{}_past_small_strings", 1)));
       },
       "literal_span_name_past_small_strings{field_1_past_small_strings=\"value_1_past_small_strings\"}:"},
      {"name made at run time",
       [] {
         std::string name = fmt::format("span_{}_name_past_small_strings", 2);
         return Span(Level::Info, name, field("n", 2), field("m", 3));
       },
       "span_2_name_past_small_strings{n=2 m=3}:"},
      {"name in a buffer changed afterwards",
       [] {
         char name[] = "buffer_span_name_past_small_strings";
         Span span(Level::Info, name);
         // Had the span kept the pointer, the line would start with "Xuffer_span" instead of
         // "buffer_span".
         name[0] = 'X';
         return span;
       },
       "buffer_span_name_past_small_strings:"},
      {"root span named by a view",
       [] {
         std::string name = fmt::format("root_{}_name_past_small_strings", 4);
         const Field kept = field("kept", std::string(name));
         return Span::root(Level::Info, std::string_view(name), kept, field("k", "v"));
       },
       "root_4_name_past_small_strings{kept=\"root_4_name_past_small_strings\" k=\"v\"}:"},
      {"empty name made at run time", [] { return Span(Level::Info, std::string()); }, ":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the end of the line is compared, so whatever stands before the level is left open. For
    // the second case the ending is " INFO span_2_name_past_small_strings{n=2 m=3}: zelto: under"
    // and a newline.
    const std::string expected = " INFO " + c.path + " zelto: under\n";
    {
      LineSink now;
      ScopedThreadSinks scoped(SinkList{std::shared_ptr<Sink>(&now, [](Sink*) {})});
      Span span = c.make();
      auto entered = span.enter();
      ZLOG_INFO("zelto::t", "under");
      ASSERT_EQ(now.lines.size(), 1u);
      EXPECT_THAT(now.lines[0], ::testing::EndsWith(expected));
    }
    PreTracingSubscriber buffer;
    {
      ScopedThreadSinks scoped(SinkList{std::shared_ptr<Sink>(&buffer, [](Sink*) {})});
      Span span = c.make();
      auto entered = span.enter();
      ZLOG_INFO("zelto::t", "under");
    }
    LineSink later;
    // The span closed with the block above, so the formatting here relies only on what the buffer
    // holds.
    buffer.dump_to(later);
    ASSERT_EQ(later.lines.size(), 1u);
    EXPECT_THAT(later.lines[0], ::testing::EndsWith(expected));
  }
}

TEST(PreTracingTest, AFullBufferDropsAndTheReplayReportsHowMany) {
  PreTracingSubscriber buffer(2);
  {
    ScopedThreadSinks scoped(SinkList{std::shared_ptr<Sink>(&buffer, [](Sink*) {})});
    // With room for two, events 0 and 1 are kept and 2, 3 and 4 are dropped, which gives the count
    // of 3.
    for (int i = 0; i < 5; ++i) ZLOG_INFO("kept", fmt::format("event {}", i));
  }
  EXPECT_EQ(buffer.dropped(), 3u);
  CaptureSink target;
  buffer.dump_to(target);
  auto events = target.events();
  // Two kept events plus one closing warning that carries the number of drops.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "event 0");
  EXPECT_EQ(events[1].message, "event 1");
  EXPECT_EQ(events[2].level, Level::Warn);
  EXPECT_EQ(events[2].fields, (std::vector<Field>{field("dropped", std::uint64_t{3})}));
  // The drops are reported once.
  CaptureSink later;
  buffer.dump_to(later);
  EXPECT_TRUE(later.events().empty());
}

TEST(PreTracingTest, OtherThreadsKeepTheProcessSinksWhileOneThreadBuffers) {
  auto capture = std::make_shared<CaptureSink>(Level::Info);
  ScopedSinks process(SinkList{capture});
  PreTracingSubscriber buffer;
  {
    ScopedThreadSinks scoped(SinkList{std::shared_ptr<Sink>(&buffer, [](Sink*) {})});
    // While a thread buffers, DEBUG call sites pass so the buffer can keep them.
    std::thread other([] { ZLOG_INFO("other", "from another thread"); });
    // Joining inside the block makes sure the other thread logs while this thread's buffer is
    // still installed.
    other.join();
    ZLOG_DEBUG("mine", "buffered");
  }
  EXPECT_EQ(capture->messages(Level::Info), std::vector<std::string>{"from another thread"});
  EXPECT_EQ(buffer.size(), 1u);
}

// Held events reach every process sink once, at the release or when the holder goes unreleased,
// and never while they are held.
TEST(PreTracingTest, HeldEventsReachTheProcessSinksOnceWhenReleasedOrDropped) {
  auto first = std::make_shared<CaptureSink>(Level::Info);
  auto second = std::make_shared<CaptureSink>(Level::Warn);
  ScopedSinks process(SinkList{first, second});
  {
    HeldEvents held;
    {
      HeldEvents::Capture capture(held);
      ZLOG_WARN("env", "held warning");
      ZLOG_INFO("env", "held info");
    }
    // The inner block has ended the capture, so this event goes straight to the process sinks
    // although `held` still exists.
    ZLOG_INFO("env", "not held");
    EXPECT_EQ(first->messages(Level::Warn), std::vector<std::string>{});
    held.release();
    // The repeated call must deliver nothing more; the exact lists below would show duplicates.
    held.release();
    EXPECT_EQ(first->messages(Level::Warn), std::vector<std::string>{"held warning"});
    // "not held" was logged last but comes first, since the held event arrives only at the
    // release.
    EXPECT_EQ(first->messages(Level::Info), (std::vector<std::string>{"not held", "held info"}));
    // Each sink still takes only what its level lets through.
    EXPECT_EQ(second->messages(Level::Warn), std::vector<std::string>{"held warning"});
    EXPECT_EQ(second->messages(Level::Info), std::vector<std::string>{});
  }
  // Destroying a holder that was already released adds no second copy.
  EXPECT_EQ(first->messages(Level::Warn).size(), 1u);
  {
    HeldEvents dropped;
    // Declared after the holder, so the capture ends first and the holder's destructor then
    // delivers the error.
    HeldEvents::Capture capture(dropped);
    ZLOG_ERROR("env", "said on the way out");
  }
  EXPECT_EQ(first->messages(Level::Error), std::vector<std::string>{"said on the way out"});
}

}  // namespace
}  // namespace zelto::logging::pre_tracing
