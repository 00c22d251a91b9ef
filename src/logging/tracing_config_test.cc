/*
 * Checks how settings become a TracingConfig, how an endpoint and protocol settle the span
 * exporter, and what text the line layer writes for an event. Configuration tests feed a map
 * through from_lookup, so the process environment plays no part, and read warnings back from a
 * CaptureSink. Line tests install a layer from init_layers over an in-memory Lines output, log
 * through the ZLOG macros and compare the stored text after the timestamp and thread id, which
 * vary between runs. ScopedSinks has to be in place before the code under test logs. Tests with
 * threads join them before reading the stored lines. Two tests take their expected text from the
 * external programs `node` and `date`.
 */
#include "logging/tracing_config.h"

#include <gtest/gtest.h>

#include <time.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "logging/line_batch.h"
#include "logging/line_parts.h"
#include "logging/test_sink.h"
#include "test_support/run.h"

namespace zelto::logging::tracing_config {
namespace {

using Env = std::map<std::string, std::string>;

// A name missing from the map reads as unset (nullopt), which is not the same as a variable set to
// empty text: {"TRACING_FORMAT", ""} hands the parser an empty string.
TracingConfig from(const Env& env) {
  return TracingConfig::from_lookup([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(TracingConfigTest, DefaultsWithoutEnvironment) {
  auto config = from({});
  EXPECT_FALSE(config.log_filter.has_value());
  EXPECT_EQ(config.tracing_format, LogFormat::Full);
  EXPECT_FALSE(config.disable_color);
  // With nothing set the protocol is already Grpc and the ratio 1.0, so it is the Disabled
  // endpoint alone that keeps spans from being exported.
  EXPECT_EQ(config.opentelemetry.endpoint.kind, TracingEndpoint::Kind::Disabled);
  EXPECT_EQ(config.opentelemetry.protocol, TracingProtocol::Grpc);
  EXPECT_EQ(config.opentelemetry.ratio, 1.0);
  EXPECT_FALSE(config.panic.message.has_value());
}

// The text is compared whole and untrimmed, so " json" with its leading space falls back to Full.
// Protocol names differ here: they are trimmed before the comparison.
TEST(TracingConfigTest, FormatIsJsonOnlyForTheWordJson) {
  for (auto [text, format] : std::initializer_list<std::pair<std::string_view, LogFormat>>{
           {"JSON", LogFormat::Json}, {"json", LogFormat::Json}, {"bunyan", LogFormat::Full},
           {"pretty", LogFormat::Full}, {" json", LogFormat::Full}, {"", LogFormat::Full}}) {
    EXPECT_EQ(from({{"TRACING_FORMAT", std::string(text)}}).tracing_format, format) << "'" << text << "'";
  }
}

// One variable is set per case, so the other three expectations also show that a bad value leaves
// its neighbours at their defaults.
TEST(TracingConfigTest, ValuesASettingCannotTakeAreIgnoredWithAWarning) {
  struct Case {
    std::string variable;
    std::string value;
  } cases[] = {{"NO_COLOR", "1"}, {"OTEL_EXPORTER_SAMPLING_RATIO", "half"},
               {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}, {"ZELTO_LOG", "zelto=loud"}};
  for (const auto& c : cases) {
    auto capture = std::make_shared<CaptureSink>();
    // Goes in before the configuration is read, because the warning is logged during from() to the
    // calling thread's sinks.
    ScopedSinks scoped(SinkList{capture});
    auto config = from({{c.variable, c.value}});
    EXPECT_FALSE(config.disable_color);
    EXPECT_EQ(config.opentelemetry.ratio, 1.0);
    EXPECT_EQ(config.opentelemetry.protocol, TracingProtocol::Grpc);
    // A ZELTO_LOG that does not parse leaves the filter absent. with_directives treats the same
    // text differently: it creates an empty filter.
    EXPECT_FALSE(config.log_filter.has_value());
    // The sink is new in each round, so the count covers this variable alone; a second warning for
    // the same value would fail as surely as none.
    EXPECT_EQ(capture->messages(Level::Warn).size(), 1u) << c.variable;
  }
  // "true" is taken where "1" was refused above, so the mere presence of NO_COLOR does not turn
  // colour off.
  EXPECT_TRUE(from({{"NO_COLOR", "true"}}).disable_color);
  EXPECT_EQ(from({{"OTEL_EXPORTER_SAMPLING_RATIO", "0.25"}}).opentelemetry.ratio, 0.25);
  EXPECT_EQ(from({{"PANIC_MESSAGE", "call us"}}).panic.message, "call us");
}

// Names are trimmed and matched in any letter case, and blank text means Infer rather than an
// error. The error quotes the trimmed text: " udp " is reported as 'udp'.
TEST(TracingConfigTest, ProtocolParsing) {
  EXPECT_EQ(parse_tracing_protocol("  GRPC "), TracingProtocol::Grpc);
  EXPECT_EQ(parse_tracing_protocol("HTTP/protobuf"), TracingProtocol::HttpProtobuf);
  EXPECT_EQ(parse_tracing_protocol(" "), TracingProtocol::Infer);
  EXPECT_FALSE(parse_tracing_protocol("http/json").has_value());
  EXPECT_EQ(parse_tracing_protocol(" udp ").error(), "Unknown protocol 'udp'. Options are 'grpc' and 'http/protobuf'");
}

TEST(TracingConfigTest, EndpointKindFollowsThePort) {
  struct Case {
    std::string_view text;
    std::string_view display;
  } cases[] = {
      {"http://127.0.0.1:4317", "Grpc(http://127.0.0.1:4317/)"},
      {"http://127.0.0.1:4318/v1", "Http(http://127.0.0.1:4318/v1)"},
      {"http://127.0.0.1:9000", "Unknown(http://127.0.0.1:9000/)"},
      {"http://collector", "Grpc(http://collector:4317/)"},
      // The scheme's own port counts as none.
      {"http://Collector:80", "Grpc(http://collector:4317/)"},
      // A scheme and a path: no host to put a port on.
      {"collector:4317", "Grpc(collector:4317)"},
      {"Disabled", "Disabled"},
      {"not a url", "Disabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(TracingEndpoint::parse(c.text).to_string(), c.display) << c.text;
}

TEST(TracingConfigTest, EndpointTextIsWhatNodesUrlMakesOfIt) {
  // Node's URL with the port defaulted as the endpoint defaults it.
  const std::string script =
      "for (const t of process.argv.slice(1)) { const u = new URL(t); if (!u.port) u.port = '4317'; "
      "console.log(u.href); }";
  std::vector<std::string> texts = {"http://127.0.0.1:4317", "HTTP://Collector:80/v1/traces", "http://collector",
                                    "https://collector.example:443", "http://[::1]:4318/x?y=1"};
  // With `node -e` there is no script path in process.argv, so the script's slice(1) starts at the
  // first text.
  std::string command = "node -e " + test_support::shell_quote(script);
  // Quoted one by one, because the shell would otherwise treat the brackets and the question mark
  // of the IPv6 address as a file pattern.
  for (const auto& t : texts) command += " " + test_support::shell_quote(t);
  std::string out = test_support::run_checked(command);
  std::istringstream lines(out);
  for (const auto& t : texts) {
    std::string href;
    // Stops the test when Node printed fewer lines than there are texts, instead of comparing
    // against an empty href.
    ASSERT_TRUE(std::getline(lines, href)) << out;
    EXPECT_EQ(TracingEndpoint::parse(t).url, href) << t;
  }
}

// An explicit protocol wins over the port, and warns only when the port is the other protocol's
// usual one: HttpProtobuf on 4317 still gives Http, with a warning. Infer follows the port
// silently and takes Grpc for an unknown one such as 9000. A disabled endpoint gives no exporter
// whatever the protocol.
TEST(TracingConfigTest, ExporterFollowsTheProtocolAndWarnsAgainstThePort) {
  using P = TracingProtocol;
  using X = SpanExporterKind;
  struct Case {
    std::string_view endpoint;
    P protocol;
    std::optional<X> exporter;
    bool warns;
  } cases[] = {
      {"Disabled", P::Grpc, std::nullopt, false},
      {"http://127.0.0.1:4317", P::Grpc, X::Grpc, false},
      {"http://127.0.0.1:4317", P::Infer, X::Grpc, false},
      {"http://127.0.0.1:4317", P::HttpProtobuf, X::Http, true},
      {"http://127.0.0.1:4318", P::Grpc, X::Grpc, true},
      {"http://127.0.0.1:4318", P::Infer, X::Http, false},
      {"http://127.0.0.1:4318", P::HttpProtobuf, X::Http, false},
      {"http://127.0.0.1:9000", P::Grpc, X::Grpc, false},
      {"http://127.0.0.1:9000", P::Infer, X::Grpc, false},
      {"http://127.0.0.1:9000", P::HttpProtobuf, X::Http, false},
  };
  for (const auto& c : cases) {
    auto capture = std::make_shared<CaptureSink>();
    ScopedSinks scoped(SinkList{capture});
    EXPECT_EQ(choose_exporter(TracingEndpoint::parse(c.endpoint), c.protocol), c.exporter) << c.endpoint;
    EXPECT_EQ(capture->messages(Level::Warn, "tracing_config::otel").size(), c.warns ? 1u : 0u) << c.endpoint;
  }
}

TEST(TracingConfigTest, WithDirectivesCreatesTheFilterAndSkipsWhatDoesNotParse) {
  TracingConfig config;
  config.with_directives(" zelto=loud ");
  ASSERT_TRUE(config.log_filter.has_value());
  // The filter now exists but holds no directive: text that fails to parse is dropped, yet the
  // call still creates the filter.
  EXPECT_TRUE(config.log_filter->filter().directives().empty());
  // Adds to the filter made by the first call rather than replacing it. The space after the comma
  // is trimmed, so the text reads "trace,zelto_core=off".
  config.with_directives("trace, zelto_core=off");
  EXPECT_EQ(config.log_filter->to_string(), "trace,zelto_core=off");
  // zelto_sync matches no named directive and falls to the bare "trace". zelto_core::x lies below
  // zelto_core, whose more specific "off" wins and silences even Error.
  EXPECT_TRUE(config.log_filter->filter().enabled(Level::Trace, "zelto_sync"));
  EXPECT_FALSE(config.log_filter->filter().enabled(Level::Error, "zelto_core::x"));
  // A copy goes through the text and keeps the same directives.
  ClonableEnvFilter copy = *config.log_filter;
  EXPECT_EQ(copy.to_string(), config.log_filter->to_string());
}

// Keeps lines in order of arrival. Only write_line is overridden: the base class sends pass_line
// and pass_lines through it, the latter with an empty target, so the target is ignored here. The
// mutex serves the tests that log from several threads; they read `lines` without it once the
// writers are joined.
class Lines final : public LineOutput {
 public:
  void write_line(std::string_view, std::string line) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// A full line: its UTC timestamp, its level and thread, then what the event made of it.
const std::regex kFullLine(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{6}Z +[A-Z]+ ThreadId\(\d{2,}\) (.*\n))");

TEST(TracingConfigTest, FullLinesWriteEveryFieldKindExactly) {
  auto out = std::make_shared<Lines>();
  ScopedSinks scoped(SinkList{init_layers(LogFormat::Full, false, out)});
  Span outer(Level::Debug, "session", field("peer", "p\"1\""), field("round", std::uint64_t{7}));
  auto e1 = outer.enter();
  Span inner(Level::Debug, std::string("merge_") + "rows");
  // Recording a field again replaces its value in place: rows is given 3 and then 4, and the line
  // shows rows=4 once, still ahead of state.
  inner.record("rows", 3).record("rows", 4).record("state", "done");
  auto e2 = inner.enter();
  ZLOG_DEBUG("zelto_sync::docs", "applied", field("text", "tab\tnew\nline \x01"), field("neg", -12),
             field("max", std::numeric_limits<std::uint64_t>::max()), field("whole", 2.0), field("half", 0.5),
             field("nan", std::nan("")), field("inf", -std::numeric_limits<double>::infinity()), field("yes", true),
             display("error", "disk full"), redacted("doc", "secret value"), field("r#type", "t"),
             field("log.line", 9), field("empty", ""));
  // With no message and no fields the line still ends in the target, a colon and a space.
  ZLOG_WARN("plain", "");
  ASSERT_EQ(out->lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out->lines[0], m, kFullLine)) << out->lines[0];
  EXPECT_EQ(m[2].str(),
            "session{peer=\"p\\\"1\\\"\" round=7}:merge_rows{rows=4 state=\"done\"}: zelto_sync::docs: applied "
            "text=\"tab\\tnew\\nline \\u{1}\" neg=-12 max=18446744073709551615 whole=2.0 half=0.5 nan=NaN inf=-inf "
            "yes=true error=disk full doc=[REDACTED] type=\"t\" empty=\"\"\n");
  EXPECT_TRUE(out->lines[0].find(" DEBUG ThreadId(") != std::string::npos) << out->lines[0];
  ASSERT_TRUE(std::regex_match(out->lines[1], m, kFullLine)) << out->lines[1];
  EXPECT_EQ(m[2].str(), "session{peer=\"p\\\"1\\\"\" round=7}:merge_rows{rows=4 state=\"done\"}: plain: \n");
}

// The on-disk lines of one statement, plain and in colour: a span path of nested spans (fields of
// each kind, none, a name made at run time), the same spans over several lines, a value recorded on
// an outer span between two lines, sibling spans of the same name, and spans of other threads.
TEST(TracingConfigTest, FullLinesUnderSpansAreExactPlainAndInColour) {
  // "^0" to "^3" stand for the colour codes, "^L" for the level's colour and its name.
  const auto colour = [](std::string_view text, bool ansi) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A caret counts as a marker only before a digit from 0 to 3; other carets are copied. The
      // length check comes first so that a caret at the very end reads nothing past the text.
      // "^1x" gives "\x1b[1mx" in colour and "x" when plain.
      if (text[i] == '^' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3') {
        if (ansi) out += "\x1b[" + std::string(1, text[i + 1]) + "m";
        // Steps onto the digit; the loop's own increment then moves past it.
        ++i;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  // Has the same two groups as kFullLine, so m[2] is the text after the thread id for both
  // patterns. The padding of short level names sits inside the level's colour.
  const std::regex line_ansi("\x1b\\[2m(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)\\.\\d{6}Z\x1b\\[0m "
                             "\x1b\\[3[1-5]m *[A-Z]+\x1b\\[0m ThreadId\\(\\d{2,}\\) (.*\n)");
  // The path for a span without fields: its name and a colon, with no braces.
  const std::string pending = "^1zeltoffi_try_exec_statement^0^2:^0 ^2zelto_lume_peer_store::lume_peer_store:^0 ";
  const std::string commit =
      "^1zeltoffi_try_exec_statement^0^2:^0^1commit{^0^3txn_id^0^2=^0206 ^3originator^0^2=^0\"User "
      "(zql-write-transaction) [txn_id: 206]\"^1}^0^2:^0 ^2zelto_lume_peer_store::transaction:^0 ";
  // One entry for each logging statement of the block below, in the order they run. The plain and
  // the coloured pass share the table, so adding a statement below needs an entry at the same
  // place here.
  const std::vector<std::string> expected = {
      pending + "Write txn pending ^3originator^0^2=^0\"User (zql-write-transaction)\"\n",
      commit + "committing write transaction ^3txn_id^0^2=^0206 ^3originator^0^2=^0\"User (zql-write-transaction) "
               "[txn_id: 206]\"\n",
      commit + "Write txn committed ^3txn_id^0^2=^0206 ^3committed_at^0^2=^0\"Instant { secs: 38832, nanos: 7 }\"\n",
      commit + "write transaction life cycle ^3lock_wait_ms^0^2=^00 ^3commit_ms^0^2=^012 ^3neg^0^2=^0-3 "
               "^3ratio^0^2=^00.25 ^3ok^0^2=^0false ^3error^0^2=^0disk full ^3doc^0^2=^0[REDACTED] ^3type^0^2=^0\"t\" "
               "^3text^0^2=^0\"tab\\t\\\"q\\\"\\\\ \\u{7f}\"\n",
      "^1zeltoffi_try_exec_statement{^0^3rows^0^2=^03^1}^0^2:^0^1commit{^0^3txn_id^0^2=^0206 ^3originator^0^2=^0"
      "\"User (zql-write-transaction) [txn_id: 206]\"^1}^0^2:^0 ^2zelto_lume_peer_store::transaction:^0 after record\n",
      "^1zeltoffi_try_exec_statement{^0^3rows^0^2=^03^1}^0^2:^0^1commit{^0^3txn_id^0^2=^0206 ^3originator^0^2=^0"
      "\"User (zql-write-transaction) [txn_id: 206]\"^1}^0^2:^0^1run_time^0^2:^0 ^2plain:^0 \n",
      "^1zeltoffi_try_exec_statement{^0^3rows^0^2=^04^1}^0^2:^0^1commit{^0^3txn_id^0^2=^0207^1}^0^2:^0 "
      "^2zelto_t:^0 sibling ^3i^0^2=^00\n",
      "^1zeltoffi_try_exec_statement{^0^3rows^0^2=^04^1}^0^2:^0^1commit{^0^3txn_id^0^2=^0208^1}^0^2:^0 "
      "^2zelto_t:^0 sibling ^3i^0^2=^01\n",
      "^1zeltoffi_try_exec_statement{^0^3rows^0^2=^04^1}^0^2:^0 ^2zelto_t:^0 back at the root ^3n^0^2=^0-1\n",
  };
  for (bool ansi : {false, true}) {
    auto out = std::make_shared<Lines>();
    ScopedSinks scoped(SinkList{init_layers(LogFormat::Full, ansi, out)});
    const std::string_view store = "zelto_lume_peer_store::transaction";
    {
      Span root(Level::Debug, "zeltoffi_try_exec_statement");
      auto e0 = root.enter();
      ZLOG_DEBUG("zelto_lume_peer_store::lume_peer_store", "Write txn pending",
                 field("originator", FieldValue(std::string("User (zql-write-transaction)"))));
      {
        const std::string originator = "User (zql-write-transaction) [txn_id: 206]";
        // The span is of level Error while the events under it are DEBUG; the line shows the
        // event's level, and the span's does not appear.
        Span commit(Level::Error, "commit", field("txn_id", std::uint64_t{206}), field("originator", originator));
        auto e1 = commit.enter();
        ZLOG_DEBUG(store, "committing write transaction", field("txn_id", std::uint64_t{206}),
                   field("originator", originator));
        ZLOG_DEBUG(store, "Write txn committed", field("txn_id", std::uint64_t{206}),
                   field("committed_at", FieldValue(std::string("Instant { secs: 38832, nanos: 7 }"))));
        ZLOG_DEBUG(store, "write transaction life cycle", field("lock_wait_ms", std::uint64_t{0}),
                   field("commit_ms", std::uint64_t{12}), field("neg", -3), field("ratio", 0.25), field("ok", false),
                   display("error", "disk full"), redacted("doc", "secret"), field("r#type", "t"), field("log.line", 9),
                   field("text", "tab\t\"q\"\\ \x7f"));
        // Recorded on the outer span while `commit` is entered. The next line has to show rows=3
        // to the left of `commit`, so path text kept from the earlier lines can no longer be used
        // as it was.
        root.record("rows", 3);
        ZLOG_INFO(store, "after record");
        Span run_time(Level::Debug, std::string("run_") + "time");
        auto e2 = run_time.enter();
        ZLOG_WARN("plain", "");
      }
      // Changes the value again after `commit` has closed, so the remaining lines show rows=4.
      root.record("rows", 4);
      // The two spans share a name and a place in the path and differ only in txn_id, 207 and 208.
      // Path text kept from the first and reused for the second would show here.
      for (int i = 0; i < 2; ++i) {
        Span sibling(Level::Debug, "commit", field("txn_id", std::uint64_t{207} + i));
        auto e = sibling.enter();
        ZLOG_DEBUG("zelto_t", "sibling", field("i", i));
      }
      // Both siblings have been left, so the path is the root span alone.
      ZLOG_DEBUG("zelto_t", "back at the root", field("n", -1));
    }
    // Must stop the test on a mismatch, because the loop below indexes the stored lines by the
    // size of `expected`.
    ASSERT_EQ(out->lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(out->lines[i], m, ansi ? line_ansi : kFullLine)) << out->lines[i];
      EXPECT_EQ(m[2].str(), colour(expected[i], ansi)) << (ansi ? "in colour, line " : "plain, line ") << i;
    }
  }
  // Lines of many threads at once, each under spans of its own: each line has its own thread's path.
  auto out = std::make_shared<Lines>();
  ScopedSinks scoped(SinkList{init_layers(LogFormat::Full, true, out)});
  constexpr int kThreads = 4;
  constexpr int kSpans = 20;
  {
    // The jthreads join when this vector goes at the end of the block, so the lines can be read
    // below without the lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Takes t by value: the loop goes on changing its variable while the thread runs.
      threads.emplace_back([t] {
        Span outer(Level::Debug, "worker", field("t", t));
        auto e1 = outer.enter();
        for (int s = 0; s < kSpans; ++s) {
          Span inner(Level::Debug, "commit", field("s", s));
          auto e2 = inner.enter();
          ZLOG_DEBUG("zelto_t", "one", field("s", s));
          ZLOG_DEBUG("zelto_t", "two", field("s", s));
        }
      });
    }
  }
  // 4 threads with 20 spans of 2 lines each make 160 lines.
  ASSERT_EQ(out->lines.size(), static_cast<std::size_t>(kThreads * kSpans * 2));
  // Threads interleave freely, so the lines are compared without regard to order. A multiset still
  // notices a line written twice or lost, and a line that carries another thread's path.
  std::multiset<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int s = 0; s < kSpans; ++s) {
      for (const char* message : {"one", "two"}) {
        want.insert(colour("^1worker{^0^3t^0^2=^0" + std::to_string(t) + "^1}^0^2:^0^1commit{^0^3s^0^2=^0" +
                               std::to_string(s) + "^1}^0^2:^0 ^2zelto_t:^0 " + message + " ^3s^0^2=^0" +
                               std::to_string(s) + "\n",
                           true));
      }
    }
  }
  std::multiset<std::string> got;
  for (const auto& line : out->lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_ansi)) << line;
    got.insert(m[2].str());
  }
  EXPECT_EQ(got, want);
}

// A thread keeps the text of the second of its last UTC line: each moment's text is still its
// own after the second turns, after the clock steps back and after a jump, as `date` writes it,
// with the microseconds truncated.
TEST(TracingConfigTest, TimestampsTellTheSecondOfTheirMoment) {
  struct Moment {
    std::time_t second;
    long nanos;
  };
  const Moment moments[] = {
      {1'767'225'599, 999'999'999},  // the last microsecond of a year
      {1'767'225'600, 0},            // the next second, and year
      {1'767'225'600, 1'000},
      {1'767'225'600, 999'000},
      {1'767'225'601, 250'000},      // the next second of the same minute
      {1'767'225'600, 500'000'000},  // the clock stepped back
      {1'767'225'599, 500'000'000},
      {951'782'400, 123'456'789},    // a leap day
      {0, 0},
      {4'102'444'800, 42'000},  // 2100-01-01
  };
  // The order of the table matters. The moments run on one thread, so each is formatted with the
  // text kept from the one before; sorting them would lose the steps back and the jumps.
  for (const auto& [second, nanos] : moments) {
    std::string line;
    append_timestamp_at(line, /*utc=*/true, timespec{second, nanos});
    // The "@" form, which takes seconds since the epoch, is that of GNU date.
    std::string date = test_support::run_checked("date -u -d @" + std::to_string(second) + " +%Y-%m-%dT%H:%M:%S");
    // Drops the line feed that `date` prints.
    date.pop_back();
    // Adding a million and cutting the first digit keeps the leading zeros: 42'000 ns is 42 µs,
    // 1000042, then "000042". The division truncates, so 999'999'999 ns gives 999999 and does not
    // round up into the next second.
    const std::string micros = std::to_string(1'000'000 + nanos / 1'000).substr(1);
    EXPECT_EQ(line, date + "." + micros + "Z") << second << " " << nanos;
  }
}

// A full line's timestamp is the clock's at the line: between two readings of it.
TEST(TracingConfigTest, FullLinesTellTheMomentOfTheLine) {
  auto out = std::make_shared<Lines>();
  ScopedSinks scoped(SinkList{init_layers(LogFormat::Full, false, out)});
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  ZLOG_INFO("zelto_t", "tick");
  timespec after{};
  clock_gettime(CLOCK_REALTIME, &after);
  ASSERT_EQ(out->lines.size(), 1u);
  std::string low;
  std::string high;
  append_timestamp_at(low, /*utc=*/true, timespec{before.tv_sec, before.tv_nsec / 1000 * 1000});
  append_timestamp_at(high, /*utc=*/true, after);
  // UTC stamps have a fixed width, so the length of `low` cuts the stamp exactly from the line.
  const std::string stamp = out->lines[0].substr(0, low.size());
  // Comparing the text compares the moments, since the fields run from year to microsecond and are
  // padded with zeros. Equality is allowed because both readings and the line may fall in the same
  // microsecond.
  EXPECT_LE(low, stamp) << out->lines[0];
  EXPECT_LE(stamp, high) << out->lines[0];
}

TEST(TracingConfigTest, EachThreadsFullLinesKeepTheirOrderAmongOthers) {
  auto out = std::make_shared<Lines>();
  ScopedSinks scoped(SinkList{init_layers(LogFormat::Full, false, out)});
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        Span span(Level::Debug, "worker", field("t", t));
        auto entered = span.enter();
        // Each thread fills its text with a letter of its own, 'a' for thread 0 up to 'd' for
        // thread 3, so a line mixed from two threads can be told.
        for (int i = 0; i < kLines; ++i) ZLOG_DEBUG("zelto_t", "line", field("i", i), field("text", std::string(40, 'a' + t)));
      });
    }
  }
  ASSERT_EQ(out->lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  // One captured letter and 39 repeats of it make the 40 written; a foreign letter among them
  // breaks the match.
  const std::regex tail(R"(worker\{t=(\d)\}: zelto_t: line i=(\d+) text="([a-d])\3{39}"\n)");
  for (const auto& line : out->lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kFullLine)) << line;
    // Copied out first, because the next match writes its result into the same `m`.
    const std::string rest = m[2].str();
    ASSERT_TRUE(std::regex_match(rest, m, tail)) << line;
    const int t = std::stoi(m[1].str());
    EXPECT_EQ(m[3].str()[0], 'a' + t) << line;
    // next[t] is the number expected from thread t. It starts at 0 and rises by one for each of
    // its lines, so a lost, repeated or swapped line shows, however the threads interleave.
    EXPECT_EQ(std::stoi(m[2].str()), next[t]++) << line;
  }
}

// The part of a full line after its timestamp.
std::string after_timestamp(const std::string& line) {
  // The timestamp holds no space, nor do the colour codes around it, so the first space ends it in
  // plain and coloured lines alike. The rest is returned with that space.
  const auto space = line.find(' ');
  return space == std::string::npos ? line : line.substr(space);
}

// A batch holds its thread's DEBUG and TRACE lines until the outermost batch ends and then hands
// them over in order, each as it would have been written alone; a line of another level goes out
// at once, after what was held.
TEST(TracingConfigTest, ABatchHandsOverItsLinesInOrderWhenItEndsAsTheyWouldHaveBeenAlone) {
  for (const bool ansi : {false, true}) {
    SCOPED_TRACE(ansi ? "in colour" : "plain");
    auto alone = std::make_shared<Lines>();
    auto held = std::make_shared<Lines>();
    auto write = [](int round) {
      Span span(Level::Error, "commit", field("txn_id", std::uint64_t{42}), field("originator", "User [txn_id: 42]"));
      auto entered = span.enter();
      ZLOG_DEBUG("zelto_lume_peer_store::transaction", "committing", field("round", round));
      ZLOG_TRACE("zelto_lume_peer_store::transaction", "traced");
      ZLOG_DEBUG("zelto_lume_peer_store::transaction", "committed", field("text", "a \"quoted\" text"));
    };
    {
      ScopedSinks scoped(SinkList{init_layers(LogFormat::Full, ansi, alone)});
      write(1);
    }
    {
      // Declared before the batch, so the batch ends first and hands its lines over while the
      // layer is still installed.
      ScopedSinks scoped(SinkList{init_layers(LogFormat::Full, ansi, held)});
      LineBatch outer;
      {
        LineBatch inner;
        write(1);
      }
      EXPECT_TRUE(held->lines.empty()) << "the inner batch hands nothing over";
    }
    ASSERT_EQ(held->lines.size(), alone->lines.size());
    for (std::size_t i = 0; i < held->lines.size(); ++i) {
      // The two runs happen at different moments, so only the timestamps may differ. The thread id
      // is compared too, as both runs are on this thread.
      EXPECT_EQ(after_timestamp(held->lines[i]), after_timestamp(alone->lines[i])) << i;
    }
  }

  auto out = std::make_shared<Lines>();
  ScopedSinks scoped(SinkList{init_layers(LogFormat::Full, false, out)});
  {
    LineBatch batch;
    ZLOG_DEBUG("zelto_t", "one");
    ZLOG_DEBUG("zelto_t", "two");
    EXPECT_TRUE(out->lines.empty());
    // Two lines are held at this point. The INFO line pushes them out ahead of itself, which makes
    // three; "four" is then held until "five" brings the count to five.
    ZLOG_INFO("zelto_t", "three");
    ASSERT_EQ(out->lines.size(), 3u) << "an INFO line follows the held ones at once";
    ZLOG_DEBUG("zelto_t", "four");
    ZLOG_WARN("zelto_t", "five");
    ASSERT_EQ(out->lines.size(), 5u);
    ZLOG_DEBUG("zelto_t", "six");
    // "six" is still held here and arrives when the batch goes at the end of the block.
    EXPECT_EQ(out->lines.size(), 5u);
  }
  const std::vector<std::string> words{"one", "two", "three", "four", "five", "six"};
  ASSERT_EQ(out->lines.size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_TRUE(out->lines[i].ends_with(": " + words[i] + "\n")) << out->lines[i];
}

// Two outputs behind two layers each get every line, in order, whatever a batch holds for the other.
TEST(TracingConfigTest, ABatchOverTwoOutputsGivesEachItsLinesInOrder) {
  auto a = std::make_shared<Lines>();
  auto b = std::make_shared<Lines>();
  // Both layers receive the same events but format them differently, so lines handed to the wrong
  // output would show by their format as well as by their count.
  ScopedSinks scoped(SinkList{init_layers(LogFormat::Full, false, a), init_layers(LogFormat::Json, false, b)});
  {
    LineBatch batch;
    for (int i = 0; i < 40; ++i) ZLOG_DEBUG("zelto_t", "line", field("i", i));
  }
  ASSERT_EQ(a->lines.size(), 40u);
  ASSERT_EQ(b->lines.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(a->lines[i].ends_with(" i=" + std::to_string(i) + "\n")) << a->lines[i];
    EXPECT_EQ(boost::json::parse(b->lines[i]).at("i").as_int64(), i) << b->lines[i];
  }
}

// While only line layers are installed a span's life visits no sink, yet lines under it carry it;
// a sink that observes spans, once added, sees the life of spans from then on, and the close of
// one made before (as it would have had it been added at that moment).
TEST(TracingConfigTest, SpansReachTheSinksThatObserveThemOnly) {
  auto out = std::make_shared<Lines>();
  ScopedSinks scoped(SinkList{init_layers(LogFormat::Full, false, out)});
  auto capture = std::make_shared<CaptureSink>();
  {
    Span before(Level::Debug, "before", field("n", 1));
    auto e1 = before.enter();
    ZLOG_DEBUG("zelto_t", "unobserved");
    // Added while `before` is already entered. The capture therefore never sees that span made or
    // entered, only its exit and close, and it misses the event logged just above.
    add_sink(capture);
    {
      Span after(Level::Debug, "after");
      auto e2 = after.enter();
      ZLOG_DEBUG("zelto_t", "observed");
    }
  }
  ASSERT_TRUE(remove_sink(capture.get()));
  // Made after the capture was removed, so nothing of this span may appear in its log. The guard
  // from enter() is dropped at once, which leaves the span again straight away.
  Span unseen(Level::Debug, "unseen");
  static_cast<void>(unseen.enter());
  EXPECT_EQ(capture->span_log(),
            (std::vector<std::string>{"new after", "enter after", "exit after", "close after", "exit before",
                                      "close before"}));
  EXPECT_EQ(capture->messages(Level::Debug), std::vector<std::string>{"observed"});
  ASSERT_EQ(out->lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out->lines[0], m, kFullLine)) << out->lines[0];
  EXPECT_EQ(m[2].str(), "before{n=1}: zelto_t: unobserved\n");
  ASSERT_TRUE(std::regex_match(out->lines[1], m, kFullLine)) << out->lines[1];
  EXPECT_EQ(m[2].str(), "before{n=1}:after: zelto_t: observed\n");
}

// Logs from a thread's end, after the thread's line buffer went.
struct LogsAtThreadEnd {
  ~LogsAtThreadEnd() { ZLOG_INFO("zelto_t", "at the thread's end", field("n", 2)); }
};

TEST(TracingConfigTest, AFullLineWrittenAsItsThreadEndsIsWhole) {
  auto out = std::make_shared<Lines>();
  ScopedSinks scoped(SinkList{init_layers(LogFormat::Full, false, out)});
  std::jthread([] {
    // Made before the thread's first line, so it goes after the line buffer.
    thread_local LogsAtThreadEnd at_end;
    // The object is constructed when its declaration is passed, not by this line, which only
    // counts as a use of the variable. Thread-local objects go in reverse order of construction,
    // so this one outlives whatever the first log call below creates.
    static_cast<void>(&at_end);
    ZLOG_INFO("zelto_t", "first", field("n", 1));
  }).join();
  // join() returns only after the thread's thread-local destructors have run, so the line logged
  // from ~LogsAtThreadEnd is already stored.
  ASSERT_EQ(out->lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out->lines[0], m, kFullLine)) << out->lines[0];
  EXPECT_EQ(m[2].str(), "zelto_t: first n=1\n");
  ASSERT_TRUE(std::regex_match(out->lines[1], m, kFullLine)) << out->lines[1];
  EXPECT_EQ(m[2].str(), "zelto_t: at the thread's end n=2\n");
}

TEST(TracingConfigTest, FullLinesCarryColourOnlyWhenAsked) {
  for (bool ansi : {true, false}) {
    auto out = std::make_shared<Lines>();
    auto layer = init_layers(LogFormat::Full, ansi, out);
    ScopedSinks scoped(SinkList{layer});
    Span span(Level::Info, "session", field("peer", "p1"));
    auto entered = span.enter();
    ZLOG_INFO("zelto_sync::session", "ready", field("count", 3));
    ASSERT_EQ(out->lines.size(), 1u);
    const std::string& line = out->lines[0];
    EXPECT_EQ(line.find('\x1b') != std::string::npos, ansi) << line;
    if (!ansi) {
      // One space separates the timestamp from the level; the other pads the four letters of INFO
      // to the width of DEBUG.
      EXPECT_NE(line.find("  INFO ThreadId("), std::string::npos) << line;
      EXPECT_TRUE(line.ends_with(" session{peer=\"p1\"}: zelto_sync::session: ready count=3\n")) << line;
      // The date and time take 19 characters, the dot is at index 19 and the six digits fill 20 to
      // 25, which puts the Z at 26.
      EXPECT_EQ(line[26], 'Z') << line;  // UTC, microseconds
    }
  }
}

TEST(TracingConfigTest, JsonLinesAreOneObjectWithTheFieldsFlattened) {
  auto out = std::make_shared<Lines>();
  // Asks for colour on purpose: the JSON format ignores it, and the line must hold no escape
  // character.
  auto layer = init_layers(LogFormat::Json, true, out);
  ScopedSinks scoped(SinkList{layer});
  Span outer(Level::Info, "outer");
  auto e1 = outer.enter();
  Span inner(Level::Info, "inner", field("n", 1));
  auto e2 = inner.enter();
  ZLOG_WARN("zelto_core", "quote \" and\nnewline", field("count", 3), field("name", "x\ty"), field("ok", true));
  ASSERT_EQ(out->lines.size(), 1u);
  ASSERT_TRUE(out->lines[0].ends_with("}\n"));
  EXPECT_EQ(out->lines[0].find('\x1b'), std::string::npos);
  auto value = boost::json::parse(out->lines[0]);
  const auto& object = value.as_object();
  EXPECT_EQ(object.at("level").as_string(), "WARN");
  EXPECT_EQ(object.at("message").as_string(), "quote \" and\nnewline");
  EXPECT_EQ(object.at("count").as_int64(), 3);
  EXPECT_EQ(object.at("name").as_string(), "x\ty");
  EXPECT_EQ(object.at("ok").as_bool(), true);
  EXPECT_EQ(object.at("target").as_string(), "zelto_core");
  // "span" is the innermost span alone with its fields beside its name, while "spans" lists the
  // whole path from the outermost and includes that innermost one again.
  EXPECT_EQ(object.at("span").as_object().at("name").as_string(), "inner");
  EXPECT_EQ(object.at("span").as_object().at("n").as_int64(), 1);
  ASSERT_EQ(object.at("spans").as_array().size(), 2u);
  EXPECT_EQ(object.at("spans").as_array()[0].as_object().at("name").as_string(), "outer");
  EXPECT_TRUE(object.contains("threadId"));
}

TEST(TracingConfigTest, BuilderReportsItsSpanAndEventAndReturnsTheLineLayer) {
  auto capture = std::make_shared<CaptureSink>();
  ScopedSinks scoped(SinkList{capture});
  TracingConfig config;
  config.opentelemetry.endpoint = TracingEndpoint::parse("http://127.0.0.1:4317");
  // Overrides the endpoint set just before, so the builder makes no export layer and reports
  // opentelemetry_enabled as false.
  config.disable_remote_tracing();
  // The output may be null here because the returned line layer is never installed, so no line is
  // written through it.
  auto layers = build_tracing_layers_inner(config, "zelto", nullptr);
  ASSERT_TRUE(layers.has_value());
  EXPECT_EQ(layers->layers.size(), 1u);
  EXPECT_FALSE(layers->filter.has_value());
  auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "initializing tracing");
  EXPECT_EQ(events[0].spans, std::vector<std::string>{"init_tracing"});
  EXPECT_EQ(events[0].fields, (std::vector<Field>{field("opentelemetry_enabled", false), field("loki_enabled", false)}));
}

}  // namespace
}  // namespace zelto::logging::tracing_config
