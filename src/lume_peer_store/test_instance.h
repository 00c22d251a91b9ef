#pragma once
// What a store needs to open in a test: a runtime, and a registry holding the parameter store
// and the task executor. Parameters are set in memory for one test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "time/virtual_time.h"
#include "utils/task_executor.h"

namespace zelto::lume_peer_store::testing {

class Instance {
 public:
  explicit Instance(std::size_t workers = 2) : rt_(make_runtime(workers)), executor_(rt_->handle()) {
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
  std::optional<configuration::ParameterStore> params_;
};

// The same on a virtual clock driven by the test thread.
struct VirtualInstance {
  VirtualInstance() {
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    params.emplace(configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(*params);
    (void)registry.register_service(executor);
  }
  time::VirtualTime vt;
  utils::TaskExecutor executor{vt.handle()};
  std::optional<configuration::ParameterStore> params;
  service_registry::ServiceRegistry registry;
};

}  // namespace zelto::lume_peer_store::testing
