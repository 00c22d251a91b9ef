/*
 * Routes metric calls to a recorder: a per-thread pointer wins over one process-wide pointer. With
 * both null, the describe calls do nothing and the handle calls return empty handles. The helpers
 * look the recorder up afresh on each call. Both pointers are raw, so a thread's recorder must
 * outlive the guard that set it.
 */
#include "metrics/facade.h"

#include <atomic>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace zelto::metrics::facade {
namespace {
std::atomic<Recorder*> g_global{nullptr};
thread_local Recorder* t_local = nullptr;
}  // namespace

std::size_t KeyHasher::operator()(const Key& k) const noexcept {
  static constexpr unsigned char kSep = 0xFF;
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  auto feed = [&](std::string_view s) {
    XXH3_64bits_update(&state, s.data(), s.size());
    // The separator after each string keeps ("ab", "c") and ("a", "bc") from feeding the same
    // bytes.
    XXH3_64bits_update(&state, &kSep, 1);
  };
  feed(k.name);
  for (const Label& l : k.labels) {
    feed(l.key);
    feed(l.value);
  }
  return static_cast<std::size_t>(XXH3_64bits_digest(&state));
}

std::expected<void, SetRecorderError> set_global_recorder(std::unique_ptr<Recorder> recorder) {
  Recorder* expected = nullptr;
  // Ownership passes only if the slot was still null; otherwise the unique_ptr destroys the
  // refused recorder on return. The release half publishes the constructed recorder to acquiring
  // readers.
  if (!g_global.compare_exchange_strong(expected, recorder.get(), std::memory_order_acq_rel))
    return std::unexpected(SetRecorderError{});
  // Installed for the life of the process.
  (void)recorder.release();
  return {};
}

Recorder* global_recorder() noexcept { return g_global.load(std::memory_order_acquire); }

LocalRecorderGuard::LocalRecorderGuard(Recorder& recorder) noexcept : previous_(t_local) { t_local = &recorder; }
// Restores what this guard replaced, so nested guards must end in reverse order, on the thread
// that made them.
LocalRecorderGuard::~LocalRecorderGuard() { t_local = previous_; }

Recorder* current_recorder() noexcept { return t_local ? t_local : global_recorder(); }

void describe_counter(std::string_view name, std::optional<Unit> unit, std::string_view description) {
  if (Recorder* r = current_recorder()) r->describe_counter(name, unit, description);
}
void describe_gauge(std::string_view name, std::optional<Unit> unit, std::string_view description) {
  if (Recorder* r = current_recorder()) r->describe_gauge(name, unit, description);
}
void describe_histogram(std::string_view name, std::optional<Unit> unit, std::string_view description) {
  if (Recorder* r = current_recorder()) r->describe_histogram(name, unit, description);
}
Counter counter(const Key& key, const Metadata& metadata) {
  Recorder* r = current_recorder();
  // The handle stays bound to this outcome: an empty one obtained before installation keeps
  // discarding afterwards.
  return r ? r->register_counter(key, metadata) : Counter();
}
Gauge gauge(const Key& key, const Metadata& metadata) {
  Recorder* r = current_recorder();
  return r ? r->register_gauge(key, metadata) : Gauge();
}
Histogram histogram(const Key& key, const Metadata& metadata) {
  Recorder* r = current_recorder();
  return r ? r->register_histogram(key, metadata) : Histogram();
}

}  // namespace zelto::metrics::facade
