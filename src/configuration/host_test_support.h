// For tests and benchmarks: a runtime with a registry holding an in-memory parameter store and the
// task executor, which is what backends, stores and sessions look up, on a runtime of threads or on a
// virtual clock. Free of any test framework, so that benchmarks can use it too.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "logging/panic.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "time/virtual_time.h"
#include "utils/task_executor.h"

namespace zelto::configuration::test_host {

// A parameter store of defaults and what the test sets in memory: its overrides file does not exist.
inline ParameterStore in_memory_parameters(const utils::TaskExecutor& executor) {
  auto file = std::make_shared<PersistableFileLayer>(std::filesystem::path("/nonexistent/zelto/overrides.json"),
                                                     PersistableFileLayer::Map{}, 2);
  return ParameterStore::create(executor, {file}, file);
}

class Host {
 public:
  // A runtime that the host does not own, driven by whoever owns it (a virtual clock's runtime,
  // run by the test thread): `drive` runs it until the condition holds, or gives up.
  struct External {
    runtime::Handle handle;
    std::function<void(const std::function<bool()>&)> drive;
  };

  explicit Host(std::size_t workers) : Host(workers, std::nullopt) {}
  // On `external` when given, else on a runtime of its own with `workers` threads, or on one that
  // runs every task on the thread that calls `run` (`Flavor::current_thread`: a test whose clock
  // is installed on its own thread).
  Host(std::size_t workers, std::optional<External> external, runtime::Flavor flavor = runtime::Flavor::multi_thread)
      : rt_(external ? std::nullopt : make_runtime(workers, flavor)),
        external_(std::move(external)),
        executor_(external_ ? external_->handle : rt_->handle()) {
    params_.emplace(in_memory_parameters(executor_));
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
    if (!external_) return rt_->block_on(std::move(task));
    auto h = external_->handle.spawn("test_host_run", std::move(task));
    external_->drive([&] { return h.is_finished(); });
    // Nothing to go on with: the caller needs the task's result.
    if (!h.is_finished()) zelto::panic("a task run by a test host did not finish while its runtime was driven");
    auto r = h.blocking_join();
    if (!r) zelto::panic("a task run by a test host ended without a result");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  // Sets a parameter in memory; whether the store took it.
  template <class T>
  [[nodiscard]] bool try_set(std::string_view name, T value) {
    return params_->set<T>(name, std::move(value)).has_value();
  }
  const service_registry::ServiceRegistry& registry() const { return registry_; }
  const ParameterStore& params() const { return *params_; }
  runtime::Handle handle() const { return external_ ? external_->handle : rt_->handle(); }

 private:
  static std::optional<runtime::Runtime> make_runtime(std::size_t workers, runtime::Flavor flavor) {
    runtime::RuntimeOptions o;
    o.flavor = flavor;
    o.worker_threads = workers;
    return std::move(*runtime::Runtime::create(o));
  }
  std::optional<runtime::Runtime> rt_;
  std::optional<External> external_;
  utils::TaskExecutor executor_;
  service_registry::ServiceRegistry registry_;
  std::optional<ParameterStore> params_;
};

// The same on a virtual clock that the test thread drives: the clock, the executor on it, and the
// registry.
struct VirtualHost {
  VirtualHost() : params(in_memory_parameters(executor)) {
    (void)registry.register_service(*params);
    (void)registry.register_service(executor);
  }
  VirtualHost(const VirtualHost&) = delete;
  VirtualHost& operator=(const VirtualHost&) = delete;

  time::VirtualTime vt;
  utils::TaskExecutor executor{vt.handle()};
  std::optional<ParameterStore> params;
  service_registry::ServiceRegistry registry;
};

}  // namespace zelto::configuration::test_host
