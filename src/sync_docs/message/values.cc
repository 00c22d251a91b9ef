/*
 * Implements the checked arithmetic, wire codes and text forms of the small message values. The
 * redundancy conversion loses precision: to_code rounds a ratio to a step of 1/47, and from_code
 * returns that step, not the original.
 */
#include "sync_docs/message/values.h"

#include <cmath>

namespace zelto::sync_docs::message {

std::expected<SessionSyncMarker, error::ResetRequired> SessionSyncMarker::try_next() const {
  // Adding one to the largest value would wrap to 0 and break the rising order.
  if (value_ == UINT64_MAX) return std::unexpected(error::ResetRequired::monotonic_overflow("session sync marker"));
  return SessionSyncMarker(value_ + 1);
}

std::optional<std::int8_t> LossyRatio::to_code() const {
  // Compared as a double first: the rounding below is only defined for values that fit.
  const double scaled = static_cast<double>(value_) * 47.0;
  // Comparisons with NaN are false, so the negated form catches it as well.
  if (!(scaled > -200.0 && scaled < 200.0)) return std::nullopt;  // NaN too
  const long n = std::lround(scaled);
  // From -104 up, n - 24 is at least -128, so the cast cannot wrap. Ratios 0 and 1 give codes -24
  // and 23.
  if (n < -104 || n > 127) return std::nullopt;
  return static_cast<std::int8_t>(n - 24);
}

std::optional<LossyRatio> LossyRatio::from_code(std::int64_t code) {
  if (code < -24 || code > 23) return std::nullopt;
  // Code 0 gives 24 / 47, about 0.511, which is what a sent 0.5 turns into.
  return LossyRatio(static_cast<float>(code + 24) / 47.0f);
}

std::string LossyRatio::debug() const {
  std::string v = fmt::format("{}", value_);
  // Marks whole numbers as fractional, 1 becoming "1.0"; the "n" in the set leaves nan and inf
  // alone.
  if (v.find_first_of(".eEn") == std::string::npos) v += ".0";
  return "LossyRatio(" + v + ")";
}

std::string InvalidPayload::to_string() const {
  return fmt::format("Invalid {} payload: {}", payload_type, problem);
}

void cbor_encode(cbor::Writer& w, const UpdateFileIndex& v) { w.u64(v.value()); }
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, UpdateFileIndex& out) {
  std::uint64_t v = 0;
  // Decoded into a local first, so out is unchanged on failure.
  if (auto d = cbor::decode(r, head, v); !d) return d;
  out = UpdateFileIndex(v);
  return {};
}
void cbor_encode(cbor::Writer& w, const SessionSyncMarker& v) { w.u64(v.value()); }
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, SessionSyncMarker& out) {
  std::uint64_t v = 0;
  if (auto d = cbor::decode(r, head, v); !d) return d;
  out = SessionSyncMarker(v);
  return {};
}

std::ostream& operator<<(std::ostream& os, UpdateFileIndex v) { return os << v.value(); }
std::ostream& operator<<(std::ostream& os, SessionSyncMarker v) { return os << v.value(); }
std::ostream& operator<<(std::ostream& os, const InvalidPayload& e) { return os << e.to_string(); }

}  // namespace zelto::sync_docs::message
