// Helpers for the tests of the builder, the durable-sync layer, the WAL hook, encryption,
// deletion and the vacuum task: the shared temporary directory, a metrics registry to read the backend's
// metrics back, and the `sqlite3` / `sqlcipher` command-line tools as outside oracles.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "configuration/host_test_support.h"
#include "metrics/key.h"
#include "metrics/recorder.h"
#include "metrics/registry.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "utils/task_executor.h"

namespace zelto::backend_sqlite3::testing {

using test_support::TempDir;

// Installs a registry as an exporter of the process-wide recorder while it lives.
class MetricsCapture {
 public:
  MetricsCapture() : registry_(zelto::metrics::MetricsRegistry::create()) {
    registration_ = *zelto::metrics::global_metrics_recorder().register_exporter(registry_);
  }
  ~MetricsCapture() { zelto::metrics::global_metrics_recorder().unregister_exporter(registration_); }
  MetricsCapture(const MetricsCapture&) = delete;
  MetricsCapture& operator=(const MetricsCapture&) = delete;

  static zelto::metrics::Key key(const zelto::metrics::Key& base,
                                 std::vector<std::pair<std::string, std::string>> labels) {
    std::vector<zelto::metrics::Label> ls;
    for (auto& [k, v] : labels) ls.emplace_back(k, v);
    return labels.empty() ? base : base.with_labels(std::move(ls));
  }
  std::uint64_t counter(const zelto::metrics::Key& base, std::vector<std::pair<std::string, std::string>> labels) const {
    auto sample = registry_->counter(key(base, std::move(labels)));
    return sample ? sample->value : 0;
  }
  std::uint64_t histogram_count(const zelto::metrics::Key& base,
                                std::vector<std::pair<std::string, std::string>> labels) const {
    return registry_->histogram_count(key(base, std::move(labels))).value_or(0);
  }

 private:
  std::shared_ptr<zelto::metrics::MetricsRegistry> registry_;
  zelto::metrics::ExporterRegistration registration_{};
};

struct CliResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Runs `tool -batch <db>` with `script` on its standard input. The tool waits for no lock: a
// backend dropped off the runtime has closed its every connection when the drop returns, one
// dropped elsewhere once its environment has ended.
inline CliResult run_cli(const std::string& tool, const std::filesystem::path& db, const std::string& script) {
  int status = -1;
  CliResult result;
  result.output = test_support::run_with_input(
      // A connection the code under test is still closing may hold the database for a moment:
      // the tool waits for it instead of failing with "database is locked".
      tool + " -batch -cmd '.timeout 5000' " + test_support::shell_quote(db.string()) + " 2>&1", script, &status);
  result.exit_code = test_support::exit_code(status);
  while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == '\r'))
    result.output.pop_back();
  return result;
}

// What a backend needs to open: a runtime, and a registry holding the parameter store and the
// task executor. Parameters are set in memory for one test.
class Instance : public configuration::test_host::Host {
 public:
  explicit Instance(std::size_t workers = 2) : Host(workers) {}

  template <class T>
  void set(std::string_view name, T value) {
    ASSERT_TRUE(try_set<T>(name, std::move(value))) << name;
  }
};

using test_support::tool_available;

}  // namespace zelto::backend_sqlite3::testing
