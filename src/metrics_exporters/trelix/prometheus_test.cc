/*
 * Tests the exporter around the recorder, from its parameters to a scrape over HTTP. Tests of the
 * process-wide install run install_prometheus as a task on a host's runtime, then look at
 * installed_prometheus() and at the captured log, since the install returns nothing. Others call
 * MetricsExporterPrometheus::run directly, which gives back the exporter or an error text. Metrics
 * reach the recorder through the registry handles and the exporter's bridge, which filters them by
 * level. Tests on VirtualHost can move a virtual clock by hand, so an hour of waiting costs no
 * real time.
 */
#include "metrics_exporters/trelix/prometheus.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "configuration/host_test_support.h"
#include "logging/test_sink.h"
#include "metrics/handles.h"
#include "test_support/netns.h"
#include "test_support/run.h"

namespace zelto::metrics_exporters::trelix::prometheus_test {
namespace {

using configuration::Seconds;
using configuration::test_host::Host;
using configuration::test_host::VirtualHost;
using metrics::Level;
using metrics::MetricInfo;
using metrics::MetricUnit;

constinit const MetricInfo kInfoCounter{metrics::kStatic, "zelto.prom_test.requests", "Requests served",
                                        "zelto_test::prom", Level::Info, MetricUnit::Count};
constinit const MetricInfo kDebugGauge{metrics::kStatic, "zelto.prom_test.depth", "Queue depth",
                                       "zelto_test::prom", Level::Debug, MetricUnit::Bytes};

// Keeps warnings from the exporters' log targets only, in log order, so tests can compare the
// whole list and notice an unexpected one.
std::vector<std::string> warnings(const logging::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& e : log.events()) {
    if (e.level == logging::Level::Warn && e.target.starts_with("zelto_metrics_exporter")) out.push_back(e.message);
  }
  return out;
}

// Gives the field from the first event that has both this message and this field, or a placeholder
// text that shows up in a failed comparison. The field must hold a string, since std::get throws
// on any other type.
std::string field_of(const logging::LogCapture& log, std::string_view message, std::string_view field) {
  for (const auto& e : log.events()) {
    if (e.message != message) continue;
    for (const auto& f : e.fields) {
      if (f.name == field) return std::get<std::string>(f.value);
    }
  }
  return "<none>";
}

// Wraps the plain call in a coroutine so that it runs on the host's runtime, where an exporter can
// start its tasks.
runtime::Task<void> install_task(const configuration::ParameterStore& params) {
  install_prometheus(params);
  co_return;
}

TEST(PrometheusExporter, DisabledByDefault) {
  logging::LogCapture log;
  VirtualHost host;
  host.vt.run(install_task(*host.params));
  EXPECT_EQ(installed_prometheus(), nullptr);
  EXPECT_TRUE(log.has("metrics Prometheus exporter is not enabled"));
}

// A listener address another socket holds: no exporter, the log says it is not tried again, and
// hosts are told (through their condition callback) until an install succeeds.
TEST(PrometheusExporter, ATakenListenerAddressLeavesItOffAndSaysSo) {
  logging::LogCapture log;
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor binds and listens in its constructor,
  // which is enough to hold the address; io never has to run.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Host host(1);
  ASSERT_TRUE(host.try_set<bool>("metrics_exporter_prometheus_enabled", true));
  ASSERT_TRUE(host.try_set<std::string>("metrics_exporter_prometheus_http_listener_addr",
                                        "127.0.0.1:" + std::to_string(taken.local_endpoint().port())));
  host.run(install_task(host.params()));
  EXPECT_EQ(installed_prometheus(), nullptr);
  EXPECT_TRUE(prometheus_listener_failed());
  EXPECT_EQ(field_of(log, "unable to initialize metrics Prometheus exporter", "retry"),
            "not retried: the exporter stays off until the process starts again");
}

// A scrape over HTTP, checked by the exposition's own linter and parsed by a
// scraper's client; a second install leaves the first exporter in place.
TEST(PrometheusExporter, ListenerServesInfoMetricsToScrapers) {
  logging::LogCapture log;
  Host host(2);
  ASSERT_TRUE(host.try_set<bool>("metrics_exporter_prometheus_enabled", true));
  // The system picks the port, so the real one has to be read back through address() before
  // scraping.
  ASSERT_TRUE(host.try_set<std::string>("metrics_exporter_prometheus_http_listener_addr", "127.0.0.1:0"));
  host.run(install_task(host.params()));
  const MetricsExporterPrometheus* exporter = installed_prometheus();
  ASSERT_NE(exporter, nullptr);
  EXPECT_FALSE(prometheus_listener_failed());
  ASSERT_TRUE(exporter->address().has_value());
  const std::string address = "127.0.0.1:" + std::to_string(exporter->address()->port());
  EXPECT_EQ(field_of(log, "metrics Prometheus exporter initialized", "address"), address);
  EXPECT_TRUE(warnings(log).empty());

  static constinit metrics::MetricsCounter requests(kInfoCounter);
  static constinit metrics::MetricsGauge depth(kDebugGauge);
  // Updated only once the exporter is in place, so the counter reaches it from the first step: 5 +
  // 2 = 7.
  requests.increment(5);
  requests.increment(2);
  depth.set(3);

  const std::string scrape = test_support::run_checked("curl -sS --max-time 20 http://" + address + "/metrics");
  int status = 0;
  auto lint = test_support::run_with_input("promtool check metrics", scrape, &status);
  EXPECT_EQ(test_support::exit_code(status), 0) << lint << scrape;
  const std::string parsed = test_support::run_python(R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for fam in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in fam.samples:
        print(s.name, s.value)
)", [&] {
    // The lambda runs on the spot, before Python starts, and gives the script its path argument.
    // The file has to outlive the script, so it is removed further down under the same name, built
    // again from the process id.
    auto path = std::filesystem::temp_directory_path() / ("zelto-scrape-" + std::to_string(::getpid()));
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(scrape.data(), 1, scrape.size(), f);
    std::fclose(f);
    return path.string();
  }());
  EXPECT_NE(parsed.find("zelto_prom_test_requests_total 7.0\n"), std::string::npos) << parsed;
  EXPECT_EQ(parsed.find("zelto_prom_test_depth"), std::string::npos) << "Debug is below the default level";
  std::filesystem::remove(std::filesystem::temp_directory_path() / ("zelto-scrape-" + std::to_string(::getpid())));

  // Anything but GET and HEAD is refused; the listener carries on.
  EXPECT_EQ(test_support::run_checked("curl -s -o /dev/null -w '%{http_code}' -X POST http://" + address + "/"),
            "405");

  // Handle mode opens no listener, so this second run gets as far as finding an exporter in place.
  // It is then dropped with a warning, and the first keeps serving.
  ASSERT_TRUE(host.try_set<std::string>("metrics_exporter_prometheus_mode", "handle"));
  host.run(install_task(host.params()));
  EXPECT_EQ(installed_prometheus(), exporter);
  EXPECT_EQ(warnings(log), (std::vector<std::string>{
                               "metrics Prometheus exporter already installed; verify Zelto is initialized only once"}));
  requests.increment(1);  // counted once: the second bridge left with its exporter
  // The root path serves the metrics as /metrics does. 7 + 1 = 8, here in the raw text without the
  // client's .0.
  EXPECT_NE(test_support::run_checked("curl -sS --max-time 20 http://" + address + "/").find(
                "zelto_prom_test_requests_total 8\n"),
            std::string::npos);
}

TEST(PrometheusExporter, AnyOtherAddressThanLoopbackIsWarnedOf) {
  // A listener on every interface, opened where no other host can reach it.
  ZELTO_RUN_IN_NETNS();
  logging::LogCapture log;
  Host host(1);
  ASSERT_TRUE(host.try_set<bool>("metrics_exporter_prometheus_enabled", true));
  ASSERT_TRUE(host.try_set<std::string>("metrics_exporter_prometheus_http_listener_addr", "0.0.0.0:0"));
  host.run(install_task(host.params()));
  ASSERT_NE(installed_prometheus(), nullptr);
  EXPECT_EQ(warnings(log), (std::vector<std::string>{"metrics Prometheus listener is reachable from other hosts"}));
}

TEST(PrometheusExporter, RunRefusesBadSettingsBeforeStartingAnything) {
  // A port taken by another listener.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string taken_addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

  struct Case {
    std::string parameter, value, error_start;
  };
  // Mode names are case-sensitive. An address must be a literal IP and port: host names are not
  // resolved, an IPv6 address needs brackets and an IPv4 one may not have them, and the port ends
  // at 65535. The last address is well formed and fails only when bound.
  const std::vector<Case> cases{
      {"metrics_exporter_prometheus_mode", "HTTP-LISTENER", "Unknown Prometheus mode: HTTP-LISTENER"},
      {"metrics_exporter_prometheus_mode", "Handle", "Unknown Prometheus mode: Handle"},
      {"metrics_exporter_prometheus_http_listener_addr", "localhost:9000", "invalid socket address syntax"},
      {"metrics_exporter_prometheus_http_listener_addr", "127.0.0.1", "invalid socket address syntax"},
      {"metrics_exporter_prometheus_http_listener_addr", "::1:9000", "invalid socket address syntax"},
      {"metrics_exporter_prometheus_http_listener_addr", "[127.0.0.1]:9000", "invalid socket address syntax"},
      {"metrics_exporter_prometheus_http_listener_addr", "127.0.0.1:65536", "invalid socket address syntax"},
      {"metrics_exporter_prometheus_http_listener_addr", taken_addr, "failed to bind " + taken_addr},
      {"metrics_exporter_prometheus_level", "Info", "provided string was not `info`, `debug` or `trace`"},
  };
  for (const auto& c : cases) {
    VirtualHost host;
    ASSERT_TRUE(host.params->set<std::string>(c.parameter, c.value).has_value());
    // The coroutine reaches host through the lambda object, a temporary that lives until the end
    // of this statement. That is long enough because vt.run returns only with the task's result.
    auto r = host.vt.run([&]() -> runtime::Task<std::expected<std::unique_ptr<MetricsExporterPrometheus>, std::string>> {
      co_return MetricsExporterPrometheus::run(*host.params);
    }());
    ASSERT_FALSE(r.has_value()) << c.value;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.value << ": " << r.error();
  }
  EXPECT_EQ(parse_socket_address("[::1]:9000")->port(), 9000);
  EXPECT_TRUE(parse_socket_address("[::1]:9000")->address().is_v6());
  EXPECT_EQ(parse_socket_address("127.1.2.3:0")->address().to_string(), "127.1.2.3");
}

// Level and collection follow their parameters on the virtual clock.
TEST(PrometheusExporter, LevelAndCollectionFollowTheirParameters) {
  logging::LogCapture log;
  VirtualHost host;
  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_prometheus_mode", "handle").has_value());
  // All capitals are accepted, though the mixed-case Info is refused further down.
  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_prometheus_level", "INFO").has_value());
  // An interval of 0 turns collection off, and an age of 0 leaves no idle time to wait out, so
  // later the interval alone decides when a series goes.
  ASSERT_TRUE(host.params->set<Seconds>("metrics_exporter_prometheus_garbage_collection_interval_secs", {0}).has_value());
  ASSERT_TRUE(host.params->set<Seconds>("metrics_exporter_prometheus_garbage_collection_age_secs", {0}).has_value());
  auto exporter = host.vt.run(
      [&]() -> runtime::Task<std::expected<std::unique_ptr<MetricsExporterPrometheus>, std::string>> {
        co_return MetricsExporterPrometheus::run(*host.params);
      }());
  ASSERT_TRUE(exporter.has_value()) << exporter.error();
  const auto& inner = *(*exporter)->bridge().inner();
  EXPECT_FALSE((*exporter)->address().has_value());

  // Its info is built at run time and shared, which makes this gauge collectable; fixed uses the
  // static info and is not.
  metrics::MetricsGauge dynamic(
      metrics::ArcPtr<MetricInfo>::make_shared(metrics::labelled_info(kDebugGauge, {metrics::Label("peer", "a")})));
  metrics::MetricsGauge fixed(kDebugGauge);
  auto render = [&] { return (*exporter)->recorder().render(); };

  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_prometheus_level", "debug").has_value());
  // Setting the parameter does not apply it: the watching task has to run before the new level
  // counts.
  host.vt.run_until_idle();
  EXPECT_EQ(inner.level()->load(), Level::Debug);
  dynamic.set(4);
  EXPECT_NE(render().find("zelto_prom_test_depth{peer=\"a\"} 4\n"), std::string::npos) << render();

  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_prometheus_level", "Info").has_value());
  host.vt.run_until_idle();
  // A level that can't be parsed leaves the old one in force and logs a warning.
  EXPECT_EQ(inner.level()->load(), Level::Debug);
  EXPECT_EQ(warnings(log), (std::vector<std::string>{"error parsing metrics level"}));

  // No collection with an interval of 0, however long it waits.
  host.vt.advance(std::chrono::hours(1));
  // Just the dynamic gauge so far: fixed has not been updated, and a gauge enters the cache at its
  // first update.
  EXPECT_EQ(inner.caches()->gauges.size(), 1u);
  fixed.set(1);  // not collectable: stays through every collection
  EXPECT_EQ(inner.caches()->gauges.size(), 2u);

  // An interval set later: the first collection one full period after the change.
  ASSERT_TRUE(host.params->set<Seconds>("metrics_exporter_prometheus_garbage_collection_interval_secs", {30}).has_value());
  // Lets the collection task pick up the interval before the clock moves; its 30 seconds then
  // count from here, so 29 must remove nothing and one more must collect.
  host.vt.run_until_idle();
  host.vt.advance(std::chrono::seconds(29));
  EXPECT_EQ(inner.caches()->gauges.size(), 2u);
  host.vt.advance(std::chrono::seconds(1));
  EXPECT_EQ(inner.caches()->gauges.size(), 1u);
  EXPECT_EQ(render().find("peer="), std::string::npos) << "the collected series leaves the exposition";
  EXPECT_NE(render().find("zelto_prom_test_depth 1\n"), std::string::npos) << render();

  // A removed metric comes back at its next update.
  dynamic.set(6);
  EXPECT_EQ(inner.caches()->gauges.size(), 2u);
  EXPECT_NE(render().find("zelto_prom_test_depth{peer=\"a\"} 6\n"), std::string::npos) << render();

  // The largest 64-bit count of seconds is too long to schedule, so collection is turned off with
  // a warning, as it is for an interval of 0.
  ASSERT_TRUE(host.params->set<Seconds>("metrics_exporter_prometheus_garbage_collection_interval_secs",
                                        {std::numeric_limits<std::uint64_t>::max()})
                  .has_value());
  host.vt.run_until_idle();
  EXPECT_EQ(warnings(log).back(), "metrics Prometheus GC interval too large to schedule; disabling collection");
}

}  // namespace
}  // namespace zelto::metrics_exporters::trelix::prometheus_test
