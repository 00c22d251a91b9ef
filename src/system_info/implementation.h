// The writer task, the vacuum and what the service holds between them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <set>
#include <string>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "store_backend/backend.h"
#include "system_info/system_info.h"
#include "utils/kron.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::system_info::implementation {

inline constexpr std::string_view kTableName = "system_info";
inline constexpr std::size_t kPayloadBroadcastCapacity = 4096;

// The row key of a value: [namespace, folder key, negated big-endian timestamp] as a metadata path.
store_backend::Bytes row_key(std::string_view ns, std::string_view key, std::uint64_t timestamp);

// A stored row's key split into its three parts; nothing when the key breaks the layout (not
// three segments, a namespace or key that is not UTF-8, a timestamp segment that is not 8 bytes).
struct RowKey {
  std::string ns;
  std::string key;
  Instant instant;
};
std::optional<RowKey> parse_row_key(store_backend::ByteView key);

// Whether the bytes are exactly one well-formed CBOR item.
bool is_one_cbor_item(store_backend::ByteView bytes);

struct WriterParts {
  runtime::mpsc::Receiver<Payload> payloads;
  std::shared_ptr<store_backend::Backend> backend;
  store_backend::Table table;
  std::shared_ptr<configuration::ParameterStore> params;
  runtime::broadcast::Sender<Payload> broadcast;
  std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier;  // none: nobody to tell
};

// Stores batches of what the senders queue until every sender is gone and the queue is empty.
runtime::Task<void> writer(WriterParts parts);

// What one vacuum run did.
struct VacuumOutcome {
  std::uint64_t deleted = 0;
  // Rows left in place because their key breaks the layout or their value is not one CBOR item;
  // they neither count towards a key's kept values nor stop the run.
  std::uint64_t undecodable = 0;
  friend bool operator==(const VacuumOutcome&, const VacuumOutcome&) = default;
};

// One run: keeps the newest `max_folder_elements` rows of every (namespace, key), in one write
// transaction; any storage error leaves the table as it was.
runtime::Task<std::expected<VacuumOutcome, store_backend::BackendError>> vacuum_once(
    const std::shared_ptr<store_backend::Backend>& backend, const store_backend::Table& table,
    std::uint64_t max_folder_elements);

struct VacuumRuns {
  mutable std::mutex mu;
  std::uint64_t count = 0;
};

// Waits `system_info_vacuum_interval_secs`, runs once, counts the run; forever.
runtime::Task<void> vacuum(std::shared_ptr<store_backend::Backend> backend, store_backend::Table table,
                           std::shared_ptr<configuration::ParameterStore> params,
                           std::shared_ptr<VacuumRuns> runs);

// Where the database lands once it is open, or the reason it never will: set once. Dropping it
// cancels the two tasks.
struct Landing {
  Landing() : settled(runtime::watch::channel<bool>(false)) {}

  mutable std::mutex mu;
  std::shared_ptr<store_backend::Backend> backend;
  std::optional<store_backend::Table> table;
  std::optional<store_backend::BackendError> refused;
  std::optional<utils::KronTaskHandle<void>> writer;
  std::optional<utils::KronTaskHandle<void>> vacuum;
  // True once the backend is there or refused; the reads that came before wait for it.
  std::pair<runtime::watch::Sender<bool>, runtime::watch::Receiver<bool>> settled;
};

// The backend and table a read runs on, once the database has landed; its refusal otherwise.
runtime::Task<store_backend::Result<std::pair<std::shared_ptr<store_backend::Backend>, store_backend::Table>>>
landed(std::shared_ptr<const Landing> landing);

// What the service's until-shutdown cell holds: dropping the last of it cancels the two tasks.
struct Internals {
  std::shared_ptr<Landing> landing;
  Timestamper timestamper;
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue{}; }
};

}  // namespace zelto::system_info::implementation

namespace zelto::system_info {

class BackendSystemInfo {
 public:
  BackendSystemInfo(implementation::Internals internals, runtime::mpsc::Sender<Payload> sender,
                    runtime::broadcast::Sender<Payload> broadcast, std::shared_ptr<implementation::VacuumRuns> runs)
      : internals(std::move(internals)),
        sender(std::move(sender)),
        payload_broadcast(std::move(broadcast)),
        vacuum_runs(std::move(runs)) {}

  shutdown::UntilShutdown<implementation::Internals> internals;
  mutable std::mutex namespaces_mu;
  mutable std::set<std::string, std::less<>> namespaces;
  runtime::mpsc::Sender<Payload> sender;
  runtime::broadcast::Sender<Payload> payload_broadcast;
  std::shared_ptr<implementation::VacuumRuns> vacuum_runs;
};

}  // namespace zelto::system_info
