// For tests and benchmarks: a runtime with a registry holding an in-memory parameter store and the
// task executor, which is what backends, stores and sessions look up. Free of any test framework,
// so that benchmarks can use it too.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "utils/task_executor.h"

namespace zelto::configuration::test_host {

class Host {
 public:
  explicit Host(std::size_t workers) : rt_(make_runtime(workers)), executor_(rt_->handle()) {
    auto file = std::make_shared<PersistableFileLayer>(std::filesystem::path("/nonexistent/zelto/overrides.json"),
                                                       PersistableFileLayer::Map{}, 2);
    params_.emplace(ParameterStore::create(executor_, {file}, file));
    (void)registry_.register_service(*params_);
    (void)registry_.register_service(executor_);
  }
  ~Host() {
    params_.reset();
    rt_.reset();
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  template <class T>
  T run(runtime::Task<T> task) {
    return rt_->block_on(std::move(task));
  }
  // Sets a parameter in memory; whether the store took it.
  template <class T>
  [[nodiscard]] bool try_set(std::string_view name, T value) {
    return params_->set<T>(name, std::move(value)).has_value();
  }
  const service_registry::ServiceRegistry& registry() const { return registry_; }
  const ParameterStore& params() const { return *params_; }
  runtime::Handle handle() const { return rt_->handle(); }

 private:
  static std::optional<runtime::Runtime> make_runtime(std::size_t workers) {
    runtime::RuntimeOptions o;
    o.worker_threads = workers;
    return std::move(*runtime::Runtime::create(o));
  }
  std::optional<runtime::Runtime> rt_;
  utils::TaskExecutor executor_;
  service_registry::ServiceRegistry registry_;
  std::optional<ParameterStore> params_;
};

}  // namespace zelto::configuration::test_host
