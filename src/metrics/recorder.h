#pragma once
// The recorder: the list of registered exporters that every handle update is
// dispatched to. Readers (updates) take one of 8 thread-sharded read locks
// just long enough to copy a reference to the immutable exporter list;
// registration and unregistration lock all 8 shards and publish a new list.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "metrics/exporter.h"
#include "metrics/rw_lock.h"

namespace zelto::metrics {

struct ExporterRegistration {
  std::size_t index;
  std::uint64_t generation;
  friend bool operator==(const ExporterRegistration&, const ExporterRegistration&) = default;
};

struct RegistrationError {
  static constexpr std::string_view message() noexcept { return "metrics exporter registration IDs exhausted"; }
};

using ExporterList = std::vector<std::shared_ptr<MetricsExporter>>;

namespace detail {
struct BridgeTables;
// Shared by all recorders; the next generation handed out (starts at 1).
std::atomic<std::uint64_t>& next_exporter_generation() noexcept;
}  // namespace detail

class MetricsRecorderState {
 public:
  static constexpr std::size_t kShards = 8;

  MetricsRecorderState();
  ~MetricsRecorderState();
  MetricsRecorderState(const MetricsRecorderState&) = delete;
  MetricsRecorderState& operator=(const MetricsRecorderState&) = delete;

  std::expected<ExporterRegistration, RegistrationError> register_exporter(std::shared_ptr<MetricsExporter> exporter);
  void unregister_exporter(std::size_t index, std::uint64_t generation);

  // The current list, through this thread's shard.
  std::shared_ptr<const ExporterList> exporter_snapshot() const;

  // Calls `op(exporter)` for each exporter of one snapshot, with no lock held. While none is
  // registered, which is the common case, it takes no snapshot: that is a lock and two counts of
  // a shared pointer on every update.
  template <class Op>
  void dispatch(Op&& op) const {
    if (exporters_.load(std::memory_order_acquire) == 0) return;
    std::shared_ptr<const ExporterList> snap = exporter_snapshot();
    for (const auto& e : *snap) op(*e);
  }

  detail::BridgeTables& bridge() noexcept { return *bridge_; }

 private:
  struct Slot {
    std::shared_ptr<MetricsExporter> exporter;  // empty: free
    std::uint64_t generation = 0;
    std::optional<std::size_t> next_free;
  };
  struct alignas(64) Shard {
    mutable detail::RwLock mutex;
    // Aliases the published list through a control block of this shard's
    // own, so readers on different shards never touch one counter.
    std::shared_ptr<const ExporterList> snapshot;
  };

  void refresh_snapshot();  // all shards locked

  std::array<Shard, kShards> shards_;
  // The size of the published list, set with it (every shard locked): a reader that finds none
  // registered acts as if it had read the empty list.
  std::atomic<std::size_t> exporters_{0};
  std::mutex writer_mutex_;
  std::vector<Slot> slots_;
  std::optional<std::size_t> free_head_;
  std::unique_ptr<detail::BridgeTables> bridge_;
};

// A cheap, copyable reference to one recorder state.
class MetricsRecorder {
 public:
  static MetricsRecorder create();

  std::expected<ExporterRegistration, RegistrationError> register_exporter(
      std::shared_ptr<MetricsExporter> exporter) const {
    return state_->register_exporter(std::move(exporter));
  }
  void unregister_exporter(std::size_t index, std::uint64_t generation) const {
    state_->unregister_exporter(index, generation);
  }
  void unregister_exporter(const ExporterRegistration& r) const { unregister_exporter(r.index, r.generation); }

  MetricsRecorderState& state() const noexcept { return *state_; }
  const std::shared_ptr<MetricsRecorderState>& shared_state() const noexcept { return state_; }

 private:
  explicit MetricsRecorder(std::shared_ptr<MetricsRecorderState> s) : state_(std::move(s)) {}
  std::shared_ptr<MetricsRecorderState> state_;
};

// The process-wide recorder, created on first use and never destroyed.
const MetricsRecorder& global_metrics_recorder();

}  // namespace zelto::metrics
