#include "logging/trace_export.h"

#include <algorithm>
#include <atomic>

namespace zelto::logging::trace_export {

namespace {

class NoopPropagator final : public TextMapPropagator {
 public:
  void inject(const SpanContext&, Injector&) const override {}
  SpanContext extract(const Extractor&) const override { return {}; }
};

std::atomic<std::shared_ptr<const TraceExport>>& slot() {
  static std::atomic<std::shared_ptr<const TraceExport>> s;
  return s;
}

}  // namespace

bool SpanContext::trace_id_is_zero() const noexcept {
  return std::ranges::all_of(trace_id, [](std::uint8_t b) { return b == 0; });
}

void install(std::shared_ptr<const TraceExport> exporter) { slot().store(std::move(exporter)); }

std::shared_ptr<const TraceExport> installed() { return slot().load(); }

std::shared_ptr<const TextMapPropagator> propagator() {
  static const auto noop = std::make_shared<const NoopPropagator>();
  auto current = installed();
  if (current && current->propagator) return current->propagator;
  return noop;
}

}  // namespace zelto::logging::trace_export
