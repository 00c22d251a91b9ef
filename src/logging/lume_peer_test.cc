// The subscriber is process-wide: every test here runs in a process of its own (one CTest test
// per case), and sets the environment before the first init_once of that process.
#include "logging/lume_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "logging/otel_layer.h"
#include "logging/trace_export.h"
#include "test_support/http_server.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::logging::lume_peer {
namespace {

// Stands in for the rotating files and keeps lines in memory. The mutex is needed because some
// cases log from several threads at once.
class Lines final : public RotatingOutput {
 public:
  void write_line(std::string_view, std::string line) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  void flush() override { ++flushes; }
  // Matches a substring of any stored line, including those the set-up wrote, so a case should
  // look for text that the set-up does not log itself.
  bool has(std::string_view text) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
  int flushes = 0;
};

// Turns each call into one string, so a test can compare both the values and their order. The
// fields come from a std::map and therefore appear sorted by key, not in the order they were
// logged.
class Published final : public InfoSender {
 public:
  void publish_enabled(bool enabled) override { log.push_back(fmt::format("enabled={}", enabled)); }
  void publish_minimum_level(std::string_view level) override { log.push_back(fmt::format("minimum_level={}", level)); }
  void publish_recent_errors(const std::map<std::string, std::string>& fields) override {
    std::string text = "recent_errors";
    for (const auto& [k, v] : fields) text += fmt::format(" {}={}", k, v);
    log.push_back(text);
  }
  std::vector<std::string> log;
};

// EventHook is a plain function pointer and cannot capture anything, so what the hook sees has to
// be kept in globals. The mutex is there because the hook runs on whichever thread logs.
std::mutex g_hooked_mutex;
std::vector<std::string> g_hooked;

void hook(const Event& event) {
  std::lock_guard lock(g_hooked_mutex);
  g_hooked.push_back(fmt::format("{} {}", level_name(event.level), event.message));
}

std::vector<std::string> hooked() {
  std::lock_guard lock(g_hooked_mutex);
  return g_hooked;
}

// Brings up the subscriber with a recording output and hook. A null argument unsets the variable,
// which is a different case from setting it to an empty string.
std::shared_ptr<Lines> start(const char* disable_always_debug = nullptr) {
  if (disable_always_debug != nullptr) {
    ::setenv("ZELTO_DISABLE_ALWAYS_DEBUG_ON_DISK_LOGS", disable_always_debug, 1);
  } else {
    ::unsetenv("ZELTO_DISABLE_ALWAYS_DEBUG_ON_DISK_LOGS");
  }
  ::setenv("NO_COLOR", "true", 1);
  auto lines = std::make_shared<Lines>();
  // Output and hook are installed before init_once so that the replayed set-up events are recorded
  // too; several cases look for them in the returned lines.
  set_rotating_output(lines);
  set_callback(hook);
  init_once();
  // What the set-up itself logged is not what the cases look at.
  std::lock_guard lock(g_hooked_mutex);
  // Clears the hook's record but not the lines, so has() still finds set-up messages while
  // hooked() starts empty.
  g_hooked.clear();
  return lines;
}

class AlwaysDebug : public ::testing::TestWithParam<const char*> {};

// Checks that the disk ignores both host settings: first the INFO level, then the enabled flag.
TEST_P(AlwaysDebug, OnDiskLogsRecordDebugWhateverTheHostChose) {
  auto lines = start(GetParam());
  ASSERT_TRUE(always_debug_on_disk());
  ZLOG_DEBUG("zelto_core", "debug line");
  EXPECT_TRUE(lines->has("DEBUG"));
  EXPECT_TRUE(lines->has("zelto_core: debug line"));
  EXPECT_EQ(hooked(), std::vector<std::string>{}) << "the host's level is INFO";

  // Turning the host off closes host_passes even for an ERROR, while the configuration branch has
  // its own DEBUG filter and does not read the flag.
  set_enabled(false);
  ZLOG_ERROR("zelto_core", "while disabled");
  EXPECT_TRUE(lines->has("while disabled"));
  EXPECT_EQ(hooked(), std::vector<std::string>{});
}
INSTANTIATE_TEST_SUITE_P(UnsetEmptyOrZero, AlwaysDebug, ::testing::Values(nullptr, "", "0"));

class NotAlwaysDebug : public ::testing::TestWithParam<const char*> {};

// With the feature disabled, one gate serves both branches: the DEBUG line reaches neither, the
// INFO line reaches both, and after set_enabled(false) even an ERROR stays off the disk.
TEST_P(NotAlwaysDebug, OnDiskLogsFollowTheHostsSettings) {
  auto lines = start(GetParam());
  ASSERT_FALSE(always_debug_on_disk());
  ZLOG_DEBUG("zelto_core", "debug line");
  ZLOG_INFO("zelto_core", "info line");
  EXPECT_FALSE(lines->has("debug line"));
  EXPECT_TRUE(lines->has("info line"));
  EXPECT_EQ(hooked(), std::vector<std::string>{"INFO info line"});
  set_enabled(false);
  ZLOG_ERROR("zelto_core", "while disabled");
  EXPECT_FALSE(lines->has("while disabled"));
}
// "00" is included because the variable is compared as text, so only an exact "0" or an empty
// value leaves the feature on.
INSTANTIATE_TEST_SUITE_P(AnyOtherValue, NotAlwaysDebug, ::testing::Values("1", "yes", "00"));

TEST(LumePeer, LevelSetBeforeInitialisationIsKeptAndUsed) {
  // There is no filter to replace yet, but the call still succeeds because the level is stored for
  // install() to use.
  ASSERT_TRUE(set_max_log_level(Level::Error).has_value());
  EXPECT_EQ(get_max_log_level(), Level::Error);
  auto lines = start();
  ZLOG_WARN("zelto_core", "warning");
  ZLOG_ERROR("zelto_core", "error");
  EXPECT_EQ(hooked(), std::vector<std::string>{"ERROR error"});
  // The warning is missing from the hook and present on disk, so the stored level limited the host
  // branch alone.
  EXPECT_TRUE(lines->has("warning"));
  // The second change goes through the live filter, which shows that the level can be altered on
  // both sides of the set-up.
  ASSERT_TRUE(set_max_log_level(Level::Warn).has_value());
  ZLOG_WARN("zelto_core", "second warning");
  EXPECT_EQ(hooked(), (std::vector<std::string>{"ERROR error", "WARN second warning"}));
}

TEST(LumePeer, SilencedDependenciesNeverAppear) {
  auto lines = start();
  // Raising the host to DEBUG replaces its filter, so this also shows that the replacement carries
  // the off directives again.
  ASSERT_TRUE(set_max_log_level(Level::Debug).has_value());
  // Two of the targets have a suffix: a directive for dns_sd has to cover dns_sd::responder as
  // well. The lines are errors, so their level cannot be what holds them back.
  for (std::string_view target : {"fs_notify", "dns_sd::responder", "dbus::connection"}) {
    ZLOG_ERROR(target, "chatter");
  }
  EXPECT_FALSE(lines->has("chatter"));
  EXPECT_EQ(hooked(), std::vector<std::string>{});
}

TEST(LumePeer, ASecondInitialisationChangesAndLogsNothing) {
  auto lines = start();
  // The lambda holds the lock just long enough to read the count; init_once may write lines that
  // need the same mutex.
  std::size_t before = [&] {
    std::lock_guard lock(lines->mutex);
    return lines->lines.size();
  }();
  ::setenv("ZELTO_DISABLE_ALWAYS_DEBUG_ON_DISK_LOGS", "1", 1);
  init_once();
  // The variable now says "1", so a value that is still true shows that the environment was not
  // read again.
  EXPECT_TRUE(always_debug_on_disk());
  EXPECT_EQ(hooked(), std::vector<std::string>{});
  {
    std::lock_guard lock(lines->mutex);
    EXPECT_EQ(lines->lines.size(), before);
  }
  ZLOG_DEBUG("zelto_core", "still on disk");
  EXPECT_TRUE(lines->has("still on disk"));
}

// The OTLP variables of the environment reach the configuration branch: a DEBUG span reaches a
// collector on loopback with the library's service name, and trace contexts are propagated.
TEST(LumePeer, SpansReachTheCollectorTheEnvironmentNames) {
  // The collector's handler and the test share the list and its mutex through shared_ptr, since
  // requests are answered while the test goes on.
  auto bodies = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  test_support::HttpTestServer collector([bodies, mutex](test_support::HttpTestRequest req, boost::asio::ip::address)
                                             -> boost::asio::awaitable<test_support::HttpTestResponse> {
    {
      std::lock_guard lock(*mutex);
      bodies->push_back(req.body());
    }
    test_support::HttpTestResponse res{boost::beast::http::status::ok, 11};
    res.prepare_payload();
    co_return res;
  });
  ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", collector.base_url().c_str(), 1);
  ::setenv("OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf", 1);
  // Both endpoint variables are set before this call because the configuration is read from the
  // environment while the subscriber is built.
  auto lines = start();
  EXPECT_TRUE(lines->has("opentelemetry_enabled=true"));
  auto exporter = trace_export::installed();
  ASSERT_TRUE(exporter && exporter->spans);
  auto* layer = dynamic_cast<trace_export::OpenTelemetryLayer*>(exporter->spans.get());
  ASSERT_NE(layer, nullptr);
  {
    // Guard and span both end with this block. A span is exported once it has closed, so the flush
    // below must stay outside.
    Span span(Level::Debug, "sync_session", field("peer", "p7"));
    auto entered = span.enter();
    ZLOG_DEBUG("zelto_sync", "round done");
  }
  // Sends the finished spans now; without it the test could read the bodies before they had
  // arrived.
  ASSERT_TRUE(layer->processor().force_flush().has_value());
  std::string all;
  {
    std::lock_guard lock(*mutex);
    for (const auto& body : *bodies) {
      all += test_support::protoc_decode(ZELTO_OTLP_TRACE_PROTO,
                                         "opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest", body);
    }
  }
  EXPECT_NE(all.find("name: \"sync_session\""), std::string::npos) << all;
  // The DEBUG line logged inside the span travels as an event of that span, so it is found in the
  // trace request.
  EXPECT_NE(all.find("name: \"round done\""), std::string::npos) << all;
  // The expected text includes the line breaks and indentation of the decoder's output, which ties
  // the key and its value together in one match.
  EXPECT_NE(all.find("key: \"service.name\"\n      value {\n        string_value: \"zelto\""), std::string::npos)
      << all;

  // Collects the headers the propagator writes, so the test can look for traceparent, the W3C
  // trace context header.
  class Carrier final : public trace_export::Injector {
   public:
    void set(std::string_view key, std::string value) override { written[std::string(key)] = std::move(value); }
    std::map<std::string, std::string> written;
  } carrier;
  Span traced = Span::root(Level::Error, "doc_trace");
  auto context = exporter->spans->start(traced, {});
  trace_export::propagator()->inject(context, carrier);
  EXPECT_EQ(carrier.written.count("traceparent"), 1u);
  exporter->spans->end(context);
}

// An endpoint the exporter cannot send to turns span export off; the process goes on logging.
TEST(LumePeer, AnEndpointNoExporterCanUseDisablesSpanExport) {
  ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "collector:4317", 1);
  ::setenv("OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf", 1);
  // The first build of the layers fails on the endpoint; install() then logs the warning and
  // builds again with remote tracing off. Both messages come from the replayed buffer.
  auto lines = start();
  EXPECT_TRUE(lines->has("OpenTelemetry span export disabled: its exporter cannot be built"));
  EXPECT_TRUE(lines->has("opentelemetry_enabled=false"));
  auto exporter = trace_export::installed();
  // Holds whether no exporter is installed at all or one is installed without its span part.
  EXPECT_FALSE(exporter && exporter->spans);
  ZLOG_INFO("zelto_core", "still logging");
  EXPECT_TRUE(lines->has("still logging"));
}

TEST(LumePeer, WhatWasLoggedWhileBuildingReachesTheInstalledSubscriber) {
  auto lines = start();
  // Shows that buffered events keep their spans: the replayed line still names init_tracing nested
  // in init_logging.
  EXPECT_TRUE(lines->has("init_logging:init_tracing"));
  EXPECT_TRUE(lines->has("initializing tracing"));
  EXPECT_TRUE(lines->has("successfully initialized logging"));
  // A second call builds nothing and logs nothing.
  std::size_t before = lines->lines.size();
  init_once();
  EXPECT_EQ(lines->lines.size(), before);
}

// Follows one sender through registration, an error, the enabled flag and a level change,
// comparing the whole log so that a missing, extra or misplaced call would show.
TEST(LumePeer, SystemInformationOfTheLoggingState) {
  start();
  auto mine = std::make_shared<Published>();
  register_info_sender(mine);
  EXPECT_EQ(mine->log, (std::vector<std::string>{"enabled=true", "minimum_level=INFO"}));
  ZLOG_WARN("zelto_core", "not an error");
  ZLOG_ERROR("zelto_core", "broken", display("error", "disk full"));
  set_enabled(false);
  // ErrorWatcher sits in the host branch, so this error is not published; the expected log goes
  // straight from enabled=false to enabled=true.
  ZLOG_ERROR("zelto_core", "not seen while disabled");
  set_enabled(true);
  ASSERT_TRUE(set_max_log_level(Level::Warn).has_value());
  EXPECT_EQ(mine->log, (std::vector<std::string>{"enabled=true", "minimum_level=INFO",
                                                 "recent_errors error=disk full message=broken", "enabled=false",
                                                 "enabled=true", "minimum_level=WARN"}));

  // An instance that shuts down removes its own sender only.
  auto other = std::make_shared<Published>();
  // Takes the place of mine, so the next call finds a different sender in the slot and leaves it
  // there. The set_enabled after it proves that other still receives calls.
  register_info_sender(other);
  deregister_info_sender(mine.get());
  set_enabled(false);
  EXPECT_EQ(other->log.back(), "enabled=false");
  deregister_info_sender(other.get());
  set_enabled(true);
  // The last entry is still the old one because set_enabled(true) had no sender to call.
  EXPECT_EQ(other->log.back(), "enabled=false");
}

TEST(LumePeer, PlainLogFile) {
  test_support::TempDir dir;
  std::string path = (dir.path() / "host.log").string();
  {
    std::ofstream existing(path);
    existing << "existing line\n";
  }
  auto lines = start();
  ASSERT_TRUE(set_log_file(std::string_view(path)).has_value());
  ZLOG_INFO("zelto_core::x", "ready", field("count", 3));
  // Passing nullopt only closes the file, so the next line must be absent from the text read back.
  ASSERT_TRUE(set_log_file(std::nullopt).has_value());
  ZLOG_INFO("zelto_core", "after closing");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  EXPECT_TRUE(content.starts_with("existing line\n")) << content;
  // The target was logged as zelto_core::x, but the line shows the part before the "::".
  EXPECT_NE(content.find("  INFO zelto_core: ready count=3\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("after closing"), std::string::npos);

  std::string fresh = (dir.path() / "fresh.log").string();
  ASSERT_TRUE(set_log_file(std::string_view(fresh)).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The file did not exist, so its mode comes from the open call: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Opening with O_CREAT creates a file but not its parent directory, so the missing "no"
  // directory makes the open fail.
  std::string missing = (dir.path() / "no" / "such.log").string();
  auto failed = set_log_file(std::string_view(missing));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), fmt::format("Failed to open `{}` for writing: No such file or directory", missing));
  // fresh.log was open until this call, which closes it before trying the new path.
  EXPECT_FALSE(has_log_file()) << "the previous file is closed all the same";
}

TEST(LumePeer, LogFileFromTheEnvironmentThatCannotOpenIsReportedAsAnError) {
  ::setenv("ZELTO_LOG_FILE", "/nonexistent-dir/zelto.log", 1);
  auto lines = start();
  // The failure happens while the subscriber is still being built, so finding it here also proves
  // that buffered errors are replayed.
  EXPECT_TRUE(lines->has("ERROR"));
  EXPECT_TRUE(lines->has("Failed to open `/nonexistent-dir/zelto.log` for writing"));
  EXPECT_FALSE(has_log_file());
}

// The exclusion belongs to the on-disk road alone: RotatingForwarder refuses the target, and the
// host's hook still gets the warning.
TEST(LumePeer, RotatingFilesDoNotReceiveTheirOwnDiagnostics) {
  auto lines = start();
  ZLOG_WARN("zelto_rotating_file::writer", "about the files themselves");
  EXPECT_FALSE(lines->has("about the files themselves"));
  EXPECT_EQ(hooked(), std::vector<std::string>{"WARN about the files themselves"});
  flush_rotating_file();
  EXPECT_EQ(lines->flushes, 1);
}

TEST(LumePeer, DebugCallSitesAreEvaluatedOnlyWhileAnOutputRecordsThem) {
  auto lines = start();
  int evaluated = 0;
  // Counts how often the field expression runs, which tells a call site that was skipped from one
  // whose event was built and then dropped.
  auto costly = [&] { return ++evaluated; };
  // Without an output, max_level() falls back to the host's INFO and the DEBUG site is skipped.
  // This relies on span export being off, since an exporter keeps DEBUG sites active by itself.
  set_rotating_output(nullptr);
  ZLOG_DEBUG("zelto_core", "unrecorded", field("n", costly()));
  EXPECT_EQ(evaluated, 0);
  // Putting the output back recalculates the interest, so the next site runs costly() once and
  // logs n=1.
  set_rotating_output(lines);
  ZLOG_DEBUG("zelto_core", "recorded", field("n", costly()));
  EXPECT_EQ(evaluated, 1);
  EXPECT_TRUE(lines->has("recorded n=1"));
}

TEST(LumePeer, EmojiHeadingsAreOnlyStored) {
  EXPECT_FALSE(get_emoji_headings_enabled());
  set_emoji_headings_enabled(true);
  EXPECT_TRUE(get_emoji_headings_enabled());
}


TEST(LumePeer, PlainFileLinesFromManyThreadsNeverInterleave) {
  test_support::TempDir dir;
  const auto path = dir.path() / "threads.log";
  auto lines = start();
  ASSERT_TRUE(set_log_file(std::string_view(path.native())).has_value());
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    // The vector's jthreads join when this block ends, so all lines are written before the file is
    // closed below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          // Each thread repeats one letter of its own, 'a' to 'd', 300 times, so a line mixed from
          // two threads cannot pass for a whole one.
          ZLOG_INFO("zelto_t", std::string(300, static_cast<char>('a' + t)), field("i", i));
        }
      });
    }
  }
  ASSERT_TRUE(set_log_file(std::nullopt).has_value());
  std::ifstream in(path);
  std::string l;
  int count = 0;
  // One captured letter followed by 299 repeats of it makes exactly the 300 characters logged.
  const std::regex whole(R"(\S+  INFO zelto_t: ([a-d])\1{299} i=\d+)");
  while (std::getline(in, l)) {
    ++count;
    EXPECT_TRUE(std::regex_match(l, whole)) << l;
  }
  // 4 threads with 200 lines each give 800. The count catches lost lines, which the pattern alone
  // would not notice.
  EXPECT_EQ(count, kThreads * kLines);
}

std::vector<std::string> g_spans_seen;
void remember_spans(const Event& e) {
  std::string spans;
  // Walks from the innermost span outwards and puts each name in front: "a/" first, then "b/a/",
  // and finally the message is added to give b/a/inside.
  for (const SpanRecord* s = e.span; s != nullptr; s = s->parent().get()) spans = s->name() + "/" + spans;
  g_spans_seen.push_back(spans + std::string(e.message));
}

TEST(LumePeer, HookSeesTheNextEventWithItsSpans) {
  auto lines = start();
  set_callback(&remember_spans);
  {
    auto outer = Span(Level::Info, "b");
    auto e1 = outer.enter();
    auto inner = Span(Level::Info, "a", field("n", 1));
    auto e2 = inner.enter();
    ZLOG_INFO("zelto_t", "inside");
  }
  // The second line must not be recorded, which shows that removing the hook takes effect for the
  // next event.
  set_callback(nullptr);
  ZLOG_INFO("zelto_t", "after the hook");
  EXPECT_EQ(g_spans_seen, std::vector<std::string>{"b/a/inside"});
}

std::mutex g_threads_mutex;
std::vector<std::pair<std::string, std::thread::id>> g_threads_seen;
void remember_thread(const Event& e) {
  std::lock_guard lock(g_threads_mutex);
  g_threads_seen.emplace_back(std::string(e.message), std::this_thread::get_id());
}

// The hook runs on the thread that logged, once for each event the host's level lets through,
// while the on-disk branch takes every DEBUG line of the same threads.
TEST(LumePeer, HookRunsOnTheLoggingThreadForTheHostsLevelOnly) {
  auto lines = start();
  set_callback(&remember_thread);
  std::vector<std::pair<std::string, std::thread::id>> want;
  std::mutex want_mutex;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      // Each thread notes its own id beside the message it logged, so the comparison fails if the
      // hook ran on another thread, ran twice or missed a line.
      threads.emplace_back([&, t] {
        const std::string info = fmt::format("info of {}", t);
        ZLOG_INFO("zelto_t", info);
        // Not added to want: the host is at INFO, so the hook must not see it, while the disk
        // check below expects it.
        ZLOG_DEBUG("zelto_t", fmt::format("debug of {}", t));
        std::lock_guard lock(want_mutex);
        want.emplace_back(info, std::this_thread::get_id());
      });
    }
  }
  set_callback(nullptr);
  auto seen = [] {
    std::lock_guard lock(g_threads_mutex);
    return g_threads_seen;
  }();
  // The threads finish in no fixed order, so both lists are sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  for (int t = 0; t < 3; ++t) {
    EXPECT_TRUE(lines->has(fmt::format(" DEBUG ThreadId("))) << t;
    EXPECT_TRUE(lines->has(fmt::format("zelto_t: debug of {}\n", t))) << t;
    EXPECT_TRUE(lines->has(fmt::format("zelto_t: info of {}\n", t))) << t;
  }
}

std::mutex g_host_lines_mutex;
std::vector<std::string> g_host_lines;

void remember_line(const Event& e) {
  std::lock_guard lock(g_host_lines_mutex);
  // Uses the same formatter as HostOutput, so the hook's road is checked on the text a host would
  // print.
  g_host_lines.push_back(logging::format_line(e));
}

// The on-disk format is read when the subscriber is built: one case per format.
class RedactedOnEveryRoad : public ::testing::TestWithParam<const char*> {};

// Logs the same statement with and without a SecretSchema alive, then reads it back from the hook,
// the plain file and the disk output. The document id must be hidden in both lines; the schema
// names must show in the first and be gone from the second.
TEST_P(RedactedOnEveryRoad, ValuesNeverAndSchemaNamesOnlyWithoutAnEncryptedInstance) {
  ::setenv("TRACING_FORMAT", GetParam(), 1);
  test_support::TempDir dir;
  const std::string path = (dir.path() / "host.log").string();
  auto lines = start();
  // The statement is logged at DEBUG, so at the default INFO the hook and the plain file would
  // receive nothing.
  ASSERT_TRUE(set_max_log_level(Level::Debug).has_value());
  ASSERT_TRUE(set_log_file(std::string_view(path)).has_value());
  set_callback(&remember_line);
  const auto log_one = [](std::string_view message) {
    // The collection name is a field of the span and the index name a field of the event, so
    // redaction is checked in both places.
    auto span = Span(Level::Info, "statement", schema_name("collection", "zqxcoll"));
    auto entered = span.enter();
    ZLOG_DEBUG("zelto_core", message, redacted("doc_id", "zqxdoc"), schema_name("index", "zqxidx"));
  };
  log_one("in a plain process");
  {
    // Exists only for this block, so the second line is logged while it is alive and the first was
    // logged before it.
    SecretSchema encrypted_instance;
    log_one("beside an encrypted instance");
  }
  set_callback(nullptr);
  ASSERT_TRUE(set_log_file(std::nullopt).has_value());

  std::ifstream in(path);
  std::stringstream file;
  file << in.rdbuf();
  std::vector<std::string> roads;
  {
    std::lock_guard lock(g_host_lines_mutex);
    for (const auto& l : g_host_lines) roads.push_back("callback: " + l);
  }
  for (std::string line; std::getline(file, line);) roads.push_back("file: " + line);
  {
    std::lock_guard lock(lines->mutex);
    for (const auto& l : lines->lines) roads.push_back("disk: " + l);
  }
  int seen = 0;
  for (const std::string& line : roads) {
    const bool plain = line.find("in a plain process") != std::string::npos;
    // Skips the lines of the set-up and of the settings changes, which carry neither message.
    if (!plain && line.find("beside an encrypted instance") == std::string::npos) continue;
    ++seen;
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find("zqxdoc"), std::string::npos);
    EXPECT_NE(line.find("[REDACTED]"), std::string::npos);
    // Comparing with plain checks both directions at once: the name has to be present in the plain
    // line and absent from the other.
    EXPECT_EQ(line.find("zqxcoll") != std::string::npos, plain);
    EXPECT_EQ(line.find("zqxidx") != std::string::npos, plain);
  }
  // Two messages on three roads make six; without this count the test would also pass if a road
  // had delivered nothing.
  EXPECT_EQ(seen, 6) << "each of the two lines on each of the three roads";
}
INSTANTIATE_TEST_SUITE_P(OnDiskFormats, RedactedOnEveryRoad, ::testing::Values("full", "json"));

// Writes one line to standard error when run as the child of TimestampFollowsTheLocalZone.
TEST(LumePeer, ChildWritesOneLine) {
  // Run as an ordinary case the variable is missing, so the case skips itself.
  if (std::getenv("ZELTO_HOST_LINE_CHILD") == nullptr) GTEST_SKIP() << "runs as a child process only";
  auto lines = start();
  ZLOG_INFO("zelto_core", "ready");
}

TEST(LumePeer, TimestampFollowsTheLocalZone) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // St. John's has an offset that is not a whole number of hours, so an offset that lost its
  // minutes would fail there.
  for (const char* zone : {"UTC", "Europe/Berlin", "America/St_Johns"}) {
    SCOPED_TRACE(zone);
    const std::string env = std::string("TZ=") + zone;
    // The order of the redirections matters: standard error goes to the captured output first, and
    // then standard output, with the test runner's own report, is discarded.
    std::string out = test_support::run_checked(env + " ZELTO_HOST_LINE_CHILD=1 " + test_support::shell_quote(self) +
                                                " --gtest_filter=LumePeer.ChildWritesOneLine 2>&1 >/dev/null");
    // The set-up reports itself first; the case's own line is the last.
    ASSERT_FALSE(out.empty());
    // The final newline is removed so that rfind finds the one before the last line; it is added
    // back because the pattern expects it.
    out.pop_back();
    const std::string line = out.substr(out.rfind('\n') + 1) + "\n";
    std::string offset = test_support::run_checked(env + " date +%:z");
    offset.pop_back();
    // date prints +00:00 for UTC, where the log line writes Z.
    if (offset == "+00:00") offset = "Z";
    // Date, "T", time, dot and six fraction digits make 10 + 1 + 8 + 1 + 6 = 26 characters, which
    // is the length cut from the line below to get the time without its offset.
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(\S+)  INFO zelto_core: ready\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << out;
    EXPECT_EQ(m[1].str(), offset);
    // The local wall time of the line is the zone's: within a minute of what date says there.
    const auto epoch_of_line =
        test_support::run_checked(env + " date -d " + test_support::shell_quote(line.substr(0, 26)) + " +%s");
    // date reads the line's local time in the same zone, so a time written in another zone would
    // be off by far more than the 60 seconds allowed for running the child.
    const auto now = test_support::run_checked("date +%s");
    EXPECT_LE(std::abs(std::stoll(now) - std::stoll(epoch_of_line)), 60);
  }
}

}  // namespace
}  // namespace zelto::logging::lume_peer
