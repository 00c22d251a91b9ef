// The diagnostic bundle and the export fulfillers it runs, with the archive read back by tar
// readers nobody here wrote (GNU tar, bsdtar, Python's tarfile).
#include "peer/remote_files/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "configuration/config_snapshot.h"
#include "configuration/host_test_support.h"
#include "logging/test_sink.h"
#include "peer/peers_virtual_collection/peers.h"
#include "peer/remote_files/diagnostic_query.h"
#include "peer/remote_files/flamegraph.h"
#include "peer/remote_files/log_fulfillers.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "types/value/value_json.h"

namespace zelto::peer::remote_files {
namespace {

// Produces a fixed file with a fixed range, as an export would.
class StubExport : public RemoteFileFulfiller {
 public:
  StubExport(FileKind kind, std::filesystem::path dir, std::string name) : kind_(kind), dir_(std::move(dir)), name_(std::move(name)) {}
  FileKind kind() const noexcept override { return kind_; }
  runtime::Task<FulfillResult> fulfill(service_registry::ServiceRegistry, std::optional<FlamegraphParameters>) const override {
    auto dir = TempDirectory::create_in(dir_);
    const auto file = dir->path() / name_;
    test_support::write_file(file, std::string(70000, 'x'));  // more than one read of the stream
    ::chmod(file.c_str(), 0640);
    const LogMetadata m{rotating_file::Timestamp(std::chrono::seconds(1714564800) + std::chrono::milliseconds(250)),
                        std::nullopt};
    co_return TempfileAndMetadata{std::move(*dir), file, m.to_attachment_metadata(), m.to_json()};
  }

 private:
  FileKind kind_;
  std::filesystem::path dir_;
  std::string name_;
};

class BundleTest : public ::testing::Test {
 protected:
  BundleTest() { std::filesystem::create_directories(work()); }
  std::filesystem::path work() const { return root_.path() / "work"; }

  FulfillResult bundle(std::shared_ptr<const RemoteFileFulfiller> logs) {
    const BundleFulfiller b(work(), std::move(logs), std::make_shared<DeviceMetricsFulfiller>(work()), nullptr);
    return host_.vt.run(b.fulfill(host_.registry, std::nullopt));
  }

  // name, size, mode, mtime, GNU format, one line per member; the tail check on the last line.
  std::string read_with_python(const std::filesystem::path& tar) {
    return test_support::run_python(R"(
import sys, tarfile
path = sys.argv[1]
with tarfile.open(path) as t:
    for m in t.getmembers():
        data = t.extractfile(m).read()
        print(m.name, m.size, oct(m.mode), m.mtime, data.decode().replace('\n', '|') if m.name.endswith('.json') else len(data))
raw = open(path, 'rb').read()
print('tail', len(raw) % 512, raw[-1024:] == bytes(1024), open(path, 'rb').read(512)[257:265])
)",
                                   test_support::shell_quote(tar.string()));
  }

  test_support::TempDir root_{"bundle"};
  configuration::test_host::VirtualHost host_;
};

TEST_F(BundleTest, FailedPartsBecomeErrorEntries) {
  const auto b = bundle(std::make_shared<DeviceLogsFulfiller>(work()));
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(b->file.filename(), "zelto-bundle.tar");
  const std::string listing = read_with_python(b->file);
  const auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(listing);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }();
  ASSERT_EQ(lines.size(), 6u) << listing;
  // This process writes no on-disk logs.
  EXPECT_TRUE(lines[0].starts_with("device_logs_ERROR.json ")) << lines[0];
  EXPECT_NE(lines[0].find(" 0o664 0 \"failed to export logs for remote file request: "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], R"(device_metrics_ERROR.json 38 0o664 0 "on-disk metrics haven't been enabled")");
  EXPECT_EQ(lines[2], R"(flamegraph_ERROR.json 56 0o664 0 "flamegraph profiles are not available on this platform")");
  EXPECT_EQ(lines[3], R"(request_history_ERROR.json 41 0o664 0 "diagnostic query service is unavailable")");
  EXPECT_TRUE(lines[4].starts_with("config_snapshot.json ")) << lines[4];
  EXPECT_EQ(lines[5], R"(tail 0 True b'ustar  \x00')") << "two zero blocks end it, and its headers are GNU ones";
  // Nothing is left behind but the bundle's own directory.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(work())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(BundleTest, ExportsAndHistoryGoInWithTheirMetadata) {
  (void)host_.registry.register_service(DiagnosticQueryService([](std::string statement) -> runtime::Task<DiagnosticQueryService::Result> {
    co_return boost::json::parse(R"([{"statement": ")" + statement + R"("}, {"n": [1, 2]}])");
  }));
  // What the core registers: its configuration, already redacted.
  (void)host_.registry.register_service(configuration::ZeltoConfigSnapshot{
      *types::Value::from_json_str(R"({"database_id": "db", "experimental": {"passphrase": "[REDACTED]"}})")});
  const auto b = bundle(std::make_shared<StubExport>(FileKind::DeviceLogs, work(), "zelto-logs.log.gz"));
  ASSERT_TRUE(b.has_value()) << b.error().to_string();

  const std::string listing = read_with_python(b->file);
  EXPECT_NE(listing.find("zelto-logs.log.gz 70000 0o640 "), std::string::npos) << listing;
  EXPECT_NE(listing.find(R"(device_logs_METADATA.json 59 0o664 0 {"range_end":null,"range_start":"2024-05-01T12:00:00.250Z"})"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("request_history.json"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("request_history_ERROR.json"), std::string::npos);

  const std::string history = test_support::run_checked("tar -xOf " + test_support::shell_quote(b->file.string()) +
                                                        " request_history.json");
  EXPECT_EQ(history, "[\n  {\n    \"statement\": \"" + std::string(kRequestHistoryStatement) +
                         "\"\n  },\n  {\n    \"n\": [\n      1,\n      2\n    ]\n  }\n]");

  // The other readers list the same members in the same order.
  const std::string names =
      "zelto-logs.log.gz\ndevice_logs_METADATA.json\ndevice_metrics_ERROR.json\nflamegraph_ERROR.json\n"
      "request_history.json\nconfig_snapshot.json\n";
  EXPECT_EQ(test_support::run_checked("tar -tf " + test_support::shell_quote(b->file.string())), names);
  if (test_support::tool_available("bsdtar")) {
    EXPECT_EQ(test_support::run_checked("bsdtar -tf " + test_support::shell_quote(b->file.string())), names);
  }

  const auto snapshot = boost::json::parse(test_support::run_checked(
      "tar -xOf " + test_support::shell_quote(b->file.string()) + " config_snapshot.json"));
  std::vector<std::string> keys;
  for (const auto& m : snapshot.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sdk_version", "snapshot_timestamp", "system_parameters", "zelto_config"}));
  EXPECT_EQ(boost::json::serialize(snapshot.at("zelto_config")),
            R"({"database_id":"db","experimental":{"passphrase":"[REDACTED]"}})");
  EXPECT_TRUE(snapshot.at("snapshot_timestamp").as_string().ends_with("+00:00"));
  EXPECT_EQ(snapshot.at("system_parameters").at("remote_flamegraph_request_enabled"), false);
}

TEST_F(BundleTest, UnwritableDirectoryFailsTheBundle) {
  const BundleFulfiller b(root_.path() / "missing", nullptr, nullptr, nullptr);
  const auto r = host_.vt.run(b.fulfill(host_.registry, std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("creating tempdir: ")) << r.error().message;
}

// The exported logs print peers by their key's prefix: the bundle first relates every listed peer
// to its full key, even when the bundle itself then fails.
TEST_F(BundleTest, ListedPeersAreLoggedWithTheirKeys) {
  class Two final : public peers_virtual_collection::PeersDataProvider {
   public:
    std::optional<std::vector<peers_virtual_collection::PeerSnapshot>> peers() const override {
      std::vector<peers_virtual_collection::PeerSnapshot> out;
      for (std::uint8_t b : {1, 2}) out.push_back({std::nullopt, std::nullopt, base::PeerPubkey(std::vector<std::uint8_t>(33, b))});
      return out;
    }
  };
  ASSERT_TRUE(host_.registry.register_service(peers_virtual_collection::PeersDataProviderService(std::make_shared<Two>())));
  const logging::LogCapture logged;
  const BundleFulfiller b(root_.path() / "missing", nullptr, nullptr, nullptr);
  ASSERT_FALSE(host_.vt.run(b.fulfill(host_.registry, std::nullopt)).has_value());
  std::vector<std::string> keys;
  for (const auto& e : logged.events()) {
    if (e.message != "peer key mapping: bundle dump") continue;
    for (const auto& f : e.fields) {
      if (f.name == "zelto.peer.key.full") keys.push_back(std::get<std::string>(f.value));
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{base::PeerPubkey(std::vector<std::uint8_t>(33, 1)).to_string(),
                                            base::PeerPubkey(std::vector<std::uint8_t>(33, 2)).to_string()}));
}

TEST(LogMetadata, Forms) {
  const auto t = rotating_file::Timestamp(std::chrono::seconds(1714564800));
  const struct {
    rotating_file::Timestamp at;
    std::string_view rfc3339, display;
  } cases[] = {
      {t, "2024-05-01T12:00:00Z", "2024-05-01 12:00:00 UTC"},
      {t + std::chrono::milliseconds(250), "2024-05-01T12:00:00.250Z", "2024-05-01 12:00:00.250 UTC"},
      {t + std::chrono::microseconds(7), "2024-05-01T12:00:00.000007Z", "2024-05-01 12:00:00.000007 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_utc(c.at, false), c.rfc3339);
    EXPECT_EQ(format_utc(c.at, true), c.display);
  }
  const LogMetadata open_ended{t, std::nullopt};
  EXPECT_EQ(boost::json::serialize(open_ended.to_json()), R"({"range_end":null,"range_start":"2024-05-01T12:00:00Z"})");
  EXPECT_EQ(types::to_json_string(open_ended.to_attachment_metadata()),
            R"({"range_end":"","range_start":"2024-05-01 12:00:00 UTC"})");
}

TEST(ExportFulfillers, FailWithoutLeavingDirectories) {
  test_support::TempDir root{"exports"};
  configuration::test_host::VirtualHost host;
  const DeviceMetricsFulfiller metrics(root.path());
  const auto r = host.vt.run(metrics.fulfill(host.registry, std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "failed requested attachment: on-disk metrics haven't been enabled");
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));

  const DeviceLogsFulfiller logs(root.path() / "missing");
  const auto l = host.vt.run(logs.fulfill(host.registry, std::nullopt));
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().message.starts_with("failed to export logs for remote file request (could not create tempdir): "))
      << l.error().message;
}

TEST(FlamegraphFulfiller, RefusedUnlessEnabledAndWithinBounds) {
  test_support::TempDir root{"flamegraph"};
  configuration::test_host::VirtualHost host;
  const FlamegraphFulfiller f(root.path());
  const auto attempt = [&](std::optional<FlamegraphParameters> p) {
    auto r = host.vt.run(f.fulfill(host.registry, p));
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "nothing is left behind";
    return r ? std::string() : r.error().message;
  };
  EXPECT_EQ(attempt(std::nullopt), "flamegraph profiles are disabled by system parameter: remote_flamegraph_request_enabled");
  ASSERT_TRUE(host.params->set<bool>("remote_flamegraph_request_enabled", true).has_value());
  EXPECT_EQ(attempt(FlamegraphParameters{0, 1000}), "flamegraph frequency must be between 1 and 1000 samples per second");
  EXPECT_EQ(attempt(FlamegraphParameters{-5, 1000}), "flamegraph frequency must be between 1 and 1000 samples per second");
  EXPECT_EQ(attempt(FlamegraphParameters{1001, 1000}), "flamegraph frequency must be between 1 and 1000 samples per second");
  EXPECT_EQ(attempt(FlamegraphParameters{199, 60001}), "flamegraph duration must be at most 60000 milliseconds");
}

}  // namespace
}  // namespace zelto::peer::remote_files
