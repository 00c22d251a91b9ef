/*
 * Keeps the process-wide trace export in one atomic pointer to an immutable object, and converts
 * span contexts to and from the "traceparent" header. Readers load a snapshot without taking the
 * mutex; writers take it and store a whole new object.
 */
#include "logging/trace_export.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <span>

namespace zelto::logging::trace_export {

namespace {

class NoopPropagator final : public TextMapPropagator {
 public:
  void inject(const SpanContext&, Injector&) const override {}
  SpanContext extract(const Extractor&) const override { return {}; }
};

// A function-local static is built on first use, so it also works during static initialisation. It
// holds null until something is installed.
std::atomic<std::shared_ptr<const TraceExport>>& slot() {
  static std::atomic<std::shared_ptr<const TraceExport>> s;
  return s;
}

// Serialises the changes that keep half of the installed export.
std::mutex& change_mutex() {
  static std::mutex m;
  return m;
}

// Copies, edits and stores, so a reader's older snapshot never changes. The lock covers load to
// store; otherwise two setters could copy the same export and the later store would undo the
// other's half. `fn` must not call install or a setter, as the mutex is not recursive.
template <class Change>
void change(Change&& fn) {
  std::lock_guard lock(change_mutex());
  auto current = slot().load();
  TraceExport next = current ? *current : TraceExport{};
  fn(next);
  slot().store(std::make_shared<const TraceExport>(std::move(next)));
}

constexpr std::string_view kTraceParent = "traceparent";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not valid here
}

// `out` from exactly 2 * out.size() lower-case hex digits.
bool parse_hex(std::string_view text, std::span<std::uint8_t> out) {
  // The exact length keeps the indexing below in range. The digits "4b" give 4 * 16 + 11 = 75. A
  // bad digit may leave `out` partly written, so callers discard it on false.
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

bool SpanContext::trace_id_is_zero() const noexcept {
  return std::ranges::all_of(trace_id, [](std::uint8_t b) { return b == 0; });
}

void install(std::shared_ptr<const TraceExport> exporter) {
  std::lock_guard lock(change_mutex());
  slot().store(std::move(exporter));
}

void set_propagator(std::shared_ptr<const TextMapPropagator> propagator) {
  change([&](TraceExport& next) { next.propagator = std::move(propagator); });
}

void set_span_exporter(std::shared_ptr<SpanExporter> spans) {
  change([&](TraceExport& next) { next.spans = std::move(spans); });
}

void TraceContextPropagator::inject(const SpanContext& context, Injector& carrier) const {
  if (!context.is_valid()) return;
  std::string trace_id;
  for (std::uint8_t b : context.trace_id) trace_id += fmt::format("{:02x}", b);
  // Padding keeps every part at a fixed width, 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, which
  // extract relies on.
  carrier.set(kTraceParent, fmt::format("00-{}-{:016x}-{:02x}", trace_id, context.span_id, context.sampled ? 1 : 0));
}

SpanContext TraceContextPropagator::extract(const Extractor& carrier) const {
  auto header = carrier.get(kTraceParent);
  if (!header) return {};
  std::string_view text = *header;
  // version "-" trace id "-" parent id "-" flags; a later version may add fields after a "-".
  if (text.size() < 55 || text[2] != '-' || text[35] != '-' || text[52] != '-') return {};
  std::uint8_t version = 0, flags = 0;
  if (!parse_hex(text.substr(0, 2), std::span(&version, 1)) || version == 0xff) return {};
  if (version == 0 && text.size() != 55) return {};
  if (version != 0 && text.size() > 55 && text[55] != '-') return {};
  SpanContext context;
  std::array<std::uint8_t, 8> span_id{};
  if (!parse_hex(text.substr(3, 32), context.trace_id) || !parse_hex(text.substr(36, 16), span_id) ||
      !parse_hex(text.substr(53, 2), std::span(&flags, 1))) {
    return {};
  }
  // The first byte ends up highest, matching the {:016x} that inject writes.
  for (std::uint8_t b : span_id) context.span_id = (context.span_id << 8) | b;
  if (!context.is_valid()) return {};
  context.remote = true;
  // Only the lowest bit counts: flags 09 mean sampled, 00 do not.
  context.sampled = (flags & 1) != 0;
  return context;
}

std::shared_ptr<const TraceExport> installed() { return slot().load(); }

std::shared_ptr<const TextMapPropagator> propagator() {
  static const auto noop = std::make_shared<const NoopPropagator>();
  // One load serves both the check and the use, so a concurrent install cannot swap the export in
  // between.
  auto current = installed();
  if (current && current->propagator) return current->propagator;
  return noop;
}

}  // namespace zelto::logging::trace_export
