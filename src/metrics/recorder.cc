/*
 * Keeps the registered exporters and carries each handle update to them. Registration changes the
 * slots under a full lock and publishes a new immutable list; an update copies a reference to that
 * list under one shard's read lock and calls the exporters after releasing it. Handles go through
 * the process-wide recorder, while other recorders have their own slots but draw generations from
 * the same counter.
 */
#include "metrics/recorder.h"

#include <limits>
#include <mutex>
#include <thread>

#include "metrics/bridge_tables.h"
#include "metrics/handles.h"

namespace zelto::metrics {
namespace detail {

std::atomic<std::uint64_t>& next_exporter_generation() noexcept {
  static constinit std::atomic<std::uint64_t> next{1};
  return next;
}

}  // namespace detail

namespace {

// Threads get shards in turn on first use and keep them for life: the first thread gets 0, the
// eighth 7, the ninth 0 again. The number is the same for every recorder.
std::size_t this_thread_shard() noexcept {
  static constinit std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % MetricsRecorderState::kShards;
  return shard;
}

// One per shard, padded so that the shards' control blocks (which sit just
// before this object in its allocation) do not share a cache line.
struct alignas(64) ShardHolder {
  std::shared_ptr<const ExporterList> list;
};

}  // namespace

// Publishes an empty list at once, so a shard's snapshot is never null and readers can dereference
// it unchecked.
MetricsRecorderState::MetricsRecorderState() : bridge_(std::make_unique<detail::BridgeTables>()) {
  refresh_snapshot();
}

// Defined here because the header only forward-declares `BridgeTables`, and `unique_ptr` needs the
// complete type to delete it.
MetricsRecorderState::~MetricsRecorderState() = default;

// Builds the list in slot order, skipping free slots. All shards point to the same list, but each
// through its own holder.
void MetricsRecorderState::refresh_snapshot() {
  auto list = std::make_shared<ExporterList>();
  for (const Slot& s : slots_)
    if (s.exporter) list->push_back(s.exporter);
  const std::size_t count = list->size();
  std::shared_ptr<const ExporterList> published = std::move(list);
  for (Shard& shard : shards_) {
    auto holder = std::make_shared<ShardHolder>(ShardHolder{published});
    // Read before `holder` is moved from. The aliasing pointer below then points to the list while
    // counting references on the holder, which in turn keeps the list alive.
    const ExporterList* raw = holder->list.get();
    shard.snapshot = std::shared_ptr<const ExporterList>(std::move(holder), raw);
  }
  exporters_.store(count, std::memory_order_release);
}

std::shared_ptr<const ExporterList> MetricsRecorderState::exporter_snapshot() const {
  const Shard& shard = shards_[this_thread_shard()];
  shard.mutex.lock_shared();
  // Copying the pointer is the only work under the lock. The copy keeps the list and its exporters
  // alive even if a writer replaces the snapshot right after.
  std::shared_ptr<const ExporterList> snap = shard.snapshot;
  shard.mutex.unlock_shared();
  return snap;
}

namespace {
// Writers: one at a time, then every shard in order.
template <class Shards>
struct AllShards {
  AllShards(std::mutex& writer, Shards& shards) : writer_lock(writer), shards_(&shards) {
    for (auto& s : *shards_) s.mutex.lock();
  }
  ~AllShards() { unlock(); }
  void unlock() {
    if (!shards_) return;
    for (auto& s : *shards_) s.mutex.unlock();
    shards_ = nullptr;
    writer_lock.unlock();
  }
  // Declared before `shards_`, and so acquired before the constructor body locks the first shard.
  std::unique_lock<std::mutex> writer_lock;
  Shards* shards_;
};
}  // namespace

std::expected<ExporterRegistration, RegistrationError> MetricsRecorderState::register_exporter(
    std::shared_ptr<MetricsExporter> exporter) {
  AllShards lock(writer_mutex_, shards_);
  auto& next = detail::next_exporter_generation();
  std::uint64_t generation = next.load(std::memory_order_relaxed);
  do {
    // Checked on every round, because a failed exchange reloads `generation`. The maximum is never
    // handed out: with the counter at max - 1, one more registration succeeds and the next is
    // refused.
    if (generation == std::numeric_limits<std::uint64_t>::max()) {
      // Unlocks first, since dropping the last reference runs the exporter's destructor, which
      // could call back into this recorder.
      lock.unlock();
      exporter.reset();
      return std::unexpected(RegistrationError{});
    }
  } while (!next.compare_exchange_weak(generation, generation + 1, std::memory_order_acq_rel,
                                       std::memory_order_relaxed));
  std::size_t index;
  if (free_head_) {
    index = *free_head_;
    // The next free index must be read before the slot is overwritten below.
    free_head_ = slots_[index].next_free;
    slots_[index] = Slot{std::move(exporter), generation, std::nullopt};
  } else {
    index = slots_.size();
    slots_.push_back(Slot{std::move(exporter), generation, std::nullopt});
  }
  refresh_snapshot();
  return ExporterRegistration{index, generation};
}

// Both index and generation must match. Slots are reused, so a stale registration may name a slot
// that now belongs to another exporter; its older generation then makes this a no-op.
void MetricsRecorderState::unregister_exporter(std::size_t index, std::uint64_t generation) {
  std::shared_ptr<MetricsExporter> removed;
  std::vector<std::shared_ptr<const ExporterList>> old_snapshots;
  {
    AllShards lock(writer_mutex_, shards_);
    if (index < slots_.size() && slots_[index].exporter && slots_[index].generation == generation) {
      removed = std::move(slots_[index].exporter);
      slots_[index] = Slot{nullptr, 0, free_head_};
      free_head_ = index;
      // Holds every shard's old list past the refresh, so that no list, and no exporter through
      // it, is destroyed while the locks are held.
      for (Shard& s : shards_) old_snapshots.push_back(s.snapshot);
      refresh_snapshot();
    }
  }
  // The exporter (and the old lists) go outside the lock; an update that
  // still holds an old list keeps its exporters alive until it returns.
  old_snapshots.clear();
  removed.reset();
}

MetricsRecorder MetricsRecorder::create() { return MetricsRecorder(std::make_shared<MetricsRecorderState>()); }

const MetricsRecorder& global_metrics_recorder() {
  // Allocated and not deleted, so handles used by static destructors at exit still find a live
  // recorder.
  static const MetricsRecorder* recorder = new MetricsRecorder(MetricsRecorder::create());
  return *recorder;
}

namespace {
MetricsRecorderState& global_state() {
  static MetricsRecorderState& state = global_metrics_recorder().state();
  return state;
}
}  // namespace

// ---- handle operations ----

void MetricsCounter::increment(std::uint64_t amount) const {
  global_state().dispatch([&](MetricsExporter& e) { e.counter_increment(*this, amount); });
}
void MetricsGauge::set(double value) const {
  global_state().dispatch([&](MetricsExporter& e) { e.gauge_set(*this, value); });
}
void MetricsGauge::increment(double amount) const {
  global_state().dispatch([&](MetricsExporter& e) { e.gauge_increment(*this, amount); });
}
void MetricsGauge::decrement(double amount) const {
  global_state().dispatch([&](MetricsExporter& e) { e.gauge_decrement(*this, amount); });
}
void MetricsHistogram::record(double sample) const {
  global_state().dispatch([&](MetricsExporter& e) { e.histogram_record(*this, sample); });
}

// The new counter gets its own collectable description and a copy of this one as its aggregate.
// Updating it does not update the aggregate.
MetricsCounter MetricsCounter::with_labels(std::vector<Label> labels) const {
  return MetricsCounter(ArcPtr<MetricInfo>::make_shared(labelled_info(info(), std::move(labels))),
                        ArcPtr<MetricsCounter>::make_shared(*this));
}
MetricsGauge MetricsGauge::with_labels(std::vector<Label> labels) const {
  return MetricsGauge(ArcPtr<MetricInfo>::make_shared(labelled_info(info(), std::move(labels))),
                      ArcPtr<MetricsGauge>::make_shared(*this));
}
MetricsHistogram MetricsHistogram::with_labels(std::vector<Label> labels) const {
  return MetricsHistogram(ArcPtr<MetricInfo>::make_shared(labelled_info(info(), std::move(labels))), config_,
                          ArcPtr<MetricsHistogram>::make_shared(*this));
}

}  // namespace zelto::metrics
