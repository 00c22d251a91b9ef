#include "logging/pre_tracing.h"

#include <gtest/gtest.h>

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
    ScopedThreadSinks scoped(SinkList{std::shared_ptr<Sink>(&buffer, [](Sink*) {})});
    Span outer(Level::Info, "outer");
    auto entered = outer.enter();
    outer.record("late", 3);
    ZLOG_DEBUG("kept", "inside", display("shown", "debug text"));
    ZLOG_INFO("skipped", "refused");
  }
  Target target;
  buffer.dump_to(target);
  EXPECT_EQ(target.log, (std::vector<std::string>{"new outer", "enter outer", "record outer late", "event outer/inside",
                                                  "field shown=debug text", "exit outer"}));
  EXPECT_EQ(buffer.size(), 0u);
  Target again;
  buffer.dump_to(again);
  EXPECT_TRUE(again.log.empty());
}

TEST(PreTracingTest, AFullBufferDropsAndTheReplayReportsHowMany) {
  PreTracingSubscriber buffer(2);
  {
    ScopedThreadSinks scoped(SinkList{std::shared_ptr<Sink>(&buffer, [](Sink*) {})});
    for (int i = 0; i < 5; ++i) ZLOG_INFO("kept", fmt::format("event {}", i));
  }
  EXPECT_EQ(buffer.dropped(), 3u);
  CaptureSink target;
  buffer.dump_to(target);
  auto events = target.events();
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
    ZLOG_INFO("env", "not held");
    EXPECT_EQ(first->messages(Level::Warn), std::vector<std::string>{});
    held.release();
    held.release();
    EXPECT_EQ(first->messages(Level::Warn), std::vector<std::string>{"held warning"});
    EXPECT_EQ(first->messages(Level::Info), (std::vector<std::string>{"not held", "held info"}));
    // Each sink still takes only what its level lets through.
    EXPECT_EQ(second->messages(Level::Warn), std::vector<std::string>{"held warning"});
    EXPECT_EQ(second->messages(Level::Info), std::vector<std::string>{});
  }
  EXPECT_EQ(first->messages(Level::Warn).size(), 1u);
  {
    HeldEvents dropped;
    HeldEvents::Capture capture(dropped);
    ZLOG_ERROR("env", "said on the way out");
  }
  EXPECT_EQ(first->messages(Level::Error), std::vector<std::string>{"said on the way out"});
}

}  // namespace
}  // namespace zelto::logging::pre_tracing
