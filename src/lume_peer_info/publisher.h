// The task that keeps this device's document in `__lume_peer_info` current: 2 to 8 seconds after it
// starts, then every `lume_peer_info_publish_interval_secs` after the previous attempt ended, it
// builds the document and writes it under the local peer id's text, writing only the paths that
// changed. `lume_peer_info_is_enabled` off skips due publishes and leaves the stored one alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "lume_peer_info/error.h"
#include "lume_peer_store/lume_peer_store.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"
#include "utils/kron.h"

namespace zelto::lume_peer_info::publish {

inline constexpr std::string_view kLumePeerInfoCollection = "__lume_peer_info";

using PeerStore = lume_peer_store::lume_peer_store::LumePeerStore;

class LumePeerInfoPublisher {
 public:
  // Starts the task on the registry's executor. Fails only when the peer id's text is no
  // document id.
  static Result<LumePeerInfoPublisher> start(service_registry::ServiceRegistry registry, PeerStore store,
                                             std::string_view peer_id_text);

  // Publish attempts so far, failed ones included.
  std::uint64_t publish_count() const noexcept { return count_->load(); }

  // Stops the task wherever it waits; a write in progress is dropped uncommitted.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

 private:
  LumePeerInfoPublisher(utils::KronTaskHandle<void> task, std::shared_ptr<std::atomic<std::uint64_t>> count)
      : internals_(std::move(task)), count_(std::move(count)) {}

  shutdown::UntilShutdown<utils::KronTaskHandle<void>> internals_;
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

// One publish: build, then write.
runtime::Task<Result<void>> publish_once(service_registry::ServiceRegistry registry, PeerStore store, types::DocumentId id);

// Writes a built document in one write transaction, only the paths that differ from the stored
// one; keys missing from `value` stay as they are stored.
runtime::Task<Result<void>> write_lume_peer_info(PeerStore store, types::DocumentId id, types::Value value);

}  // namespace zelto::lume_peer_info::publish
