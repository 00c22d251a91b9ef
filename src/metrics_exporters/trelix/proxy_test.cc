#include "metrics_exporters/trelix/proxy.h"

#include <gtest/gtest.h>

#include "configuration/host_test_support.h"
#include "logging/test_sink.h"
#include "metrics/handles.h"
#include "metrics/test_support.h"
#include "metrics/trelix.h"
#include "metrics_exporters/trelix/prometheus_recorder.h"

namespace zelto::metrics_exporters::trelix::proxy_test {
namespace {

using configuration::test_host::VirtualHost;
using metrics::Level;
using metrics::MetricInfo;
using metrics::MetricUnit;

constinit const MetricInfo kInfoCounter{metrics::kStatic, "zelto.proxy_test.sent", "Sent", "zelto_test::proxy",
                                        Level::Info, MetricUnit::Count};
constinit const MetricInfo kDebugCounter{metrics::kStatic, "zelto.proxy_test.polls", "Polls", "zelto_test::proxy",
                                         Level::Debug, MetricUnit::Count};
constinit metrics::MetricsCounter g_sent(kInfoCounter);
constinit metrics::MetricsCounter g_polls(kDebugCounter);

runtime::Task<void> install_task(const configuration::ParameterStore& params) {
  install_proxy(params);
  co_return;
}

std::vector<std::string> warnings(const logging::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& e : log.events()) {
    if (e.level == logging::Level::Warn && e.target.starts_with("zelto_metrics_exporter")) out.push_back(e.message);
  }
  return out;
}

// A thread's own facade recorder captures what is first registered on that
// thread; the level follows its parameter, and a second install changes
// nothing.
TEST(ProxyExporter, ForwardsToTheFacadesCurrentRecorder) {
  logging::LogCapture log;
  VirtualHost host;
  ASSERT_TRUE(host.params->set<bool>("metrics_exporter_trelix_proxy_enabled", true).has_value());
  g_sent.increment(1);  // with no recorder anywhere: nothing to see, nothing fails
  host.vt.run(install_task(*host.params));
  ASSERT_NE(installed_proxy(), nullptr);
  EXPECT_TRUE(log.has("metrics Proxy exporter initialized"));

  g_sent.increment(1);  // registered now, with the do-nothing recorder: stays bound to it
  PrometheusRecorder local;
  {
    metrics::facade::LocalRecorderGuard guard(local);
    g_sent.increment(10);
    g_polls.increment(3);  // Debug: below the level
    EXPECT_EQ(local.render(), "");
  }
  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_trelix_proxy_level", "debug").has_value());
  host.vt.run_until_idle();
  {
    metrics::facade::LocalRecorderGuard guard(local);
    g_polls.increment(3);
  }
  g_polls.increment(4);  // bound to `local`, whichever thread or recorder updates it
  EXPECT_EQ(local.render(),
            "# HELP zelto_proxy_test_polls_total Polls\n# TYPE zelto_proxy_test_polls_total counter\n"
            "zelto_proxy_test_polls_total 7\n");

  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_trelix_proxy_level", "Debug").has_value());
  host.vt.run_until_idle();
  EXPECT_EQ(installed_proxy()->bridge().inner()->level()->load(), Level::Debug);

  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_trelix_proxy_level", "info").has_value());
  host.vt.run(install_task(*host.params));
  EXPECT_EQ(warnings(log), (std::vector<std::string>{
                               "error parsing Proxy metrics level",
                               "metrics Proxy exporter already installed; verify Zelto is initialized only once",
                           }));
}

// The registry's own facade recorder feeds the registry: forwarding into it
// would send every metric round again, so the proxy leaves it alone.
TEST(ProxyExporter, NeverFeedsTheRegistryBackIntoItself) {
  VirtualHost host;
  ASSERT_TRUE(host.params->set<bool>("metrics_exporter_trelix_proxy_enabled", true).has_value());
  host.vt.run(install_task(*host.params));
  ASSERT_EQ(metrics::integrations::trelix::install(true), metrics::integrations::trelix::InstallOutcome::Installed);
  metrics::testing::MetricsCapture capture;
  g_sent.increment(2);
  EXPECT_EQ(capture.matching("zelto.proxy_test.sent"),
            (std::vector<std::string>{"counter_increment zelto.proxy_test.sent 2"}));
}

TEST(ProxyExporter, BadLevelAtInstallInstallsNothing) {
  logging::LogCapture log;
  VirtualHost host;
  ASSERT_TRUE(host.params->set<bool>("metrics_exporter_trelix_proxy_enabled", true).has_value());
  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_trelix_proxy_level", "Info").has_value());
  host.vt.run(install_task(*host.params));
  EXPECT_EQ(installed_proxy(), nullptr);
  EXPECT_EQ(warnings(log), (std::vector<std::string>{"unable to initialize metrics Proxy exporter"}));
}

}  // namespace
}  // namespace zelto::metrics_exporters::trelix::proxy_test
