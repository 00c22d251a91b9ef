#pragma once
// What distributed tracing needs of spans: a span's context (trace id, span id), carriers that
// move a context through a text map between peers, and the process-wide trace export that gives
// spans their contexts. Without an installed export (the default) spans have no valid context,
// the propagator writes nothing and extracts an invalid context, so callers only relay what
// they received.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace zelto::logging::trace_export {

struct SpanContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::uint64_t span_id = 0;
  // Extracted from a carrier rather than made here.
  bool remote = false;
  // The sampled flag of the trace flags: the span is recorded and exported.
  bool sampled = false;

  bool trace_id_is_zero() const noexcept;
  // Both ids non-zero.
  bool is_valid() const noexcept { return !trace_id_is_zero() && span_id != 0; }
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

// The writing side of a text-map carrier.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual void set(std::string_view key, std::string value) = 0;
};

// The reading side of a text-map carrier.
class Extractor {
 public:
  virtual ~Extractor() = default;
  virtual std::optional<std::string_view> get(std::string_view key) const = 0;
  virtual std::vector<std::string_view> keys() const = 0;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void inject(const SpanContext& context, Injector& carrier) const = 0;
  // A remote context, or an invalid one when the carrier holds none that can be read.
  virtual SpanContext extract(const Extractor& carrier) const = 0;
};

// The exporter's side of spans.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // The context of a newly opened span: a child of `parent` when that is valid, else the root of
  // a new trace.
  virtual SpanContext start(const Span& span, const SpanContext& parent) = 0;
  virtual void add_link(const SpanContext& span, const SpanContext& target, std::vector<Field> attributes) = 0;
  virtual void end(const SpanContext& span) = 0;
};

// The W3C Trace Context propagator: the header "traceparent",
// "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>".
class TraceContextPropagator final : public TextMapPropagator {
 public:
  void inject(const SpanContext& context, Injector& carrier) const override;
  SpanContext extract(const Extractor& carrier) const override;
};

struct TraceExport {
  std::shared_ptr<const TextMapPropagator> propagator;
  std::shared_ptr<SpanExporter> spans;
};

// Installs (or, with null, removes) the process-wide trace export.
void install(std::shared_ptr<const TraceExport> exporter);
// Replace one half of the installed export and keep the other.
void set_propagator(std::shared_ptr<const TextMapPropagator> propagator);
void set_span_exporter(std::shared_ptr<SpanExporter> spans);
// The installed export, or null when trace export is off.
std::shared_ptr<const TraceExport> installed();
// The installed propagator, or one that writes nothing and extracts an invalid context.
std::shared_ptr<const TextMapPropagator> propagator();

}  // namespace zelto::logging::trace_export
