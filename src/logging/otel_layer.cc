/*
 * Turns spans and their events into OTLP spans and sends them in batches from a background thread.
 * The layer keeps an entry for each open span in two maps under its own mutex; closing or ending a
 * span removes the entry, stamps its end time and hands it to the processor if it was sampled. The
 * processor queues finished spans under a second mutex, which its thread releases while it encodes
 * and sends. Flush callers wait on numbered tickets that the thread answers. A leaked registry
 * lets one exit handler stop the threads of processors that still exist.
 */
#include "logging/otel_layer.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <set>

namespace zelto::logging::trace_export {

namespace {

constexpr std::string_view kTarget = "tracing_config::otel";

std::uint64_t unix_nanos_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// One engine per thread, so drawing ids needs no lock. Two draws from the random device are joined
// into one 64-bit seed.
std::mt19937_64& random_engine() {
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }()};
  return engine;
}

// Draws again on zero, because OTLP treats an all-zero id as invalid.
std::uint64_t new_span_id() {
  std::uint64_t id = 0;
  while (id == 0) id = random_engine()();
  return id;
}

otlp_wire::TraceId new_trace_id() {
  otlp_wire::TraceId id{};
  while (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; })) {
    for (std::size_t i = 0; i < id.size(); i += 8) {
      std::uint64_t r = random_engine()();
      // Each draw fills eight bytes, lowest byte first: the first draw gives id[0] to id[7], the
      // second id[8] to id[15].
      for (std::size_t j = 0; j < 8; ++j) id[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
  }
  return id;
}

// Keeps keys unique: a repeated key takes the new value but stays in its first position. Fields
// a=1, b=2, a=3 end up as a=3, b=2. The search is linear.
void set_attribute(std::vector<otlp_wire::KeyValue>& attributes, std::string key, otlp_wire::AnyValue value) {
  for (auto& a : attributes) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  attributes.push_back({std::move(key), std::move(value)});
}

std::vector<otlp_wire::KeyValue> attributes_of(std::span<const Field> fields) {
  std::vector<otlp_wire::KeyValue> out;
  out.reserve(fields.size());
  for (const auto& f : fields) set_attribute(out, f.name, attribute_value(f.value));
  return out;
}

// Processors still running, so that the process's exit stops their threads before the statics
// they use go away.
struct Running {
  std::mutex mutex;
  std::set<BatchSpanProcessor*> processors;
  bool hooked = false;
};
Running& running() {
  // Allocated and never freed, so the registry and its mutex stay usable in the exit handler and
  // in processors destroyed late in the exit.
  static auto* r = new Running;
  return *r;
}

}  // namespace

otlp_wire::AnyValue attribute_value(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> otlp_wire::AnyValue {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, Display>) {
          return v.text;
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          // Past the signed range the number goes as text rather than wrapping.
          if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::to_string(v);
          // 9223372036854775807 is the largest value to reach this cast; one more is returned as a
          // decimal string.
          return static_cast<std::int64_t>(v);
        } else {
          return v;
        }
      },
      value);
}

bool sampled_by_ratio(const otlp_wire::TraceId& trace_id, double ratio) noexcept {
  if (!(ratio > 0)) return false;  // NaN included
  if (ratio >= 1) return true;
  // The trace id's last 8 bytes, most significant first, against the ratio's share of 2^63.
  std::uint64_t low = 0;
  for (std::size_t i = 8; i < 16; ++i) low = (low << 8) | trace_id[i];
  // The ratio is strictly between 0 and 1 here, so the product stays below 2^63 and fits the
  // integer. For ratio 0.5 the bound is 2^62, and since low loses its lowest bit below, the trace
  // is sampled exactly when trace_id[8] is under 0x80.
  const auto bound = static_cast<std::uint64_t>(ratio * 9223372036854775808.0);
  return (low >> 1) < bound;
}

// ------------------------------------------------------------------------------ batch processor

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanTransport> transport,
                                       std::vector<otlp_wire::KeyValue> resource, std::string scope_name,
                                       BatchSettings settings)
    : transport_(std::move(transport)),
      resource_(std::move(resource)),
      scope_name_(std::move(scope_name)),
      settings_(settings) {
  // Started in the constructor's body, when every member that run() reads has been initialised.
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "zelto-otel-span");
    run();
  });
  auto& r = running();
  std::lock_guard lock(r.mutex);
  r.processors.insert(this);
  // The handler is registered once per process and walks the whole set, however many processors
  // are created.
  if (!r.hooked) {
    r.hooked = true;
    // At exit nothing more is sent: a collector that does not answer must not hold the exit.
    std::atexit([] {
      auto& all = running();
      std::lock_guard all_lock(all.mutex);
      for (BatchSpanProcessor* p : all.processors) {
        {
          // The registry's mutex is held while a processor's own is taken. Code that needs both
          // must keep this order; the destructor avoids the question by releasing the first before
          // taking the second.
          std::lock_guard own(p->mutex_);
          p->queue_.clear();
          p->stop_ = true;
        }
        p->wake_.notify_all();
        if (!p->thread_.joinable()) continue;
        // An exit from the batch thread itself (a panic while sending) cannot wait for it.
        if (p->thread_.get_id() == std::this_thread::get_id()) {
          p->thread_.detach();
        } else {
          p->thread_.join();
        }
      }
      all.processors.clear();
    });
  }
}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    auto& r = running();
    std::lock_guard lock(r.mutex);
    // Leaves the registry before anything else, so the exit handler cannot reach a processor that
    // is being destroyed. If the handler is already running, this waits for it to finish.
    r.processors.erase(this);
  }
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // The exit handler may already have joined or detached the thread; it is then not joinable and
  // there is nothing to wait for.
  if (thread_.joinable()) thread_.join();
}

// Spans that arrive after the stop are discarded without being counted as dropped. Below a full
// batch the thread is not woken, and the span waits for the delay, a flush or the stop. With
// max_batch at 512, the 512th queued span is the first to wake it.
void BatchSpanProcessor::on_end(otlp_wire::SpanData span) {
  bool full_batch = false;
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    if (queue_.size() >= settings_.max_queue) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(span));
    full_batch = queue_.size() >= settings_.max_batch;
  }
  if (full_batch) wake_.notify_one();
}

std::expected<void, std::string> BatchSpanProcessor::force_flush() {
  std::unique_lock lock(mutex_);
  if (stop_) return std::unexpected(std::string("the span processor is shut down"));
  // Tickets let several callers share one pass. If two callers hold tickets 1 and 2 when the
  // thread starts a pass, it sets flush_done_ to 2 and both return with that pass's result.
  const std::uint64_t ticket = ++flush_requested_;
  wake_.notify_one();
  flushed_.wait(lock, [&] { return flush_done_ >= ticket || stop_; });
  // The wait also ends on stop_, so only a ticket that was really served may return flush_result_.
  if (flush_done_ < ticket) return std::unexpected(std::string("the span processor is shut down"));
  return flush_result_;
}

std::uint64_t BatchSpanProcessor::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void BatchSpanProcessor::report_drops(std::unique_lock<std::mutex>& lock) {
  if (dropped_ == dropped_reported_) return;
  const std::uint64_t newly = dropped_ - dropped_reported_;
  const std::uint64_t total = dropped_;
  // Updated before the lock is released, so drops that happen while the warning is written are
  // left for the next call. With 7 dropped and 5 reported, this call logs 2 new and 7 in total.
  dropped_reported_ = dropped_;
  lock.unlock();
  ZLOG_WARN(kTarget, "OpenTelemetry span queue was full; spans were dropped", field("dropped", newly),
            field("dropped_total", total));
  lock.lock();
}

// Entered and left with the lock held, but released around encoding and sending so that on_end can
// go on queueing. It loops until the queue is empty, so spans added during a send go out too: 1200
// queued spans with max_batch 512 leave as 512, 512 and 176. A failed batch is not put back, and
// later batches are still tried.
std::expected<void, std::string> BatchSpanProcessor::send_queued(std::unique_lock<std::mutex>& lock) {
  std::expected<void, std::string> result;
  while (!queue_.empty()) {
    std::vector<otlp_wire::SpanData> batch;
    const std::size_t n = std::min(queue_.size(), settings_.max_batch);
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    std::string request = otlp_wire::encode_export_trace_request(resource_, scope_name_, batch);
    auto sent = transport_->send(std::move(request));
    if (!sent) {
      // One line per run of failures, not one per batch.
      std::unique_lock relock(mutex_);
      const bool first = !failing_;
      failing_ = true;
      relock.unlock();
      if (first) {
        ZLOG_WARN(kTarget, "OpenTelemetry span export failed; the spans of the batch are lost",
                  field("error", sent.error()), field("spans", static_cast<std::uint64_t>(n)));
      }
      // Keeps the first error; later failures in the same pass do not replace it.
      if (result) result = std::unexpected(sent.error());
    }
    lock.lock();
    // A successful send ends the run of failures, so the next failure is logged again.
    if (sent) failing_ = false;
  }
  return result;
}

void BatchSpanProcessor::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Fixed once per pass, so early wakeups do not push back the sending of a partial batch.
    auto deadline = std::chrono::steady_clock::now() + settings_.delay;
    wake_.wait_until(lock, deadline, [&] {
      return stop_ || flush_requested_ > flush_done_ || queue_.size() >= settings_.max_batch;
    });
    // Read before sending, as the lock is released during the pass. A flush requested meanwhile
    // gets a higher ticket, which keeps the wait condition true and starts another pass at once.
    const std::uint64_t ticket = flush_requested_;
    report_drops(lock);
    auto result = send_queued(lock);
    // Reports the spans dropped while the sends were under way.
    report_drops(lock);
    if (ticket > flush_done_) {
      flush_result_ = std::move(result);
      flush_done_ = ticket;
      flushed_.notify_all();
    }
    // The lock was released during the pass, so spans may have been queued just before stop_ was
    // set; they get another pass. Once stop_ is set on_end adds nothing, so the loop ends.
    if (stop_ && queue_.empty()) break;
  }
  flushed_.notify_all();
}

// ------------------------------------------------------------------------------------- layer

OpenTelemetryLayer::OpenTelemetryLayer(std::unique_ptr<BatchSpanProcessor> processor, double ratio)
    : processor_(std::move(processor)), ratio_(ratio) {}

// Unsampled spans get an entry too, holding only their ids, so that children can inherit the trace
// id. The returned reference is valid only while mutex_ is held and the entry stays in live_.
OpenTelemetryLayer::Live& OpenTelemetryLayer::open_locked(const SpanRecord& span, const SpanContext& parent) {
  Live live;
  if (parent.is_valid()) {
    live.data.trace_id = parent.trace_id;
    live.data.parent_span_id = parent.span_id;
  } else {
    live.data.trace_id = new_trace_id();
  }
  live.data.span_id = new_span_id();
  // Must follow the choice of trace id, on which the answer depends. The parent's own sampled flag
  // is not consulted.
  live.sampled = sampled_by_ratio(live.data.trace_id, ratio_);
  if (live.sampled) {
    live.data.name = span.name();
    live.data.start_unix_nano = unix_nanos_now();
    live.data.attributes = attributes_of(span.fields());
    // Applied after the initial fields so that a recorded value replaces the initial one of the
    // same name.
    for (const auto& f : span.recorded_fields()) set_attribute(live.data.attributes, f.name, attribute_value(f.value));
  }
  // Both maps change together under mutex_: whoever removes or replaces an entry in live_ also
  // erases its old span id here.
  by_span_id_[live.data.span_id] = span.id();
  auto [it, inserted] = live_.insert_or_assign(span.id(), std::move(live));
  return it->second;
}

SpanContext OpenTelemetryLayer::context_of(const Live& live) const {
  SpanContext context;
  context.trace_id = live.data.trace_id;
  context.span_id = live.data.span_id;
  context.sampled = live.sampled;
  return context;
}

// Called after the entry has left the maps and mutex_ is released, so the layer's lock is not held
// while the processor's is taken.
void OpenTelemetryLayer::finish(Live live) {
  if (!live.sampled) return;
  live.data.end_unix_nano = unix_nanos_now();
  processor_->on_end(std::move(live.data));
}

void OpenTelemetryLayer::on_span_new(const SpanRecord& span) {
  std::lock_guard lock(mutex_);
  SpanContext parent;
  if (span.parent()) {
    // A parent that is no longer live leaves the context at its default.
    if (auto it = live_.find(span.parent()->id()); it != live_.end()) parent = context_of(it->second);
  }
  open_locked(span, parent);
}

void OpenTelemetryLayer::on_span_record(const SpanRecord& span, const Field& recorded) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(span.id());
  if (it == live_.end() || !it->second.sampled) return;
  set_attribute(it->second.data.attributes, recorded.name, attribute_value(recorded.value));
}

void OpenTelemetryLayer::on_event(const Event& event) {
  if (event.span == nullptr) return;
  otlp_wire::SpanEventData data;
  std::lock_guard lock(mutex_);
  auto it = live_.find(event.span->id());
  if (it == live_.end() || !it->second.sampled) return;
  data.time_unix_nano = unix_nanos_now();
  data.name = std::string(event.message);
  data.attributes.push_back({"level", std::string(level_name(event.level))});
  data.attributes.push_back({"target", std::string(event.target)});
  // An event field named "level" or "target" replaces the value pushed above instead of adding a
  // second key.
  for (const auto& f : event.fields) set_attribute(data.attributes, f.name, attribute_value(f.value));
  it->second.data.events.push_back(std::move(data));
}

void OpenTelemetryLayer::on_follows_from(const SpanRecord& span, const SpanRecord& cause) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(span.id());
  auto cause_it = live_.find(cause.id());
  // The cause must still be live, as its ids come from its entry, but it need not be sampled.
  if (it == live_.end() || cause_it == live_.end() || !it->second.sampled) return;
  it->second.data.links.push_back({cause_it->second.data.trace_id, cause_it->second.data.span_id, {}});
}

void OpenTelemetryLayer::on_span_close(const SpanRecord& span) {
  std::optional<Live> closed;
  {
    std::lock_guard lock(mutex_);
    auto it = live_.find(span.id());
    // A span already finished through end() has no entry left, so its later close does not export
    // it twice.
    if (it == live_.end()) return;
    by_span_id_.erase(it->second.data.span_id);
    closed = std::move(it->second);
    live_.erase(it);
  }
  finish(std::move(*closed));
}

SpanContext OpenTelemetryLayer::start(const Span& span, const SpanContext& parent) {
  if (!span.record()) return {};
  std::lock_guard lock(mutex_);
  auto it = live_.find(span.id());
  if (it == live_.end()) return context_of(open_locked(*span.record(), parent));
  // Without a valid parent, a span that is already open keeps its ids and its entry.
  if (!parent.is_valid()) return context_of(it->second);
  // The span joins the remote trace; a sampling answer of the old trace no longer holds.
  by_span_id_.erase(it->second.data.span_id);
  // Replaces the entry under a new span id, so a context obtained earlier no longer finds this
  // span in add_link or end.
  return context_of(open_locked(*span.record(), parent));
}

// Only the span that receives the link has to be live here; the target is known by its ids alone
// and may belong to another process.
void OpenTelemetryLayer::add_link(const SpanContext& span, const SpanContext& target, std::vector<Field> attributes) {
  if (!target.is_valid()) return;
  std::lock_guard lock(mutex_);
  auto id = by_span_id_.find(span.span_id);
  if (id == by_span_id_.end()) return;
  auto it = live_.find(id->second);
  if (it == live_.end() || !it->second.sampled) return;
  it->second.data.links.push_back({target.trace_id, target.span_id, attributes_of(attributes)});
}

void OpenTelemetryLayer::end(const SpanContext& span) {
  std::optional<Live> ended;
  {
    std::lock_guard lock(mutex_);
    auto id = by_span_id_.find(span.span_id);
    if (id == by_span_id_.end()) return;
    // Looked up before the erase below, which invalidates id.
    auto it = live_.find(id->second);
    by_span_id_.erase(id);
    if (it == live_.end()) return;
    ended = std::move(it->second);
    live_.erase(it);
  }
  finish(std::move(*ended));
}

// Counts unsampled spans as well, since they also have entries.
std::size_t OpenTelemetryLayer::live_spans() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

}  // namespace zelto::logging::trace_export
