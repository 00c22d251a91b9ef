// The store's facts as system information (namespace "store"): how many rows each collection's
// table holds, tombstones included, and whether the store may hold documents in the archived form.
// Gathered 4 to 13 seconds after the start and then every `system_info_store_worker_interval_secs`
// after the previous gathering ended; unchanged values are not sent again.
#pragma once

#include <memory>
#include <string_view>

#include "configuration/types.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "store/error.h"
#include "store_backend/backend.h"
#include "system_info/system_info.h"
#include "utils/kron.h"

namespace zelto::lume_peer_store::info_worker {

inline constexpr std::string_view kNamespace = "store";
inline constexpr std::string_view kStoreMightContainArkvFolder = "store_might_contain_arkv";
inline constexpr std::string_view kCollectionNumDocsFolder = "collection_num_docs";

// Registers the namespace and spawns the collector "store_system_info_collector"; dropping the
// handle ends it.
utils::KronTaskHandle<void> start(std::shared_ptr<store_backend::Backend> backend,
                                  service_registry::ServiceRegistry registry,
                                  runtime::watch::Receiver<std::uint64_t> interval);

// One gathering, in one read transaction; what was sent before a failure stays sent.
runtime::Task<std::expected<void, store::error::Error>> gather_and_publish_once(
    store_backend::Backend& backend, const system_info::SystemInfo& info, system_info::SystemInfoSender& sender);

}  // namespace zelto::lume_peer_store::info_worker
