// Span export: what a collector on loopback receives, read back with the protocol's own decoder
// (protoc against the transcribed message definitions), and how export behaves when the
// collector is missing or slow. The propagator is process-wide; CTest runs each case alone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <regex>

#include "logging/otel_layer.h"
#include "logging/test_sink.h"
#include "logging/trace_export.h"
#include "logging/tracing_config.h"
#include "test_support/grpc_server.h"
#include "test_support/http_server.h"
#include "test_support/run.h"

namespace zelto::logging::trace_export {
namespace {

using tracing_config::TracingConfig;
using tracing_config::TracingEndpoint;
using tracing_config::TracingProtocol;

// The result is protoc's indented text form. The helpers below find fields and blocks by line
// starts and indentation, so they depend on that layout.
std::string decode(const std::string& body) {
  return test_support::protoc_decode(ZELTO_OTLP_TRACE_PROTO,
                                     "opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest", body);
}

// The decoded text's `field: "..."` values in order (protoc writes bytes as escaped strings).
std::vector<std::string> values_of(const std::string& text, const std::string& field) {
  std::vector<std::string> out;
  // Only spaces may stand between the line start and the field name, so "span_id" does not match
  // inside "parent_span_id". The value pattern takes a backslash together with the character after
  // it, so an escaped quote does not end the value, and escapes are returned as written.
  std::regex re("\n *" + field + ": \"((?:[^\"\\\\]|\\\\.)*)\"");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// The first such value: a span's own, before those of its links.
std::string first_of(const std::string& text, const std::string& field) {
  auto all = values_of(text, field);
  return all.empty() ? std::string("<none>") : all.front();
}

// The decoded spans, each as its text block, by name.
std::map<std::string, std::string> spans_by_name(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while ((at = text.find("\n    spans {", at)) != std::string::npos) {
    // A span opens and closes at four spaces of indentation. Closing braces of attributes, events
    // and links are indented further and so do not match.
    std::size_t end = text.find("\n    }", at + 1);
    std::string block = text.substr(at, end - at);
    auto names = values_of(block, "name");
    // The span's own name is printed before those of its events, so the first one is the key. A
    // later span of the same name replaces the earlier block.
    if (!names.empty()) out[names.front()] = block;
    // If no closing brace was found, the block took the rest of the text and `at` is npos, which
    // makes the next find fail and ends the loop.
    at = end;
  }
  return out;
}

// An HTTP collector that stores every request and answers 200 with an empty body. The handler
// holds its own reference to the capture, and `capture` is declared before `server` because the
// server's initialiser copies it.
struct Collector {
  struct Capture {
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::vector<std::string> targets;
    std::vector<std::string> content_types;
  };
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  test_support::HttpTestServer server{[c = capture](test_support::HttpTestRequest req, boost::asio::ip::address)
                                          -> boost::asio::awaitable<test_support::HttpTestResponse> {
    {
      // The handler and the test may touch the capture at the same time, so both go through the
      // mutex. The block releases it before the response is built.
      std::lock_guard lock(c->mutex);
      c->bodies.push_back(req.body());
      c->targets.emplace_back(req.target());
      c->content_types.emplace_back(req[boost::beast::http::field::content_type]);
    }
    // Beast writes the HTTP version as a number, 11 for HTTP/1.1.
    test_support::HttpTestResponse res{boost::beast::http::status::ok, 11};
    res.prepare_payload();
    co_return res;
  }};
  // Returns a copy made under the lock. It must not be called by a thread that already holds the
  // mutex.
  std::vector<std::string> bodies() const {
    std::lock_guard lock(capture->mutex);
    return capture->bodies;
  }
};

// Messages of the Warn events in order; with the default empty target, those of every target.
std::vector<std::string> warnings(const LogCapture& log, std::string_view target = {}) {
  std::vector<std::string> out;
  for (const auto& e : log.events()) {
    if (e.level == Level::Warn && (target.empty() || e.target == target)) out.push_back(e.message);
  }
  return out;
}

// The default ratio of 1.0 samples every trace, so tests that count spans need not think about
// sampling.
TracingConfig config_for(const std::string& endpoint, TracingProtocol protocol, double ratio = 1.0) {
  TracingConfig config;
  config.opentelemetry.endpoint = TracingEndpoint::parse(endpoint);
  config.opentelemetry.protocol = protocol;
  config.opentelemetry.ratio = ratio;
  config.resource_attributes = {{"deployment.environment", "test"}};
  return config;
}

std::shared_ptr<OpenTelemetryLayer> layer_for(const TracingConfig& config, BatchSettings settings = {}) {
  auto built = tracing_config::init_opentelemetry_layer(config, "zelto-test", settings);
  if (!built) {
    // Records the failure but lets the caller go on, so callers check for null themselves. The
    // cast below also gives null when the built sink is null or of another type.
    ADD_FAILURE() << built.error().debug();
    return nullptr;
  }
  return std::dynamic_pointer_cast<OpenTelemetryLayer>(*built);
}

// A loopback port that nothing listens on: bound, then closed.
std::uint16_t closed_port() {
  // The zeroed address leaves the port at 0, which asks the kernel to pick a free one, and
  // getsockname then reads the choice. listen is never called, so a connection to the port finds
  // no server.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Two nested spans with fields, a value recorded later, an event and a follows-from, all ended.
void emit_spans(const std::shared_ptr<Sink>& layer) {
  // Declared first and therefore destroyed last, so the layer is still the thread's sink when the
  // three spans close.
  ScopedThreadSinks scoped(SinkList{layer});
  // Never entered, so `outer` does not become its child; the two are roots of separate traces.
  Span cause(Level::Info, "cause");
  Span outer(Level::Info, "outer", field("peer", "p1"), field("attempt", std::uint64_t{3}));
  {
    auto entered = outer.enter();
    // Opened while `outer` is entered, which is what makes `outer` its parent.
    Span inner(Level::Debug, "inner", field("ok", true), field("share", 0.5));
    inner.record("rows", std::int64_t{-7});
    inner.follows_from(cause);
    auto in = inner.enter();
    // Logged while `inner` is the innermost entered span, so the event belongs to `inner` and
    // leaves nothing on `outer`.
    ZLOG_WARN("zelto_sync::session", "slow peer", field("lag_ms", std::uint64_t{250}));
  }
}

// HTTP and gRPC deliver the same request: names, attributes, events, links and the parent ids
// as the decoder reads them.
TEST(TraceExportTest, CollectorReceivesSpansWithTheirAttributesAndParents) {
  struct Case {
    TracingProtocol protocol;
    bool grpc;
  } cases[] = {{TracingProtocol::HttpProtobuf, false}, {TracingProtocol::Grpc, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grpc ? "grpc" : "http");
    // Both servers run in each round, so the gRPC round can also check that nothing went over
    // plain HTTP.
    Collector http;
    test_support::GrpcTestServer grpc;
    auto layer = layer_for(config_for(c.grpc ? grpc.base_url() : http.server.base_url(), c.protocol));
    ASSERT_NE(layer, nullptr);
    emit_spans(layer);
    EXPECT_EQ(layer->live_spans(), 0u);
    // Ended spans are sent in batches, so the flush is needed before looking at the collector. It
    // waits for the export and returns its result.
    ASSERT_TRUE(layer->processor().force_flush().has_value());

    std::string body;
    if (c.grpc) {
      auto calls = grpc.calls();
      // All three spans travel in a single request; the HTTP branch expects the same.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].method, "/opentelemetry.proto.collector.trace.v1.TraceService/Export");
      body = calls[0].body;
      EXPECT_TRUE(http.bodies().empty());
    } else {
      ASSERT_EQ(http.bodies().size(), 1u);
      // Taken only after the bodies() call above has returned, since that call locks the same
      // mutex and std::mutex is not recursive.
      std::lock_guard lock(http.capture->mutex);
      EXPECT_EQ(http.capture->targets[0], "/v1/traces");
      EXPECT_EQ(http.capture->content_types[0], "application/x-protobuf");
      body = http.capture->bodies[0];
    }
    const std::string text = decode(body);
    // protoc's failure is reported inside the returned text, so it is ruled out before the text is
    // searched.
    ASSERT_EQ(text.find("<protoc failed"), std::string::npos) << text;
    // The resource's attributes in order, then the scope.
    const std::string resource = text.substr(0, text.find("scope_spans"));
    EXPECT_EQ(values_of(resource, "key"), (std::vector<std::string>{"deployment.environment", "service.name"}));
    EXPECT_EQ(values_of(resource, "string_value"), (std::vector<std::string>{"test", "zelto-test"}));
    EXPECT_NE(text.find("scope {\n      name: \"tracing-otel-subscriber\"\n    }"), std::string::npos) << text;

    auto spans = spans_by_name(text);
    ASSERT_EQ(spans.size(), 3u) << text;
    const std::string& outer = spans["outer"];
    const std::string& inner = spans["inner"];
    // The exact list also shows that the event's fields did not end up on the outer span.
    EXPECT_EQ(values_of(outer, "key"), (std::vector<std::string>{"peer", "attempt"}));
    EXPECT_NE(outer.find("string_value: \"p1\""), std::string::npos) << outer;
    EXPECT_NE(outer.find("int_value: 3"), std::string::npos) << outer;
    // protoc leaves out an empty bytes field, so a span without a parent has no such line at all.
    EXPECT_EQ(values_of(outer, "parent_span_id"), std::vector<std::string>{}) << "a root span";
    EXPECT_NE(outer.find("kind: SPAN_KIND_INTERNAL"), std::string::npos);

    // The child: same trace, the outer span as parent, its own fields and the recorded value.
    EXPECT_EQ(first_of(inner, "trace_id"), first_of(outer, "trace_id"));
    // Both ids are compared in protoc's escaped form, which is the same for the same bytes.
    EXPECT_EQ(values_of(inner, "parent_span_id"), std::vector<std::string>{first_of(outer, "span_id")});
    EXPECT_NE(first_of(inner, "span_id"), first_of(outer, "span_id"));
    EXPECT_NE(inner.find("bool_value: true"), std::string::npos) << inner;
    EXPECT_NE(inner.find("double_value: 0.5"), std::string::npos) << inner;
    // Key and value are matched as one piece, indentation included, so the -7 is tied to "rows"
    // and not to some other attribute.
    EXPECT_NE(inner.find("key: \"rows\"\n        value {\n          int_value: -7"), std::string::npos) << inner;
    // The event inside it, named by its message, with level, target and fields.
    EXPECT_NE(inner.find("events {\n        time_unix_nano:"), std::string::npos) << inner;
    EXPECT_NE(inner.find("name: \"slow peer\""), std::string::npos) << inner;
    for (const char* value : {"WARN", "zelto_sync::session"}) {
      EXPECT_NE(inner.find(std::string("string_value: \"") + value + "\""), std::string::npos) << value;
    }
    EXPECT_NE(inner.find("int_value: 250"), std::string::npos) << inner;
    // The follows-from as a link to the cause, a trace of its own.
    const std::string link = inner.substr(inner.find("links {"));
    EXPECT_EQ(first_of(link, "span_id"), first_of(spans["cause"], "span_id"));
    EXPECT_EQ(first_of(link, "trace_id"), first_of(spans["cause"], "trace_id"));
    EXPECT_NE(first_of(spans["cause"], "trace_id"), first_of(outer, "trace_id"));
  }
}

// Sampling at 0 exports nothing, yet spans still have contexts to pass on (unsampled).
TEST(TraceExportTest, RatioZeroExportsNothing) {
  Collector collector;
  auto layer = layer_for(config_for(collector.server.base_url(), TracingProtocol::HttpProtobuf, 0.0));
  ASSERT_NE(layer, nullptr);
  emit_spans(layer);
  ScopedThreadSinks scoped(SinkList{layer});
  Span span(Level::Info, "doc_trace");
  // Calls the exporter side directly, beside the sink calls that emit_spans causes. The default
  // parent is invalid, so this starts a new trace.
  auto context = layer->start(span, {});
  EXPECT_TRUE(context.is_valid());
  EXPECT_FALSE(context.sampled);
  layer->end(context);
  // A flush with nothing to send still succeeds.
  ASSERT_TRUE(layer->processor().force_flush().has_value());
  EXPECT_TRUE(collector.bodies().empty());
  // Stronger than having no bodies: the collector was not contacted even with an empty request.
  EXPECT_EQ(collector.server.requests_served(), 0u);
}

// A span given a remote parent joins its trace; links from the seam carry their attributes.
TEST(TraceExportTest, RemoteParentAndLinksFromTheSeam) {
  Collector collector;
  auto layer = layer_for(config_for(collector.server.base_url(), TracingProtocol::HttpProtobuf));
  ASSERT_NE(layer, nullptr);
  SpanContext remote;
  remote.trace_id = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6, 0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
  remote.span_id = 0x00f067aa0ba902b7;
  // `sampled` stays false here, yet the started context is expected to be sampled: the layer's
  // ratio of 1.0 decides, not the parent's flag.
  remote.remote = true;
  {
    ScopedThreadSinks scoped(SinkList{layer});
    Span received = Span::root(Level::Error, "doc_trace");
    Span other = Span::root(Level::Error, "doc_trace_other");
    auto context = layer->start(received, remote);
    auto other_context = layer->start(other, {});
    EXPECT_EQ(context.trace_id, remote.trace_id);
    EXPECT_TRUE(context.sampled);
    // The first argument is the span that carries the link and the second the one it points to, so
    // the link is looked for in "doc_trace_other" below.
    layer->add_link(other_context, context, {field("zelto.propagation.relationship", "redundant_with")});
    layer->end(context);
    layer->end(other_context);
    // Checked while both Span objects are still open; they close at the end of the block.
    EXPECT_EQ(layer->live_spans(), 0u) << "ended through the seam, closing the span adds nothing";
  }
  ASSERT_TRUE(layer->processor().force_flush().has_value());
  ASSERT_EQ(collector.bodies().size(), 1u);
  auto spans = spans_by_name(decode(collector.bodies()[0]));
  // Still two after the Span objects have closed, so neither the start calls nor the closing
  // produced a second copy.
  ASSERT_EQ(spans.size(), 2u);
  // protoc prints printable bytes as characters and the others as three octal digits, so 0xf9
  // appears as \371.
  EXPECT_EQ(values_of(spans["doc_trace"], "trace_id"),
            std::vector<std::string>{"K\\371/5w\\263M\\246\\243\\316\\222\\235\\016\\016G6"});
  EXPECT_EQ(values_of(spans["doc_trace"], "parent_span_id"), std::vector<std::string>{"\\000\\360g\\252\\013\\251\\002\\267"});
  const std::string& other = spans["doc_trace_other"];
  EXPECT_NE(other.find("links {"), std::string::npos) << other;
  EXPECT_NE(other.find("string_value: \"redundant_with\""), std::string::npos) << other;
}

// A collector that is not there, or that refuses the calls: the export fails without ending the
// process or holding the thread that ends spans, one warning tells of a run of failures, and
// export goes on once the collector answers.
TEST(TraceExportTest, FailingCollectorFailsTheExportOnly) {
  struct Case {
    const char* name;
    TracingProtocol protocol;
    bool refusing_collector;  // else a closed port
  } cases[] = {{"http, closed port", TracingProtocol::HttpProtobuf, false},
               {"grpc, closed port", TracingProtocol::Grpc, false},
               {"grpc, status UNAVAILABLE", TracingProtocol::Grpc, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before the layer, and afresh for each case, so the single expected warning cannot come
    // from an earlier one.
    LogCapture log;
    test_support::GrpcTestServer grpc;
    // 14 is the gRPC status UNAVAILABLE. It has an effect only in the last case, the one whose
    // endpoint is this server.
    grpc.fail_with(14);
    const std::string endpoint =
        c.refusing_collector ? grpc.base_url() : "http://127.0.0.1:" + std::to_string(closed_port());
    auto layer = layer_for(config_for(endpoint, c.protocol));
    ASSERT_NE(layer, nullptr);
    // Two failing rounds against one expected warning show that a run of failures is reported
    // once, while every flush still returns its own error.
    for (int round = 0; round < 2; ++round) {
      emit_spans(layer);
      EXPECT_FALSE(layer->processor().force_flush().has_value());
    }
    EXPECT_EQ(warnings(log, "tracing_config::otel"),
              std::vector<std::string>{"OpenTelemetry span export failed; the spans of the batch are lost"});
    if (!c.refusing_collector) continue;
    // 0 is the gRPC status OK, so the collector now accepts calls. The layer is the same one that
    // failed before.
    grpc.fail_with(0);
    emit_spans(layer);
    EXPECT_TRUE(layer->processor().force_flush().has_value());
    // Two refused calls and one accepted: each round sent one request, and a refused batch was not
    // sent again.
    EXPECT_EQ(grpc.calls().size(), 3u);
  }
}

// A transport the test holds inside its first send.
class HeldTransport final : public SpanTransport {
 public:
  std::expected<void, std::string> send(std::string request) override {
    std::unique_lock lock(mutex_);
    requests_.push_back(std::move(request));
    // Only the first send waits; later ones return at once. This also keeps set_value to a single
    // call, as a second one on the same promise would throw.
    if (requests_.size() == 1) {
      entered_.set_value();
      // Waiting gives up the mutex, so release() and requests() can run meanwhile. The predicate
      // also covers a release that came before the wait.
      released_cv_.wait(lock, [&] { return released_; });
    }
    return {};
  }
  // May be called once per transport, because a promise hands out its future only once.
  std::future<void> entered() { return entered_.get_future(); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }
  std::size_t requests() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::promise<void> entered_;
  std::vector<std::string> requests_;
};

// Gives the span the smallest non-zero ids. All spans made here share them, which does not matter
// to a test that only counts.
otlp_wire::SpanData span_named(std::string name) {
  otlp_wire::SpanData span;
  span.trace_id[15] = 1;
  span.span_id = 1;
  span.name = std::move(name);
  return span;
}

// While the collector holds the export, ended spans fill the bounded queue and the rest are
// dropped and counted; nothing waits for the collector but a flush.
TEST(TraceExportTest, FullQueueDropsAndCountsSpans) {
  LogCapture log;
  auto owned = std::make_unique<HeldTransport>();
  // Taken before ownership moves to the processor; it stays usable as long as the processor keeps
  // the transport.
  HeldTransport& transport = *owned;
  auto entered = transport.entered();
  // The delay of an hour keeps the timer out of the test, and three spans are far below max_batch,
  // so only the explicit flushes cause a send.
  BatchSpanProcessor processor(std::move(owned), {}, "scope",
                               BatchSettings{.max_queue = 3, .max_batch = 512, .delay = std::chrono::hours(1)});
  processor.on_end(span_named("first"));
  // Runs on another thread because the flush does not return until the transport is released.
  auto first_flush = std::async(std::launch::async, [&] { return processor.force_flush(); });
  // Once the send has begun, "first" has left the queue and all three places are free. Without
  // this wait the number of drops below would depend on timing.
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Three of the five fit in the queue and two are dropped.
  for (int i = 0; i < 5; ++i) processor.on_end(span_named("queued"));
  EXPECT_EQ(processor.dropped(), 2u);
  transport.release();
  ASSERT_EQ(first_flush.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(first_flush.get().has_value());
  EXPECT_TRUE(processor.force_flush().has_value());
  // One request for "first" and one for the three queued spans together.
  EXPECT_EQ(transport.requests(), 2u);
  const auto records = log.events();
  auto warning = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "OpenTelemetry span queue was full; spans were dropped";
  });
  ASSERT_NE(warning, records.end());
  // Both counts are 2 because this is the first report of drops.
  EXPECT_EQ(warning->fields, (std::vector<Field>{field("dropped", std::uint64_t{2}), field("dropped_total", std::uint64_t{2})}));
}

// The sampler looks at the trace id alone: the last 8 bytes against the ratio's share.
TEST(TraceExportTest, SamplingByTraceIdRatio) {
  // The first 8 bytes are zero in both ids, so only the last 8 tell them apart: a 2 in the very
  // last byte against all ones.
  otlp_wire::TraceId low{}, high{};
  low[15] = 2;
  for (std::size_t i = 8; i < 16; ++i) high[i] = 0xff;
  // Ratios of 1 and above take every trace; zero, negative values and NaN take none. Even 1e-18 of
  // the 2^64 possible values is about 18, so `low` is still inside that share while `high` is
  // outside even at 0.999.
  struct Case {
    double ratio;
    bool low_sampled;
    bool high_sampled;
  } cases[] = {{1.0, true, true},     {2.0, true, true},   {0.999, true, false},
               {1e-18, true, false},  {0.0, false, false}, {-1.0, false, false},
               {std::nan(""), false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(sampled_by_ratio(low, c.ratio), c.low_sampled) << c.ratio;
    EXPECT_EQ(sampled_by_ratio(high, c.ratio), c.high_sampled) << c.ratio;
  }
  // About half of many random traces at 0.5, and the same answer for the same trace.
  Collector collector;
  auto layer = layer_for(config_for(collector.server.base_url(), TracingProtocol::HttpProtobuf, 0.5));
  ASSERT_NE(layer, nullptr);
  ScopedThreadSinks scoped(SinkList{layer});
  int sampled = 0;
  for (int i = 0; i < 2000; ++i) {
    Span root = Span::root(Level::Info, "root");
    auto context = layer->start(root, {});
    // The layer's decision must be the one anyone can work out from the trace id.
    EXPECT_EQ(context.sampled, sampled_by_ratio(context.trace_id, 0.5));
    sampled += context.sampled ? 1 : 0;
  }
  // 1000 of 2000 are expected with a standard deviation of about 22, so limits 200 away leave
  // practically no room for a chance failure.
  EXPECT_GT(sampled, 800);
  EXPECT_LT(sampled, 1200);
}

// Both sides of a carrier over one map. The returned views point into the map's strings, so they
// hold only until that entry is overwritten or removed.
class MapCarrier final : public Injector, public Extractor {
 public:
  void set(std::string_view key, std::string value) override { map[std::string(key)] = std::move(value); }
  std::optional<std::string_view> get(std::string_view key) const override {
    auto it = map.find(std::string(key));
    if (it == map.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  std::vector<std::string_view> keys() const override {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : map) out.emplace_back(k);
    return out;
  }
  std::map<std::string, std::string> map;
};

TEST(TraceExportTest, TraceContextPropagatorReadsAndWritesTraceparent) {
  TraceContextPropagator propagator;
  SpanContext context;
  context.trace_id = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6, 0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
  // The leading zero byte checks that the id is padded to 16 digits and not written as
  // "f067aa0ba902b7".
  context.span_id = 0x00f067aa0ba902b7;
  context.sampled = true;
  MapCarrier carrier;
  propagator.inject(context, carrier);
  // Comparing the whole map also shows that no other key is written.
  EXPECT_EQ(carrier.map, (std::map<std::string, std::string>{
                             {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}));
  MapCarrier nothing;
  propagator.inject(SpanContext{}, nothing);
  EXPECT_TRUE(nothing.map.empty()) << "an invalid context writes nothing";

  // Flags 09 have the lowest bit set among others, so they count as sampled. Version 00 must be
  // exactly 55 characters, while 01 may go on if the next character is a dash. Leaving out the
  // flags gives 52 characters, which is too short.
  struct Case {
    std::string header;
    bool valid;
    bool sampled;
  } cases[] = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true, true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true, false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-09", true, true},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-later", true, true},  // a later version
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-later", false, false},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01later", false, false},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false, false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false, false},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false, false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false, false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7", false, false},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736_00f067aa0ba902b7_01", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    MapCarrier in;
    in.map["traceparent"] = c.header;
    auto extracted = propagator.extract(in);
    EXPECT_EQ(extracted.is_valid(), c.valid) << c.header;
    if (!c.valid) continue;
    EXPECT_TRUE(extracted.remote);
    EXPECT_EQ(extracted.sampled, c.sampled) << c.header;
    // Every accepted header carries the ids of the context above, so one comparison serves all
    // cases.
    EXPECT_EQ(extracted.trace_id, context.trace_id);
    EXPECT_EQ(extracted.span_id, context.span_id);
  }
}

// Building the layer: the propagator switch, and what an endpoint without export gives.
TEST(TraceExportTest, LayerBuildAndThePropagatorSwitch) {
  // `layer` says whether a non-null layer is expected. A disabled endpoint is a success with a
  // null layer, which is why `layer` and `error` are separate.
  struct Case {
    std::string endpoint;
    TracingProtocol protocol;
    bool skip_propagator;
    bool layer;
    bool error;
    bool propagator_installed;
  } cases[] = {
      {"Disabled", TracingProtocol::Grpc, false, false, false, false},
      {"http://127.0.0.1:4318/", TracingProtocol::Infer, true, true, false, false},
      {"http://127.0.0.1:4317/", TracingProtocol::Grpc, false, true, false, true},
      // A name, a colon and a number: a URL without a host, which no exporter can send to; the
      // propagator was installed before the exporter failed and stays.
      {"collector:4317", TracingProtocol::HttpProtobuf, false, false, true, true},
      {"collector:4317", TracingProtocol::Grpc, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // Clears the propagator the previous case may have installed; otherwise it would still write
    // the header in a case that expects none.
    install(nullptr);
    auto config = config_for(c.endpoint, c.protocol);
    config.opentelemetry.skip_global_propagator = c.skip_propagator;
    auto built = tracing_config::init_opentelemetry_layer(config, "zelto");
    EXPECT_EQ(!built.has_value(), c.error);
    if (built) {
      EXPECT_EQ(*built != nullptr, c.layer);
    } else {
      EXPECT_EQ(built.error().kind, tracing_config::Error::Kind::OpenTelemetryExporter);
    }
    // Needs both ids non-zero, since inject skips an invalid context and an empty carrier would
    // then say nothing about the propagator.
    SpanContext context;
    context.trace_id[0] = 1;
    context.span_id = 1;
    MapCarrier carrier;
    // Works without a null check: when none is installed, propagator() returns one that writes
    // nothing.
    propagator()->inject(context, carrier);
    EXPECT_EQ(carrier.map.count("traceparent"), c.propagator_installed ? 1u : 0u);
  }
  install(nullptr);
}

TEST(TraceExportTest, HttpExportGoesBelowTheEndpointsPath) {
  // The path is joined with a single slash whether or not the endpoint ends in one, and a query
  // stays behind the added path.
  for (auto [endpoint, url] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"http://c:4318/", "http://c:4318/v1/traces"},
           {"http://c:4318/base", "http://c:4318/base/v1/traces"},
           {"https://c:4318/base/", "https://c:4318/base/v1/traces"},
           {"http://c:4318/a?x=1", "http://c:4318/a/v1/traces?x=1"}}) {
    EXPECT_EQ(tracing_config::http_traces_url(endpoint), url);
  }
}

TEST(TraceExportTest, SamplingRatioFromTheEnvironment) {
  // Numbers outside 0 to 1 are kept as given and not refused, as the sampler copes with them.
  // Surrounding spaces, hex, words, a doubled sign and empty text fall back to 1 with a warning.
  struct Case {
    std::string value;
    double ratio;  // 1 (the default) when the value is refused
    bool warned;
  } cases[] = {{"0", 0.0, false},     {"0.25", 0.25, false}, {"1e-3", 0.001, false}, {"+0.5", 0.5, false},
               {"-2", -2.0, false},   {"7", 7.0, false},     {"inf", INFINITY, false}, {"", 1.0, true},
               {" 0.5", 1.0, true},   {"0.5 ", 1.0, true},   {"0x10", 1.0, true},    {"half", 1.0, true},
               {"+-1", 1.0, true}};
  for (const auto& c : cases) {
    LogCapture log;
    // The lookup stands in for the process environment; every other name is reported as unset, so
    // the machine's own settings cannot affect the result.
    auto config = TracingConfig::from_lookup([&](std::string_view name) -> std::optional<std::string> {
      if (name == "OTEL_EXPORTER_SAMPLING_RATIO") return c.value;
      return std::nullopt;
    });
    // Exact comparison works because the parsed text and the literal round to the same double.
    EXPECT_EQ(config.opentelemetry.ratio, c.ratio) << "'" << c.value << "'";
    EXPECT_EQ(warnings(log).size(), c.warned ? 1u : 0u) << "'" << c.value << "'";
  }
}

}  // namespace
}  // namespace zelto::logging::trace_export
