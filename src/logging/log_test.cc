/*
 * Drives the logging library from the outside: a test installs its own sinks, logs through the
 * macros and spans, then checks what reached the sinks as captured events, span history or
 * finished text lines. The installed sink list and the count of secret-schema guards are
 * process-wide state, so tests change them through scoped objects that put them back on exit. The
 * current span is tracked per thread, which the threaded tests rely on. Where another thread
 * writes to plain data, the test joins it before reading. Guard and span lifetimes matter
 * throughout, because destruction order decides what is logged as exited or closed.
 */
#include "logging/log.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "logging/tracing_config.h"

namespace zelto::logging {
namespace {

using ::testing::ElementsAre;

// Has no field kind of its own, so it reaches a field through its fmt formatter and is stored as
// Display text, printed without quotes.
struct Endpoint {
  std::string host;
  int port;
};

// The explicit 7 lets the field test show that an enum is recorded as its signed underlying
// number, not its name.
enum class Mode { Fast = 7 };

}  // namespace
}  // namespace zelto::logging

// The specialisation has to sit outside zelto::logging, which is why the namespaces are closed
// above and reopened below. It must also come before the first use that formats an Endpoint.
// Parsing of the format spec is inherited from the string_view formatter.
template <>
struct fmt::formatter<zelto::logging::Endpoint> : fmt::formatter<std::string_view> {
  auto format(const zelto::logging::Endpoint& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}:{}", e.host, e.port);
  }
};

namespace zelto::logging {
namespace {

// Each event as the host line format writes it.
struct LineSink final : public Sink {
  // The vector has no lock, so this sink suits tests in which one thread logs at a time and the
  // lines are read after that thread is joined.
  void on_event(const Event& e) override { lines.push_back(format_line(e)); }
  std::vector<std::string> lines;
};

// Member order matters: the sink is built before the scope that installs it, and the scope is
// destroyed first, so the previous sinks are back before this handle goes away.
struct Captured {
  std::shared_ptr<CaptureSink> sink;
  ScopedSinks scope;
  explicit Captured(Level max = kStaticMaxLevel)
      : sink(std::make_shared<CaptureSink>(max)), scope(SinkList{sink}) {}
};

// The effective limit is the stricter of the sink's maximum and the build's. With a sink at Info,
// the five calls below yield Error, Warn, Info; the other two are dropped.
TEST(LogLevels, SinkMaximumAndBuildMaximumFilterEvents) {
  struct Case {
    Level sink_max;
    std::vector<Level> expected;
  };
  const Case cases[] = {
      {Level::Error, {Level::Error}},
      {Level::Info, {Level::Error, Level::Warn, Level::Info}},
      // Trace is compiled out: a sink asking for it still gets nothing beyond debug.
      {Level::Trace, {Level::Error, Level::Warn, Level::Info, Level::Debug}},
  };
  for (const auto& c : cases) {
    // Built anew in each pass, so a case sees just its own events and the former sink list returns
    // before the next case.
    Captured cap(c.sink_max);
    ZLOG_ERROR("zelto::t", "e");
    ZLOG_WARN("zelto::t", "w");
    ZLOG_INFO("zelto::t", "i");
    ZLOG_DEBUG("zelto::t", "d");
    ZLOG_TRACE("zelto::t", "t");
    std::vector<Level> got;
    for (const auto& e : cap.sink->events()) got.push_back(e.level);
    EXPECT_EQ(got, c.expected) << "sink max " << level_name(c.sink_max);
  }
}

// The macros test the level before touching their arguments, so arguments must not carry side
// effects that the program needs. With the sink at Warn, the Info and Trace calls leave the
// counter at 0, while the Warn call evaluates the message and one field value, giving 2.
TEST(LogLevels, DisabledCallSiteEvaluatesNothing) {
  Captured cap(Level::Warn);
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return std::string("x");
  };
  ZLOG_INFO("zelto::t", expensive(), field("v", expensive()));
  ZLOG_TRACE("zelto::t", expensive());
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(enabled(Level::Info));
  ZLOG_WARN("zelto::t", expensive(), field("v", expensive()));
  EXPECT_EQ(evaluated, 2);
}

// What is enabled is recomputed as sinks come and go: with no sinks even Error is off, and adding
// one at Warn turns on Warn but not Info.
TEST(LogLevels, InterestFollowsInstalledSinks) {
  {
    ScopedSinks none(SinkList{});
    EXPECT_FALSE(enabled(Level::Error));
    auto sink = std::make_shared<CaptureSink>(Level::Warn);
    add_sink(sink);
    EXPECT_TRUE(enabled(Level::Warn));
    EXPECT_FALSE(enabled(Level::Info));
    EXPECT_TRUE(remove_sink(sink.get()));
    // Removal is by pointer identity and reports whether something was removed, so a second
    // attempt returns false and changes nothing.
    EXPECT_FALSE(remove_sink(sink.get()));
    EXPECT_FALSE(enabled(Level::Error));
  }
  // The default standard-error sink is back.
  EXPECT_TRUE(enabled(Level::Info));
  EXPECT_FALSE(enabled(Level::Debug));
}

TEST(LogLevels, TargetFilterOfASinkDecidesEnabledFor) {
  class OnlyNet final : public Sink {
   public:
    // Ignores the level and accepts by plain text prefix, so a refusal below for a net target
    // can't come from this sink.
    bool enabled(Level, std::string_view target) const noexcept override {
      return target.starts_with("zelto::net");
    }
    void on_event(const Event& e) override { targets.emplace_back(e.target); }
    std::vector<std::string> targets;
  };
  auto sink = std::make_shared<OnlyNet>();
  ScopedSinks scope(SinkList{sink});
  EXPECT_TRUE(enabled_for(Level::Info, "zelto::net::tcp"));
  EXPECT_FALSE(enabled_for(Level::Info, "zelto::store"));
  // The sink would accept this target, yet the answer is no: the build maximum is applied whatever
  // a sink says.
  EXPECT_FALSE(enabled_for(Level::Trace, "zelto::net::tcp"));
  ZLOG_INFO("zelto::store", "dropped");
  ZLOG_INFO("zelto::net::tcp", "kept");
  EXPECT_THAT(sink->targets, ElementsAre("zelto::net::tcp"));
}

TEST(LogFields, ValuesKeepTheirKindAndFormat) {
  struct Case {
    Field field;
    // Compared as well as the text, because the text "200" alone can't tell a signed value from an
    // unsigned one.
    FieldValue kind;
    std::string text;
  };
  const std::string owned = "owned";
  // Strings are quoted and escaped, while Display values print as they are, so a null pointer
  // gives null and not "null". Integers widen to 64 bits with their signedness kept: uint8_t 200
  // becomes unsigned 200, not a character. A whole double keeps its decimal point, and 0.25f
  // compares equal to 0.25 because that value is exact in both types.
  const Case cases[] = {
      {field("s", "say \"hi\"\n\\"), std::string("say \"hi\"\n\\"), R"("say \"hi\"\n\\")"},
      {field("o", owned), std::string("owned"), R"("owned")"},
      {field("null", static_cast<const char*>(nullptr)), Display{"null"}, "null"},
      {field("sv", std::string_view("view")), std::string("view"), R"("view")"},
      {field("ctl", std::string("a\x01")), std::string("a\x01"), R"("a\u{1}")"},
      {field("i", -42), std::int64_t{-42}, "-42"},
      {field("u", std::numeric_limits<std::uint64_t>::max()),
       std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {field("u8", std::uint8_t{200}), std::uint64_t{200}, "200"},
      {field("f", 1.0), 1.0, "1.0"},
      {field("g", 0.25f), 0.25, "0.25"},
      {field("big", 1e300), 1e300, "1e+300"},
      {field("b", true), true, "true"},
      {field("e", Mode::Fast), std::int64_t{7}, "7"},
      {field("ep", Endpoint{"host", 80}), Display{"host:80"}, "host:80"},
      {display("err", std::string("disk full")), Display{"disk full"}, "disk full"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.field.value, c.kind) << c.field.name;
    EXPECT_EQ(format_value(c.field.value), c.text) << c.field.name;
  }
}

TEST(LogFields, EventCarriesTargetMessageAndFieldsInOrder) {
  Captured cap;
  std::string name = "store";
  ZLOG_INFO("zelto::shutdown", "Shutting down", field("component", name), field("step", 3));
  ZLOG_WARN("zelto::shutdown", fmt::format("took {}ms", 12));
  auto events = cap.sink->events();
  // An ASSERT leaves the test at once, which keeps the indexing below from running past the end
  // when an event is missing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "zelto::shutdown");
  EXPECT_EQ(events[0].message, "Shutting down");
  EXPECT_THAT(events[0].fields,
              ElementsAre(Field{"component", std::string("store")}, Field{"step", std::int64_t{3}}));
  EXPECT_EQ(events[1].message, "took 12ms");
  EXPECT_TRUE(events[1].fields.empty());
}

// Spans print outermost first, each followed by a colon, with braces just for those that have
// fields. The target is cut to its first segment, so zelto::net::tcp shows as zelto.
TEST(LogFormat, LineHasTimestampLevelSpansTargetMessageFields) {
  auto sink = std::make_shared<LineSink>();
  ScopedSinks scope(SinkList{sink});
  {
    Span outer(Level::Info, "outer", field("peer", "p1"), field("n", 2));
    auto g1 = outer.enter();
    Span inner(Level::Info, "inner");
    auto g2 = inner.enter();
    // Two names get special handling: the r# prefix is stripped, leaving type="x", and the
    // log.target field is left out of the line.
    ZLOG_INFO("zelto::net::tcp", "connected", field("r#type", "x"), field("log.target", "y"),
              field("ok", true));
  }
  // Both guards are gone by now, so no span is printed. The empty message leaves no gap either:
  // the fields follow the target directly.
  ZLOG_WARN("plain", "", field("a", 1), field("b", 2));
  ASSERT_EQ(sink->lines.size(), 2u);
  // POSIX extended regular expressions (gtest's matcher on this platform).
  const std::string ts =
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}(Z|[+-][0-9]{2}:[0-9]{2})";
  // MatchesRegex must match the whole string, so the trailing newline is part of the check.
  // Literal braces are escaped because bare ones mean repetition.
  EXPECT_THAT(sink->lines[0],
              ::testing::MatchesRegex(
                  ts + "  INFO outer\\{peer=\"p1\" n=2\\}:inner: zelto: connected type=\"x\" ok=true\n"));
  EXPECT_THAT(sink->lines[1], ::testing::MatchesRegex(ts + "  WARN plain: a=1 b=2\n"))
      << sink->lines[1];
}

// Only a literal name is borrowed; one made at run time is copied into its field. A span keeps
// its fields past the statement that made them, so a name borrowed from a run-time text would be
// read after that text is gone or changed (the sanitizers see the former).
TEST(LogFields, ANameMadeAtRunTimeOutlivesItsText) {
  auto sink = std::make_shared<LineSink>();
  ScopedSinks scope(SinkList{sink});
  // The name string dies when the lambda returns, while the span lives on in the caller. Names are
  // long enough not to fit in the string object itself, so a stale reference would point at freed
  // heap memory.
  auto make_span = [] {
    std::string name = fmt::format("peer_{}_name_past_small_strings", 1);
    // Two declared fields may share a name: both are kept and printed in order, unlike recorded
    // values, which replace each other by name.
    Span span(Level::Info, "session", field(name, "p1"), schema_name(std::string_view(name), 2));
    span.record(name + "_recorded", 3);
    return span;
  };
  const Span span = make_span();
  char buffer[] = "buffer_name_past_small_strings";
  Field from_buffer = field(buffer, 4);
  // Overwritten after the field was made: had the field borrowed the array, the line would show
  // Xuffer_name_past_small_strings.
  buffer[0] = 'X';
  {
    auto entered = span.enter();
    ZLOG_INFO("zelto::shutdown", "later", std::move(from_buffer),
              display(fmt::format("made_{}_past_small_strings", 5), 5), field("literal_past_small_strings", 6));
  }
  ASSERT_EQ(sink->lines.size(), 1u);
  // The brace closes right after the second declared field, so the value added with record() is
  // not part of the line; it is checked through recorded_fields() below.
  EXPECT_THAT(sink->lines[0],
              ::testing::HasSubstr(
                  "session{peer_1_name_past_small_strings=\"p1\" peer_1_name_past_small_strings=2}: "));
  EXPECT_THAT(sink->lines[0], ::testing::EndsWith(" later buffer_name_past_small_strings=4 "
                                                  "made_5_past_small_strings=5 literal_past_small_strings=6\n"));
  auto recorded = span.record()->recorded_fields();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], (Field{"peer_1_name_past_small_strings_recorded", std::int64_t{3}}));
}

TEST(LogSpans, RecordedValuesReplaceByName) {
  Captured cap;
  Span span(Level::Info, "work", field("declared", 1));
  // The second "outcome" overwrites the first in place, so the result is outcome=done, then n=1,
  // with the original position kept. Declared fields are held apart and stay at one.
  span.record("outcome", "pending").record("n", 1).record("outcome", "done");
  auto recorded = span.record()->recorded_fields();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0], field("outcome", "done"));
  EXPECT_EQ(recorded[1], field("n", 1));
  EXPECT_EQ(span.record()->fields().size(), 1u);
  Span().record("ignored", 1);  // a disabled span records nothing and does not crash
}

TEST(LogSpans, NestingSetsParentsAndCurrent) {
  Captured cap;
  EXPECT_TRUE(Span::current().is_none());
  {
    Span outer(Level::Info, "outer");
    auto g1 = outer.enter();
    EXPECT_EQ(Span::current().id(), outer.id());
    // The parent is fixed when the span is constructed, from whatever span is current then, not
    // when it is entered.
    Span inner(Level::Debug, "inner", field("k", 1));
    EXPECT_EQ(inner.record()->parent().get(), outer.record().get());
    // A root span ignores the current span, so it has no parent even though outer is entered here.
    Span root = Span::root(Level::Debug, "task");
    EXPECT_EQ(root.record()->parent(), nullptr);
    {
      auto g2 = inner.enter();
      EXPECT_EQ(Span::current().id(), inner.id());
      ZLOG_INFO("zelto::t", "deep");
    }
    EXPECT_EQ(Span::current().id(), outer.id());
    ZLOG_INFO("zelto::t", "shallow");
  }
  EXPECT_TRUE(Span::current().is_none());
  ZLOG_INFO("zelto::t", "none");
  auto events = cap.sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_THAT(events[0].spans, ElementsAre("outer", "inner"));
  EXPECT_THAT(events[1].spans, ElementsAre("outer"));
  EXPECT_TRUE(events[2].spans.empty());
  // Closing follows reverse declaration order at the end of the block: task, inner, then the guard
  // exits outer, and outer closes last. Moving a declaration in that block changes this list.
  EXPECT_THAT(cap.sink->span_log(),
              ElementsAre("new outer", "enter outer", "new inner", "new task", "enter inner",
                          "exit inner", "close task", "close inner", "exit outer", "close outer"));
}

// A span above the sink's maximum is an empty handle that can still be entered and linked.
// Entering it leaves outer current, so child gets outer as its parent rather than nothing.
TEST(LogSpans, DisabledSpanIsEmptyAndTransparent) {
  Captured cap(Level::Info);
  Span outer(Level::Info, "outer");
  auto g1 = outer.enter();
  Span hidden(Level::Debug, "hidden");
  Span traced(Level::Trace, "traced");
  EXPECT_TRUE(hidden.is_none());
  EXPECT_TRUE(traced.is_none());
  auto g2 = hidden.enter();
  EXPECT_EQ(Span::current().id(), outer.id());
  Span child(Level::Info, "child");
  EXPECT_EQ(child.record()->parent().get(), outer.record().get());
  // A link with an empty span at either end records nothing, which the check on outer confirms for
  // the second call.
  hidden.follows_from(outer);
  outer.follows_from(hidden);
  EXPECT_TRUE(outer.record()->follows_from().empty());
}

// A span's block is kept for reuse by the thread that frees it, which need not be the one that
// made it. The spans made from kept blocks read as themselves, and a thread that ends frees what
// it kept (the leak checker sees any block left over).
TEST(LogSpans, ASpanClosedOnAnotherThreadLeavesItsBlockToThatThreadsSpans) {
  auto sink = std::make_shared<LineSink>();
  ScopedSinks scope(SinkList{sink});
  constexpr int kSpans = 40;
  // Filled by one thread and emptied by another without a lock; joining the maker before the
  // closer starts is what orders the two.
  std::vector<Span> made;
  std::thread maker([&] {
    for (int i = 0; i < kSpans; ++i) made.emplace_back(Level::Info, "made", field("i", i));
  });
  maker.join();
  std::thread closer([&] {
    // Frees the 40 spans on this thread, so their blocks are available to the spans made next.
    // Those carry a different name and two fields instead of one, so leftovers of the old contents
    // would show in the lines.
    made.clear();
    for (int i = 0; i < kSpans; ++i) {
      Span span(Level::Info, "again", field("j", i), field("text", fmt::format("value_{}_past_small_strings", i)));
      auto entered = span.enter();
      ZLOG_INFO("zelto::t", "under");
    }
  });
  closer.join();
  ASSERT_EQ(sink->lines.size(), std::size_t{kSpans});
  for (int i = 0; i < kSpans; ++i) {
    EXPECT_THAT(sink->lines[i], ::testing::EndsWith(fmt::format(
                                    " again{{j={} text=\"value_{}_past_small_strings\"}}: zelto: under\n", i, i)));
  }
}

// Each guard must remove its own entry, not the top one. Dropping a's guard first leaves b
// current; popping the top instead would leave a.
TEST(LogSpans, GuardsDroppedOutOfOrderStillUnwindTheirOwnEntry) {
  Captured cap;
  Span a(Level::Info, "a");
  Span b(Level::Info, "b");
  // Heap ownership lets the guards be dropped in a chosen order. Building one this way moves it
  // out of a temporary, whose destruction must not leave the span.
  auto ga = std::make_unique<Span::Entered>(a.enter());
  auto gb = std::make_unique<Span::Entered>(b.enter());
  ga.reset();
  EXPECT_EQ(Span::current().id(), b.id());
  gb.reset();
  EXPECT_TRUE(Span::current().is_none());
}

TEST(LogSpans, TaskSpanCarriedToAnotherThreadFollowsFromSpawnSite) {
  Captured cap;
  Span request(Level::Info, "request", field("id", 9));
  auto g = request.enter();
  // What a spawn site does: a root span named after the task, following from the current one.
  Span task = Span::root(Level::Debug, "sync_task");
  task.follows_from(Span::current());
  std::uint64_t child_parent = 0;
  // The handle is copied into the thread and refers to the same span, so the ids still match after
  // the join. The new thread starts with no current span, whatever the spawning thread has
  // entered.
  std::thread worker([task, &child_parent] {
    EXPECT_TRUE(Span::current().is_none());
    // Entered per resumption: twice here.
    for (int resumption = 0; resumption < 2; ++resumption) {
      auto entered = task.enter();
      ZLOG_INFO("zelto::t", "step", field("n", resumption));
      // Never entered, so it takes the task as parent without showing up in the span path of an
      // event.
      Span child(Level::Debug, "child");
      child_parent = child.record()->parent()->id();
    }
    EXPECT_TRUE(Span::current().is_none());
  });
  worker.join();
  EXPECT_EQ(Span::current().id(), request.id());
  EXPECT_EQ(child_parent, task.id());
  // The request is linked as a cause, not a parent, which is why the events below list just
  // sync_task in their path.
  EXPECT_THAT(task.record()->follows_from(), ElementsAre(request.id()));
  auto events = cap.sink->events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_THAT(e.spans, ElementsAre("sync_task"));
    EXPECT_EQ(e.span_id, task.id());
  }
  auto log = cap.sink->span_log();
  EXPECT_NE(std::find(log.begin(), log.end(), "follows sync_task<-request"), log.end());
}

TEST(LogDispatch, ConcurrentEventsAndSinkChanges) {
  auto base = std::make_shared<CaptureSink>(Level::Info);
  ScopedSinks scope(SinkList{base});
  constexpr int kThreads = 4;
  constexpr int kEvents = 200;
  std::atomic<bool> stop{false};
  // Keeps changing both the sink list and the overall maximum level, between Info and Debug, while
  // the workers log.
  std::thread churn([&] {
    while (!stop.load()) {
      auto extra = std::make_shared<CaptureSink>(Level::Debug);
      add_sink(extra);
      remove_sink(extra.get());
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      Span span(Level::Info, "worker", field("t", t));
      auto g = span.enter();
      for (int i = 0; i < kEvents; ++i) ZLOG_INFO("zelto::t", "tick", field("i", i));
    });
  }
  // The workers are joined before stop is set, so the sink list keeps changing for as long as they
  // log. The base sink stays installed throughout and must receive every event once: 4 threads
  // times 200 gives 800.
  for (auto& th : threads) th.join();
  stop = true;
  churn.join();
  auto events = base->events();
  EXPECT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEvents));
  for (const auto& e : events) EXPECT_THAT(e.spans, ElementsAre("worker"));
}

TEST(LogDispatch, ThrowingSinkDoesNotReachTheCaller) {
  struct Throwing final : public Sink {
    void on_event(const Event&) override { throw std::runtime_error("sink broke"); }
  };
  auto after = std::make_shared<CaptureSink>();
  // The throwing sink comes first on purpose of order: the second one gets its event only if
  // delivery carries on past the exception.
  ScopedSinks scope(SinkList{std::make_shared<Throwing>(), after});
  EXPECT_NO_THROW(ZLOG_ERROR("zelto::t", "still delivered"));
  EXPECT_EQ(after->events().size(), 1u);
}


// Each event as every line format writes it: the standard-error and host line, and the on-disk
// full and JSON lines.
class EveryFormat final : public Sink {
 public:
  void on_event(const Event& event) override {
    lines.push_back(format_line(event));
    lines.push_back(tracing_config::format_line(tracing_config::LogFormat::Full, false, event));
    lines.push_back(tracing_config::format_line(tracing_config::LogFormat::Json, false, event));
  }
  std::vector<std::string> lines;
};

// Puts one schema name and one redacted value on the span and one of each on the event, so both
// paths are covered. The zqx texts appear in no field name or message, so finding one in a line
// means that value was printed. The lines are copied out before the sinks are restored.
std::vector<std::string> lines_of_one_query_event() {
  auto formats = std::make_shared<EveryFormat>();
  ScopedSinks scope(SinkList{formats});
  Span span(Level::Info, "query", schema_name("collection", "zqxcoll"), redacted("doc_id", "zqxdocid"));
  auto entered = span.enter();
  ZLOG_INFO("zelto::t", "planned", schema_name("index", std::string("zqxidx")), redacted("bound", std::string("zqxbound")),
            field("count", 3));
  return formats->lines;
}

TEST(LogRedaction, ValuesNeverAndSchemaNamesOnlyWithoutAnEncryptedInstanceReachALine) {
  // The cases count from zero, so a guard still held elsewhere would spoil the first one; the test
  // stops here if so.
  ASSERT_FALSE(schema_is_secret());
  struct Case {
    const char* name;
    int secret_guards;
    bool names_shown;
  };
  const Case cases[] = {{"plain", 0, true}, {"one encrypted", 1, false}, {"two encrypted", 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Default-constructs that many guards, none for 0, and releases them at the end of the pass,
    // so the next case starts from zero again.
    std::vector<SecretSchema> held(c.secret_guards);
    EXPECT_EQ(schema_is_secret(), c.secret_guards > 0);
    const auto lines = lines_of_one_query_event();
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      // Redacted values stay hidden in all three cases, even with no guard held; just the schema
      // names below depend on the guards.
      EXPECT_EQ(line.find("zqxdocid"), std::string::npos);
      EXPECT_EQ(line.find("zqxbound"), std::string::npos);
      EXPECT_EQ(line.find("zqxcoll") != std::string::npos, c.names_shown);
      EXPECT_EQ(line.find("zqxidx") != std::string::npos, c.names_shown);
    }
    EXPECT_NE(lines[0].find("bound=[REDACTED] count=3"), std::string::npos) << "a count stays";
    EXPECT_NE(lines[1].find("query{collection=" + std::string(c.names_shown ? "\"zqxcoll\"" : "[REDACTED]") +
                            " doc_id=[REDACTED]}"),
              std::string::npos);
    EXPECT_NE(lines[2].find(R"("doc_id":"[REDACTED]")"), std::string::npos);
    EXPECT_NE(lines[2].find(c.names_shown ? R"("index":"zqxidx")" : R"("index":"[REDACTED]")"), std::string::npos);
  }
  EXPECT_FALSE(schema_is_secret()) << "the names show again once the last encrypted instance is gone";
}

// A move hands over the hold on secrecy instead of adding one. The test follows a single hold from
// first to kept, on to other, and finally to gone, whose end makes names visible again.
TEST(LogRedaction, ASecretSchemaGuardCountsOnceWhereverItMoves) {
  std::optional<SecretSchema> kept;
  {
    SecretSchema first;
    kept.emplace(std::move(first));
  }
  EXPECT_TRUE(schema_is_secret()) << "the moved-from guard gave nothing back";
  EXPECT_EQ(schema_text("zqxcoll"), "[REDACTED]");
  SecretSchema other;
  // Two guards hold at this point. The assignment gives back the one other had and takes over the
  // one in kept, leaving one, so the reset that follows releases nothing.
  other = std::move(*kept);
  kept.reset();
  EXPECT_TRUE(schema_is_secret());
  // The temporary takes its hold before the old one is given back, so secrecy does not lapse
  // during the replacement.
  other = SecretSchema();
  EXPECT_TRUE(schema_is_secret()) << "the replaced guard gave its count back, the new one holds";
  { SecretSchema gone(std::move(other)); }
  EXPECT_FALSE(schema_is_secret());
  EXPECT_EQ(schema_text("zqxcoll"), "zqxcoll");
}

}  // namespace
}  // namespace zelto::logging
