// The diagnostic bundle beside the tar tool archiving the same file: a log export of 8 or 64 MiB
// (its part hard-linked into place, so the bundle's own copying is what is measured), with the
// other parts failing as they do by default.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "configuration/host_test_support.h"
#include "peer/remote_files/bundle.h"
#include "peer/remote_files/log_fulfillers.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::peer::remote_files {
namespace {

class LinkedExport : public RemoteFileFulfiller {
 public:
  LinkedExport(std::filesystem::path dir, std::filesystem::path source) : dir_(std::move(dir)), source_(std::move(source)) {}
  FileKind kind() const noexcept override { return FileKind::DeviceLogs; }
  runtime::Task<FulfillResult> fulfill(service_registry::ServiceRegistry, std::optional<FlamegraphParameters>) const override {
    auto dir = TempDirectory::create_in(dir_);
    const auto file = dir->path() / "zelto-logs.log.gz";
    std::filesystem::create_hard_link(source_, file);
    co_return TempfileAndMetadata{std::move(*dir), file, types::Value::object(), boost::json::object()};
  }

 private:
  std::filesystem::path dir_, source_;
};

struct Fixture {
  explicit Fixture(std::int64_t mib) {
    std::filesystem::create_directories(work());
    test_support::run_checked("head -c " + std::to_string(mib << 20) + " /dev/urandom > " +
                              test_support::shell_quote(source().string()));
  }
  std::filesystem::path work() const { return root.path() / "work"; }
  std::filesystem::path source() const { return root.path() / "zelto-logs.log.gz"; }
  test_support::TempDir root{"bundle-bench"};
  configuration::test_host::VirtualHost host;
};

void BM_Bundle(benchmark::State& state) {
  Fixture f(state.range(0));
  const BundleFulfiller bundle(f.work(), std::make_shared<LinkedExport>(f.work(), f.source()),
                               std::make_shared<DeviceMetricsFulfiller>(f.work()), nullptr);
  for (auto _ : state) {
    auto made = f.host.vt.run(bundle.fulfill(f.host.registry, std::nullopt));
    if (!made) state.SkipWithError(made.error().to_string().c_str());
    benchmark::DoNotOptimize(made);
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}
BENCHMARK(BM_Bundle)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

// The tool writes the same file into an archive and syncs it, as the bundle does.
void BM_TarTool(benchmark::State& state) {
  Fixture f(state.range(0));
  const std::string command = "cd " + test_support::shell_quote(f.root.path().string()) +
                              " && tar --format=gnu -cf work/out.tar zelto-logs.log.gz && sync work/out.tar";
  for (auto _ : state) test_support::run_checked(command);
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}
BENCHMARK(BM_TarTool)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelto::peer::remote_files

BENCHMARK_MAIN();
