#include "logging/tracing_config.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <sstream>

#include "logging/test_sink.h"
#include "test_support/run.h"

namespace zelto::logging::tracing_config {
namespace {

using Env = std::map<std::string, std::string>;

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
  EXPECT_EQ(config.opentelemetry.endpoint.kind, TracingEndpoint::Kind::Disabled);
  EXPECT_EQ(config.opentelemetry.protocol, TracingProtocol::Grpc);
  EXPECT_EQ(config.opentelemetry.ratio, 1.0);
  EXPECT_FALSE(config.panic.message.has_value());
}

TEST(TracingConfigTest, FormatIsJsonOnlyForTheWordJson) {
  for (auto [text, format] : std::initializer_list<std::pair<std::string_view, LogFormat>>{
           {"JSON", LogFormat::Json}, {"json", LogFormat::Json}, {"bunyan", LogFormat::Full},
           {"pretty", LogFormat::Full}, {" json", LogFormat::Full}, {"", LogFormat::Full}}) {
    EXPECT_EQ(from({{"TRACING_FORMAT", std::string(text)}}).tracing_format, format) << "'" << text << "'";
  }
}

TEST(TracingConfigTest, ValuesASettingCannotTakeAreIgnoredWithAWarning) {
  struct Case {
    std::string variable;
    std::string value;
  } cases[] = {{"NO_COLOR", "1"}, {"OTEL_EXPORTER_SAMPLING_RATIO", "half"},
               {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}, {"ZELTO_LOG", "zelto=loud"}};
  for (const auto& c : cases) {
    auto capture = std::make_shared<CaptureSink>();
    ScopedSinks scoped(SinkList{capture});
    auto config = from({{c.variable, c.value}});
    EXPECT_FALSE(config.disable_color);
    EXPECT_EQ(config.opentelemetry.ratio, 1.0);
    EXPECT_EQ(config.opentelemetry.protocol, TracingProtocol::Grpc);
    EXPECT_FALSE(config.log_filter.has_value());
    EXPECT_EQ(capture->messages(Level::Warn).size(), 1u) << c.variable;
  }
  EXPECT_TRUE(from({{"NO_COLOR", "true"}}).disable_color);
  EXPECT_EQ(from({{"OTEL_EXPORTER_SAMPLING_RATIO", "0.25"}}).opentelemetry.ratio, 0.25);
  EXPECT_EQ(from({{"PANIC_MESSAGE", "call us"}}).panic.message, "call us");
}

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
  std::string command = "node -e " + test_support::shell_quote(script);
  for (const auto& t : texts) command += " " + test_support::shell_quote(t);
  std::string out = test_support::run_checked(command);
  std::istringstream lines(out);
  for (const auto& t : texts) {
    std::string href;
    ASSERT_TRUE(std::getline(lines, href)) << out;
    EXPECT_EQ(TracingEndpoint::parse(t).url, href) << t;
  }
}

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
  EXPECT_TRUE(config.log_filter->filter().directives().empty());
  config.with_directives("trace, zelto_core=off");
  EXPECT_EQ(config.log_filter->to_string(), "trace,zelto_core=off");
  EXPECT_TRUE(config.log_filter->filter().enabled(Level::Trace, "zelto_sync"));
  EXPECT_FALSE(config.log_filter->filter().enabled(Level::Error, "zelto_core::x"));
  // A copy goes through the text and keeps the same directives.
  ClonableEnvFilter copy = *config.log_filter;
  EXPECT_EQ(copy.to_string(), config.log_filter->to_string());
}

class Lines final : public LineOutput {
 public:
  void write_line(std::string_view, std::string line) override { lines.push_back(std::move(line)); }
  std::vector<std::string> lines;
};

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
      EXPECT_NE(line.find("  INFO ThreadId("), std::string::npos) << line;
      EXPECT_TRUE(line.ends_with(" session{peer=\"p1\"}: zelto_sync::session: ready count=3\n")) << line;
      EXPECT_EQ(line[26], 'Z') << line;  // UTC, microseconds
    }
  }
}

TEST(TracingConfigTest, JsonLinesAreOneObjectWithTheFieldsFlattened) {
  auto out = std::make_shared<Lines>();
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
  config.disable_remote_tracing();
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
