// Helpers for the tests of the builder, the durable-sync layer, the WAL hook, encryption,
// deletion and the vacuum task: the shared temporary directory, a metrics registry to read the backend's
// metrics back, and the `sqlite3` / `sqlcipher` command-line tools as outside oracles.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "metrics/key.h"
#include "metrics/recorder.h"
#include "metrics/registry.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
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

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs `tool -batch <db>` with `script` on its standard input.
inline CliResult run_cli(const std::string& tool, const std::filesystem::path& db, const std::string& script) {
  char script_path[] = "/tmp/zelto_cli_XXXXXX";
  int fd = ::mkstemp(script_path);
  if (fd == -1) return {};
  {
    std::ofstream out(script_path);
    out << script;
  }
  ::close(fd);
  std::string cmd = tool + " -batch " + shell_quote(db.string()) + " < " + script_path + " 2>&1";
  CliResult result;
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
    int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::unlink(script_path);
  while (!result.output.empty() && (result.output.back() == '\n' || result.output.back() == '\r'))
    result.output.pop_back();
  return result;
}

// What a backend needs to open: a runtime, and a registry holding the parameter store and the
// task executor. Parameters are set in memory for one test.
class Instance {
 public:
  Instance() : rt_(make_runtime()), executor_(rt_->handle()) {
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    params_.emplace(configuration::ParameterStore::create(executor_, {file}, file));
    (void)registry_.register_service(*params_);
    (void)registry_.register_service(executor_);
  }
  ~Instance() {
    params_.reset();
    rt_.reset();
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return rt_->block_on(std::move(task));
  }
  template <class T>
  void set(std::string_view name, T value) {
    ASSERT_TRUE(params_->set<T>(name, std::move(value)).has_value()) << name;
  }
  const service_registry::ServiceRegistry& registry() const { return registry_; }
  const configuration::ParameterStore& params() const { return *params_; }
  runtime::Handle handle() const { return rt_->handle(); }

 private:
  static std::optional<runtime::Runtime> make_runtime() {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    return std::move(*runtime::Runtime::create(o));
  }
  std::optional<runtime::Runtime> rt_;
  utils::TaskExecutor executor_;
  service_registry::ServiceRegistry registry_;
  std::optional<configuration::ParameterStore> params_;
};

inline bool tool_available(const std::string& tool) {
  return std::system(("command -v " + tool + " > /dev/null 2>&1").c_str()) == 0;
}

}  // namespace zelto::backend_sqlite3::testing
