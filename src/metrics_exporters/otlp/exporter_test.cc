/*
 * Exercises the exporter from configuration to wire. One test resolves combinations of endpoint,
 * server URL and app id and compares one text per case; another drives install through its
 * refusals and compares the ordered log events; the last installs for real and reads back the
 * request captured by a loopback HTTP server. The install tests share process-wide state, the
 * ZELTO_OTEL_API_KEY variable and the installed exporter, so the refusals must run before the
 * successful install, which nothing here undoes.
 */
#include "metrics_exporters/otlp/exporter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "configuration/host_test_support.h"
#include "logging/test_sink.h"
#include "metrics/handles.h"
#include "metrics_exporters/otlp/otlp_test_support.h"
#include "sdk_version/sdk_version.h"
#include "test_support/http_server.h"

namespace zelto::metrics_exporters::otlp::exporter_test {
namespace {

using configuration::Seconds;
using configuration::test_host::VirtualHost;

std::vector<std::string> otlp_events(const logging::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& e : log.events()) {
    if (e.target == "zelto_metrics_exporter_trelix::otlp") out.push_back(e.message);
  }
  return out;
}

// Searches the events in order and gives the first text or unsigned value found under that message
// and field. A number comes back as decimal text, so 900 is compared as "900"; a field of another
// type is passed over, and without a match a marker text is returned that fails the comparison
// readably.
std::string field_text(const logging::LogCapture& log, std::string_view message, std::string_view field) {
  for (const auto& e : log.events()) {
    if (e.message != message) continue;
    for (const auto& f : e.fields) {
      if (f.name != field) continue;
      if (auto* s = std::get_if<std::string>(&f.value)) return *s;
      if (auto* u = std::get_if<std::uint64_t>(&f.value)) return std::to_string(*u);
    }
  }
  return "<none>";
}

TEST(OtlpConfig, EndpointsAndServerUrlsResolve) {
  const std::string staging_host = "app7" + std::string(kStagingDomainSuffix);
  struct Case {
    std::string endpoint;
    std::optional<std::string> server_url, app_id;
    std::string want;  // "none", "error: ...", or "endpoint|app|environment"
  };
  // With a blank endpoint the server URL decides: one label before the staging suffix gives the
  // default collector, while a.b before the suffix, a foreign domain or a missing host gives none.
  // An explicit endpoint is trimmed, its host lowercased and an empty path turned into "/"; its
  // environment is custom unless it equals the default collector. The case with both user@ and
  // ?q=1 pins the order of checks, credentials before query.
  const std::vector<Case> cases{
      {"", std::nullopt, "a", "none"},
      {"  ", "wss://" + staging_host, std::nullopt,
       std::string(kDefaultCollectorEndpoint) + "|app7|staging"},
      {"", "wss://" + staging_host, "my-app", std::string(kDefaultCollectorEndpoint) + "|my-app|staging"},
      {"", "wss://" + staging_host, "", std::string(kDefaultCollectorEndpoint) + "||staging"},
      {"", "wss://a.b" + std::string(kStagingDomainSuffix), std::nullopt, "none"},
      {"", "wss://example.com", std::nullopt, "none"},
      {"", "wss:" + std::string(kStagingDomainSuffix), std::nullopt, "none"},
      {" https://Collector.Example.com ", std::nullopt, "app", "https://collector.example.com/|app|custom"},
      {"https://c.example.com/v1/metrics", std::nullopt, " ", "https://c.example.com/v1/metrics|unknown|custom"},
      {std::string(kDefaultCollectorEndpoint), std::nullopt, std::nullopt,
       std::string(kDefaultCollectorEndpoint) + "|unknown|staging"},
      {"http://127.0.0.1:4318/v1/metrics", std::nullopt, "x", "http://127.0.0.1:4318/v1/metrics|x|custom"},
      {"http://[::1]:4318/", std::nullopt, "x", "http://[::1]:4318/|x|custom"},
      {"ftp://c.example.com/", std::nullopt, std::nullopt, "error: OTLP metrics endpoint must use HTTP or HTTPS"},
      {"https://user@c.example.com/", std::nullopt, std::nullopt,
       "error: OTLP metrics endpoint must not include credentials"},
      {"https://user@c.example.com/?q=1", std::nullopt, std::nullopt,
       "error: OTLP metrics endpoint must not include credentials"},
      {"https://c.example.com/#f", std::nullopt, std::nullopt,
       "error: OTLP metrics endpoint must not include a query or fragment"},
      {"not a url", std::nullopt, std::nullopt, "error: invalid OTLP metrics endpoint URL"},
      {"https:///path", std::nullopt, std::nullopt, "error: OTLP metrics endpoint must include a host"},
      // The key goes with every request: not in the clear beyond this device.
      {"http://collector.example.com/v1/metrics", std::nullopt, std::nullopt,
       "error: OTLP metrics endpoint must use HTTPS unless it is on this device"},
  };
  for (const auto& c : cases) {
    auto r = resolve_config(c.endpoint, c.server_url, c.app_id);
    // Folds the three outcomes into one text: an error, success without a configuration, or the
    // joined fields. The error test must come first, because *r is only valid on success.
    std::string got = !r ? "error: " + r.error()
                         : !*r ? "none" : (*r)->endpoint + "|" + (*r)->app + "|" + std::string((*r)->environment);
    EXPECT_EQ(got, c.want) << "endpoint '" << c.endpoint << "' server " << c.server_url.value_or("-");
  }
  // A missing, blank or non-UTF-8 key counts as no key, while a usable key is kept as it stands,
  // outer spaces included.
  EXPECT_EQ(api_key_from(nullptr), std::nullopt);
  EXPECT_EQ(api_key_from(" \t "), std::nullopt);
  EXPECT_EQ(api_key_from("\xff\xfe"), std::nullopt);
  EXPECT_EQ(api_key_from(" key "), " key ");
  EXPECT_EQ(service_instance_id(), service_instance_id());
  // Python parses the id and prints it back, so this checks both the version, 4, and the canonical
  // lowercase, hyphenated spelling.
  EXPECT_EQ(test_support::run_python("import sys, uuid; u = uuid.UUID(sys.argv[1]); print(u.version, str(u) == sys.argv[1])",
                                     service_instance_id()),
            "4 True\n");
}

// Wraps the plain install call in a coroutine so that host.vt.run can execute it. The optional
// strings are taken by value and live in the coroutine frame, whereas params is a reference and
// must outlive the run.
runtime::Task<void> install_task(const configuration::ParameterStore& params, std::optional<std::string> server_url,
                                 std::optional<std::string> app_id) {
  install(params, server_url, app_id);
  co_return;
}

// The attempts pass the gates in the order install checks them: enabled flag, key, endpoint, then
// interval and client set-up. Seven attempts leave eight events, since the last one both raises a
// too short interval and fails on its key.
TEST(OtlpInstall, EveryRefusalIsOneEventAndInstallsNothing) {
  logging::LogCapture log;
  VirtualHost host;
  auto attempt = [&](std::optional<std::string> server_url = std::nullopt) {
    host.vt.run(install_task(*host.params, std::move(server_url), std::nullopt));
  };
  ::unsetenv("ZELTO_OTEL_API_KEY");
  attempt();
  ASSERT_TRUE(host.params->set<bool>("metrics_exporter_otlp_enabled", true).has_value());
  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_otlp_endpoint", "ftp://x.example.com/").has_value());
  attempt();  // no key: the endpoint is never looked at
  ::setenv("ZELTO_OTEL_API_KEY", "   ", 1);
  attempt();
  ::setenv("ZELTO_OTEL_API_KEY", "secret", 1);
  attempt();
  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_otlp_endpoint", "").has_value());
  attempt();
  attempt("wss://example.com");
  ::setenv("ZELTO_OTEL_API_KEY", "line\nbreak", 1);
  // This endpoint is valid, so the attempt gets past resolution, and the line break in the key,
  // not allowed in a header value, is what stops it.
  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_otlp_endpoint", "https://c.example.com").has_value());
  ASSERT_TRUE(host.params->set<Seconds>("metrics_exporter_otlp_interval_secs", {9}).has_value());
  attempt();
  EXPECT_EQ(otlp_events(log), (std::vector<std::string>{
                                  "always-on remote metrics are disabled",
                                  "always-on remote metrics are disabled because no API key was provided",
                                  "always-on remote metrics are disabled because no API key was provided",
                                  "unable to resolve always-on remote metrics configuration",
                                  "always-on remote metrics are unavailable for this Zelto deployment",
                                  "always-on remote metrics are unavailable for this Zelto deployment",
                                  "always-on remote metrics export interval is below the minimum; using the minimum",
                                  "unable to initialize always-on remote metrics",
                              }));
  EXPECT_EQ(field_text(log, "unable to resolve always-on remote metrics configuration", "error"),
            "OTLP metrics endpoint must use HTTP or HTTPS");
  EXPECT_EQ(field_text(log, "always-on remote metrics export interval is below the minimum; using the minimum",
                       "configured_interval_secs"),
            "9");
  EXPECT_EQ(field_text(log, "unable to initialize always-on remote metrics", "error"),
            "ZELTO_OTEL_API_KEY is not a valid HTTP header value");
  // Holds only while no earlier test in the process has installed an exporter, since an installed
  // one stays.
  EXPECT_EQ(installed(), nullptr);
}

// The name must be on the recorder's allow list, which accepts its "reason" label with "tls" but
// not with "unknown". Under an unlisted name both increments below would vanish and the export
// test would find no count.
constinit const metrics::MetricInfo kFailuresInfo{
    metrics::kStatic, "zelto.transport.websocket.connection_failures", "WebSocket connection failures",
    "zelto_transport_websocket::metrics", metrics::Level::Info, metrics::MetricUnit::Count};
constinit const metrics::MetricsCounter kFailures(kFailuresInfo);

// An export reaches a collector on loopback with the two headers, the ten
// resource attributes in order and only approved series.
TEST(OtlpInstall, ExportsReachTheCollectorWithTheKeyAndResource) {
  struct Capture {
    std::mutex mutex;
    std::vector<std::string> headers;
    std::string target, body;
  };
  auto capture = std::make_shared<Capture>();
  test_support::HttpTestServer server([capture](test_support::HttpTestRequest req, boost::asio::ip::address)
                                          -> boost::asio::awaitable<test_support::HttpTestResponse> {
    {
      std::lock_guard lock(capture->mutex);
      capture->headers.clear();
      // Names compared as HTTP compares them, without case.
      for (const auto& h : req) {
        std::string name(h.name_string());
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        capture->headers.push_back(name + ": " + std::string(h.value()));
      }
      capture->target = std::string(req.target());
      capture->body = req.body();
    }
    test_support::HttpTestResponse res{boost::beast::http::status::ok, 11};
    res.prepare_payload();
    co_return res;
  });
  // Must come before install, because the resource is fixed when the provider is built and its
  // service.version is expected to be this text.
  sdk_version::init_sdk_version(types::Platform::Linux, types::Language::Cpp, "4.11.0");

  logging::LogCapture log;
  VirtualHost host;
  ::setenv("ZELTO_OTEL_API_KEY", "k3y value", 1);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/metrics";
  ASSERT_TRUE(host.params->set<bool>("metrics_exporter_otlp_enabled", true).has_value());
  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_otlp_endpoint", endpoint).has_value());
  host.vt.run(install_task(*host.params, std::nullopt, "the-app"));
  const MetricsExporterOtlp* exporter = installed();
  ASSERT_NE(exporter, nullptr);
  EXPECT_EQ(field_text(log, "always-on remote metrics initialized", "endpoint"), endpoint);
  // No interval was set in this test, so this is the default. At 900 seconds the periodic reader
  // stays idle for the length of the test, and the request examined below comes from force_flush.
  EXPECT_EQ(field_text(log, "always-on remote metrics initialized", "interval_secs"), "900");

  kFailures.with_labels({metrics::Label("reason", "tls")}).increment(3);
  kFailures.with_labels({metrics::Label("reason", "unknown")}).increment(5);  // not approved
  ASSERT_TRUE(exporter->provider().force_flush().has_value());

  std::lock_guard lock(capture->mutex);
  EXPECT_EQ(capture->target, "/v1/metrics");
  std::sort(capture->headers.begin(), capture->headers.end());
  EXPECT_EQ(capture->headers, (std::vector<std::string>{
                                  "content-length: " + std::to_string(capture->body.size()),
                                  "content-type: application/x-protobuf",
                                  "host: 127.0.0.1:" + std::to_string(server.port()),
                                  "x-api-key: k3y value",
                              }));
  const std::string text = testing::decode(capture->body, "ExportMetricsServiceRequest");
  std::string attributes;
  // Resource attributes precede scope_metrics in the text, so the scan stops there and leaves out
  // metric labels. The 6 is the length of the searched prefix, quote included: for key: "os.type"
  // the name starts at at + 6 and runs to the next quote.
  for (std::size_t at = text.find("key: \""); at != std::string::npos && at < text.find("scope_metrics");
       at = text.find("key: \"", at + 1)) {
    attributes += text.substr(at + 6, text.find('"', at + 6) - at - 6) + ",";
  }
  EXPECT_EQ(attributes,
            "service.name,service.instance.id,service.version,deployment.environment,zelto.app,zelto.metrics.source,"
            "zelto.sdk.platform,zelto.sdk.language,os.type,host.arch,");
  for (const std::string& value : {std::string("zelto-sdk"), service_instance_id(), std::string("4.11.0"), std::string("custom"),
                                  std::string("the-app"), std::string("linux"), std::string("x86_64")}) {
    EXPECT_NE(text.find("string_value: \"" + value + "\""), std::string::npos) << value << "\n" << text;
  }
  // The decoder prints fields by number, as_int (6) before attributes (7), and decode has dropped
  // the time stamp lines, so the count and its label are adjacent.
  EXPECT_NE(text.find("as_int: 3\n          attributes {\n            key: \"reason\"\n            value {\n"
                      "              string_value: \"tls\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("unknown"), std::string::npos) << text;
  EXPECT_NE(text.find("name: \"zelto.sdk.telemetry.report\""), std::string::npos);

  // Another instance with another context: told, and the first one stays.
  ASSERT_TRUE(host.params->set<Seconds>("metrics_exporter_otlp_interval_secs", {60}).has_value());
  // Only the interval differs from the first install, 60 against 900, which is enough for the
  // request to be reported as a different context.
  host.vt.run(install_task(*host.params, std::nullopt, "the-app"));
  EXPECT_EQ(installed(), exporter);
  EXPECT_EQ(field_text(log, "always-on remote metrics are process-wide and retain the first Zelto instance's context",
                       "requested_interval_secs"),
            "60");
}

}  // namespace
}  // namespace zelto::metrics_exporters::otlp::exporter_test
