// Span export over OTLP: the layer that turns the facility's spans into OTLP spans, the sampler
// that chooses which traces are recorded, and the batch processor that sends finished spans to
// the collector from a thread of its own.
//
// A span becomes an OTLP span with its fields (and the values recorded later) as attributes; an
// event inside it becomes a span event named by its message, with "level", "target" and its
// fields as attributes; a follows-from becomes a link. A span is exported when it closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "logging/dispatch.h"
#include "logging/trace_export.h"
#include "otlp_wire/trace.h"

namespace zelto::logging::trace_export {

// Delivers one encoded `ExportTraceServiceRequest`.
class SpanTransport {
 public:
  virtual ~SpanTransport() = default;
  virtual std::expected<void, std::string> send(std::string request) = 0;
};

// Whether the trace is sampled at `ratio`: by the trace id alone, so every span of a trace (on any
// peer sampling at the same ratio) gets the same answer. 1 or more samples all, 0 or less none.
bool sampled_by_ratio(const otlp_wire::TraceId& trace_id, double ratio) noexcept;

struct BatchSettings {
  // Finished spans waiting for export; a span that finds the queue full is dropped.
  std::size_t max_queue = 2048;
  std::size_t max_batch = 512;
  std::chrono::milliseconds delay{5000};
};

// Finished spans go into a bounded queue; the thread "zelto-otel-span" sends them in batches when
// a batch is full or `delay` has passed. Ending a span never waits for the collector.
class BatchSpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanTransport> transport, std::vector<otlp_wire::KeyValue> resource,
                     std::string scope_name, BatchSettings settings = {});
  // Sends what is queued, then stops the thread.
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  void on_end(otlp_wire::SpanData span);
  // Sends every span queued before the call; the first failure of those sends, if any.
  std::expected<void, std::string> force_flush();
  // Spans dropped because the queue was full, since the processor started.
  std::uint64_t dropped() const;

 private:
  void run();
  // Sends the queue's spans in batches; called on the thread without the lock.
  std::expected<void, std::string> send_queued(std::unique_lock<std::mutex>& lock);
  void report_drops(std::unique_lock<std::mutex>& lock);

  const std::unique_ptr<SpanTransport> transport_;
  const std::vector<otlp_wire::KeyValue> resource_;
  const std::string scope_name_;
  const BatchSettings settings_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::deque<otlp_wire::SpanData> queue_;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_reported_ = 0;
  std::uint64_t flush_requested_ = 0;
  std::uint64_t flush_done_ = 0;
  std::expected<void, std::string> flush_result_;
  bool failing_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// The layer of the subscriber's configuration branch that exports spans. It is also the
// process's span exporter once the subscriber is installed, so code that carries a trace between
// peers can give a span a remote parent.
class OpenTelemetryLayer final : public Sink, public SpanExporter {
 public:
  OpenTelemetryLayer(std::unique_ptr<BatchSpanProcessor> processor, double ratio);

  void on_event(const Event& event) override;
  void on_span_new(const SpanRecord& span) override;
  void on_span_close(const SpanRecord& span) override;
  void on_follows_from(const SpanRecord& span, const SpanRecord& cause) override;
  void on_span_record(const SpanRecord& span, const Field& recorded) override;

  SpanContext start(const Span& span, const SpanContext& parent) override;
  void add_link(const SpanContext& span, const SpanContext& target, std::vector<Field> attributes) override;
  void end(const SpanContext& span) override;

  BatchSpanProcessor& processor() noexcept { return *processor_; }
  // Spans opened and not closed yet.
  std::size_t live_spans() const;

 private:
  struct Live {
    otlp_wire::SpanData data;
    bool sampled = false;
  };
  // Called with mutex_ held.
  Live& open_locked(const SpanRecord& span, const SpanContext& parent);
  SpanContext context_of(const Live& live) const;
  void finish(Live live);

  const std::unique_ptr<BatchSpanProcessor> processor_;
  const double ratio_;
  mutable std::mutex mutex_;
  // By the facility's span id.
  std::unordered_map<std::uint64_t, Live> live_;
  // The facility's span id of each live OTLP span id.
  std::unordered_map<std::uint64_t, std::uint64_t> by_span_id_;
};

// The attribute value of a field: numbers and booleans as such, text as text.
otlp_wire::AnyValue attribute_value(const FieldValue& value);

}  // namespace zelto::logging::trace_export
