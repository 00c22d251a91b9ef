// What the blob-store benchmarks share: a two-worker runtime, a registry with a parameter store,
// and a scratch directory removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "blob_storage/config.h"
#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "runtime/runtime.h"

namespace zelto::bench {

struct BlobStoreEnv {
  BlobStoreEnv() {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    rt.emplace(std::move(*runtime::Runtime::create(o)));
    executor.emplace(rt->handle());
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    (void)registry.register_service(configuration::ParameterStore::create(*executor, {file}, file));
    char tmpl[] = "/tmp/zelto-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~BlobStoreEnv() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  BlobStoreEnv(const BlobStoreEnv&) = delete;
  BlobStoreEnv& operator=(const BlobStoreEnv&) = delete;

  // A store over `sub`, with its temporaries beside it.
  blob_storage::BlobStoreConfig config(const std::string& sub) {
    blob_storage::BlobStoreConfig c;
    c.working_dir = dir / sub;
    c.temp_dir = dir / (sub + "-tmp");
    c.registry = registry;
    return c;
  }

  std::optional<runtime::Runtime> rt;
  std::optional<utils::TaskExecutor> executor;
  service_registry::ServiceRegistry registry;
  std::filesystem::path dir;
};

}  // namespace zelto::bench
