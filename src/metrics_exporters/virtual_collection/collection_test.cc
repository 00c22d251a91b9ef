#include "metrics_exporters/virtual_collection/collection.h"

#include <gtest/gtest.h>

#include "configuration/host_test_support.h"
#include "logging/test_sink.h"
#include "zql_shared/scalar_expr/scalar_expr.h"
#include "metrics/handles.h"

namespace zelto::metrics_exporters::virtual_collection::collection_test {
namespace {

using configuration::Seconds;
using configuration::test_host::VirtualHost;
using metrics::Level;
using metrics::MetricInfo;
using metrics::MetricUnit;
using types::Value;
using zql::datasource::Audience;

constinit const MetricInfo kSentInfo{metrics::kStatic, "zelto.vc_test.sent", "Messages sent", "zelto_test::vc",
                                     Level::Info, MetricUnit::Count};
constinit const MetricInfo kDepthInfo{metrics::kStatic, "zelto.vc_test.depth", "Depth", "zelto_test::vc", Level::Debug,
                                      MetricUnit::Bytes};
constinit const MetricInfo kLatencyInfo{metrics::kStatic, "zelto.vc_test.latency", "Latency", "zelto_test::vc",
                                        Level::Info, MetricUnit::Seconds};
constinit const metrics::HistogramConfig kLatencyConfig{metrics::ExponentialBuckets{0.001, 2, 10}, 64};
constinit metrics::MetricsCounter g_sent(kSentInfo);
constinit metrics::MetricsGauge g_depth(kDepthInfo);
constinit metrics::MetricsHistogram g_latency(kLatencyInfo, kLatencyConfig);

const Value* field(const Value& row, std::string_view name) {
  const auto& o = row.object_ref();
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

// The rows of a scan by key name, from the registry of `audience`.
std::map<std::string, Value> scan(Audience audience, Level level, std::string_view quantiles) {
  std::map<std::string, Value> out;
  for (auto& row : scan_rows(installed(), audience, level, *onfile::Quantiles::from_str(quantiles))) {
    out.emplace(field(row, "key")->string_ref(), std::move(row));
  }
  return out;
}

runtime::Task<void> install_task(const configuration::ParameterStore& params) {
  install(params);
  co_return;
}

TEST(MetricsCollection, DisabledShowsOnlyTheStatusRow) {
  logging::LogCapture log;
  VirtualHost host;
  host.vt.run(install_task(*host.params));
  EXPECT_TRUE(log.has("metrics VirtualCollection exporter is not enabled"));
  auto rows = scan_rows(installed(), Audience::Local, Level::Info, *onfile::Quantiles::from_str("0.5"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(field(rows[0], "status")->string_ref(), "disabled");
  MetricsExporterVirtualCollectionAccess access(*host.params, Audience::Local);
  EXPECT_EQ(host.vt.run(access.collection_count(std::nullopt)).value(), 1u);
  EXPECT_TRUE(host.vt.run(access.get_by_id({Value::string("a")})).value().empty());
}

TEST(MetricsCollection, RowsCarryValuesAndTheChangeSinceTheLastScan) {
  VirtualHost host;
  ASSERT_TRUE(host.params->set<bool>("metrics_exporter_virtual_collection_enabled", true).has_value());
  host.vt.run(install_task(*host.params));
  ASSERT_NE(installed(), nullptr);

  g_sent.increment(2);
  g_sent.increment(3);
  g_depth.set(7.5);
  for (double v : {1.0, 2.0, 3.0, 4.0}) g_latency.record(v);

  MetricsExporterVirtualCollectionAccess access(*host.params, Audience::Local);
  EXPECT_EQ(host.vt.run(access.collection_count(std::nullopt)).value(), 2u) << "counting moves nothing on";

  auto rows = scan(Audience::Local, Level::Info, "0, 0.5,1,0.001");
  ASSERT_EQ(rows.size(), 2u);  // the Debug gauge is below info
  const Value& sent = rows.at("zelto.vc_test.sent");
  EXPECT_EQ(sent, Value::object({{"key", Value::string("zelto.vc_test.sent")},
                                 {"labels", Value::object()},
                                 {"level", Value::string("info")},
                                 {"unit", Value::string("count")},
                                 {"description", Value::string("Messages sent")},
                                 {"current", Value::u64(5)},
                                 {"updates", Value::u64(2)},
                                 {"delta", Value::u64(5)}}));
  const Value& latency = rows.at("zelto.vc_test.latency");
  EXPECT_EQ(*field(latency, "min")->if_f64(), 1.0);
  EXPECT_EQ(*field(latency, "p50")->if_f64(), 2.5);
  EXPECT_EQ(*field(latency, "max")->if_f64(), 4.0);
  EXPECT_NEAR(*field(latency, "p01")->if_f64(), 1.003, 1e-12);
  EXPECT_EQ(field(latency, "count")->as_u64(), 4u);
  EXPECT_EQ(field(latency, "dcount")->as_u64(), 4u);
  EXPECT_EQ(field(latency, "unit")->string_ref(), "seconds");

  // A remote peer's scan reads a registry of its own: the host's deltas stay.
  auto remote = scan(Audience::RemotePeer, Level::Trace, "0.5");
  EXPECT_EQ(field(remote.at("zelto.vc_test.sent"), "delta")->as_u64(), 5u);
  ASSERT_TRUE(remote.contains("zelto.vc_test.depth"));

  g_sent.increment(1);
  rows = scan(Audience::Local, Level::Trace, "0.5");
  EXPECT_EQ(field(rows.at("zelto.vc_test.sent"), "delta")->as_u64(), 1u);
  EXPECT_EQ(field(rows.at("zelto.vc_test.sent"), "updates")->as_u64(), 3u);
  EXPECT_EQ(*field(rows.at("zelto.vc_test.depth"), "current")->if_f64(), 7.5);
  EXPECT_EQ(*field(rows.at("zelto.vc_test.depth"), "delta")->if_f64(), 0.0) << "flushed, though below the level before";
  // No new values: no quantile fields, the totals and zero deltas stay.
  const Value& quiet = rows.at("zelto.vc_test.latency");
  EXPECT_EQ(field(quiet, "p50"), nullptr);
  EXPECT_EQ(field(quiet, "count")->as_u64(), 4u);
  EXPECT_EQ(field(quiet, "dcount")->as_u64(), 0u);
  EXPECT_EQ(*field(quiet, "sum")->if_f64(), 10.0);
  EXPECT_EQ(field(scan(Audience::Local, Level::Info, "0.5").at("zelto.vc_test.sent"), "delta")->as_u64(), 0u);

  // Collection drops idle collectable metrics; their next update brings them back.
  metrics::MetricsCounter labelled = g_sent.with_labels({metrics::Label("peer", "a")});
  labelled.increment(9);
  ASSERT_TRUE(host.params->set<Seconds>("metrics_exporter_virtual_collection_garbage_collection_age_secs", {0}).has_value());
  ASSERT_TRUE(host.params->set<Seconds>("metrics_exporter_virtual_collection_garbage_collection_interval_secs", {5}).has_value());
  host.vt.run_until_idle();
  host.vt.advance(std::chrono::seconds(5));
  rows = scan(Audience::Local, Level::Info, "0.5");
  for (const auto& [key, row] : rows) EXPECT_TRUE(field(row, "labels")->object_ref().empty()) << key;
  labelled.increment(1);
  bool back = false;
  for (auto& row : scan_rows(installed(), Audience::Local, Level::Info, *onfile::Quantiles::from_str("0.5"))) {
    if (!field(row, "labels")->object_ref().empty()) {
      back = true;
      EXPECT_EQ(field(row, "updates")->as_u64(), 1u);
      EXPECT_EQ(field(row, "labels")->object_ref().at("peer").string_ref(), "a");
    }
  }
  EXPECT_TRUE(back);

  logging::LogCapture log;
  host.vt.run(install_task(*host.params));
  EXPECT_TRUE(log.has("metrics VirtualCollection exporter already installed; verify Zelto is initialized only once"));
}

TEST(MetricsCollection, BadSettingsFallBackToTheDefaults) {
  logging::LogCapture log;
  VirtualHost host;
  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_virtual_collection_level", "Info").has_value());
  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_virtual_collection_histogram_quantiles", "0.5,").has_value());
  MetricsExporterVirtualCollectionAccess bad(*host.params, Audience::Local);
  EXPECT_EQ(bad.level(), Level::Info);
  EXPECT_EQ(bad.quantiles().values, (std::vector<double>{0, 0.5, 0.9, 0.95, 0.99, 1}));
  EXPECT_TRUE(log.has("Invalid METRICS_EXPORTER_VIRTUAL_COLLECTION_LEVEL value, defaulting to info"));
  EXPECT_TRUE(log.has("Invalid METRICS_EXPORTER_VIRTUAL_COLLECTION_HISTOGRAM_QUANTILES value, defaulting to "
                      "0,0.5,0.9,0.95,0.99,1"));
  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_virtual_collection_level", "TRACE").has_value());
  ASSERT_TRUE(host.params->set<std::string>("metrics_exporter_virtual_collection_histogram_quantiles", " 0.5 , 1 ").has_value());
  MetricsExporterVirtualCollectionAccess good(*host.params, Audience::Local);
  EXPECT_EQ(good.level(), Level::Trace);
  EXPECT_EQ(good.quantiles().values, (std::vector<double>{0.5, 1}));
}

}  // namespace
}  // namespace zelto::metrics_exporters::virtual_collection::collection_test
