#pragma once
// The key of the fetch queue: a class byte, then a time stamp in microseconds since the Unix
// epoch, big-endian. Keys compare as bytes, so every host request (class 0) comes before every
// background fetch (class 255) and, within a class, older keys come first. Stamps handed out by
// one process strictly increase, so no two of its keys are equal.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "cbor/codec.h"

namespace zelto::peer::attachments {

// A byte string of another length than a key's.
struct PriorityKeyLengthError {
  std::size_t actual = 0;
  // "Invalid prio len, expected 9, got 8"
  std::string message() const;
  std::string debug() const { return '"' + message() + '"'; }
  friend bool operator==(const PriorityKeyLengthError&, const PriorityKeyLengthError&) = default;
};

class PriorityKey {
 public:
  static constexpr std::size_t kLen = 9;
  // A host waits for the attachment.
  static constexpr std::uint8_t kHostClass = 0;
  // Fetched because a document links it.
  static constexpr std::uint8_t kBackgroundClass = 255;

  // Class 0, stamp 0: a decoding target, never queued.
  PriorityKey() = default;

  // A fresh key of the class, stamped with the wall clock (the virtual one under test) or, when
  // the clock has not moved past the last stamp this process gave, with that stamp plus 1.
  static PriorityKey create(std::uint8_t priority_class);
  static std::expected<PriorityKey, PriorityKeyLengthError> from_bytes(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t, kLen> bytes() const noexcept { return bytes_; }
  std::uint8_t priority_class() const noexcept { return bytes_[0]; }
  std::uint64_t micros() const noexcept;

  // [FF, 0, 6, 1B, 2, 7A, 91, C, 5]
  std::string to_string() const;
  // PriorityKey([FF, 0, 6, 1B, 2, 7A, 91, C, 5])
  std::string debug() const { return "PriorityKey(" + to_string() + ")"; }

  friend bool operator==(const PriorityKey&, const PriorityKey&) = default;
  friend std::strong_ordering operator<=>(const PriorityKey& a, const PriorityKey& b) noexcept {
    return a.bytes_ <=> b.bytes_;
  }

 private:
  explicit PriorityKey(const std::array<std::uint8_t, kLen>& bytes) : bytes_(bytes) {}
  PriorityKey(std::uint8_t priority_class, std::uint64_t micros);

  std::array<std::uint8_t, kLen> bytes_{};
};

// A CBOR byte string of the 9 bytes.
void cbor_encode(cbor::Writer& w, const PriorityKey& key);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, PriorityKey& out);

}  // namespace zelto::peer::attachments
