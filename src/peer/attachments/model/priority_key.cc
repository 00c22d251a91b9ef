/*
 * Builds and reads nine-byte keys: a class byte, then a 64-bit stamp with its highest byte first.
 * `create` takes the stamp from a process-wide counter that follows the wall clock and rises with
 * each key. `from_bytes` admits only input of the exact length, and CBOR decoding goes through it.
 */
#include "peer/attachments/model/priority_key.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "time/instant.h"

namespace zelto::peer::attachments {

namespace priority_key_detail {
namespace {

std::mutex g_prev_micros_mutex;
std::uint64_t g_prev_micros = 0;

std::uint64_t next_micros() {
  const std::uint64_t now = time::wall_clock() * 1000;
  // Reading and updating the previous stamp must happen under one lock, or two threads could get
  // the same stamp.
  const std::lock_guard lock(g_prev_micros_mutex);
  // Previous 5000 and now 5000 give 5001, as does a clock that went back; now 6000 gives 6000.
  g_prev_micros = now > g_prev_micros ? now : g_prev_micros + 1;
  return g_prev_micros;
}

}  // namespace
}  // namespace priority_key_detail

std::string PriorityKeyLengthError::message() const {
  return "Invalid prio len, expected " + std::to_string(PriorityKey::kLen) + ", got " + std::to_string(actual);
}

PriorityKey::PriorityKey(std::uint8_t priority_class, std::uint64_t micros) {
  bytes_[0] = priority_class;
  // i = 0 shifts by 56 and stores the top byte, so comparing the bytes in order also compares
  // stamps as numbers.
  for (std::size_t i = 0; i < 8; ++i) bytes_[1 + i] = static_cast<std::uint8_t>(micros >> (8 * (7 - i)));
}

PriorityKey PriorityKey::create(std::uint8_t priority_class) { return PriorityKey(priority_class, priority_key_detail::next_micros()); }

std::expected<PriorityKey, PriorityKeyLengthError> PriorityKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kLen) return std::unexpected(PriorityKeyLengthError{bytes.size()});
  std::array<std::uint8_t, kLen> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return PriorityKey(b);
}

std::uint64_t PriorityKey::micros() const noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 1; i < kLen; ++i) v = (v << 8) | bytes_[i];
  return v;
}

std::string PriorityKey::to_string() const {
  std::string out = "[";
  for (std::size_t i = 0; i < kLen; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:X}", bytes_[i]);
  }
  return out + "]";
}

void cbor_encode(cbor::Writer& w, const PriorityKey& key) { w.bytes(key.bytes()); }

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, PriorityKey& out) {
  std::vector<std::uint8_t> bytes;
  if (auto d = cbor::decode(r, head, bytes); !d) return d;
  auto key = PriorityKey::from_bytes(bytes);
  if (!key) return std::unexpected(cbor::custom(key.error().message()));
  out = *key;
  return {};
}

}  // namespace zelto::peer::attachments
