// The payloads of the three field-sync messages on a link's control stream. The frame around
// them (type byte, length) belongs to the frame codec; these functions see only the payload.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link2/handshake/fields.h"

namespace zelto::link2::handshake {

inline constexpr std::uint8_t kHelloType = 0x08;
inline constexpr std::uint8_t kIhuType = 0x09;
inline constexpr std::uint8_t kFieldUpdateType = 0x81;

// A payload that does not decode, kept whole for the error message.
struct MalformedPayload {
  std::uint8_t ty = 0;
  std::vector<std::uint8_t> payload;
  friend bool operator==(const MalformedPayload&, const MalformedPayload&) = default;
};

struct HelloEntry {
  FieldSequence sequence;
  std::optional<FieldHash> own_hash;    // the sender's own values
  std::optional<FieldHash> known_hash;  // the receiver's values as the sender holds them
  friend bool operator==(const HelloEntry&, const HelloEntry&) = default;
};

struct Hello {
  std::vector<HelloEntry> entries;

  static std::expected<Hello, MalformedPayload> decode(std::span<const std::uint8_t> payload);
  // Kinds above 31 cannot be written; the sender never builds them.
  void encode(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Ihu {
  std::vector<std::uint8_t> unknown_fields;    // at most 255
  std::vector<std::uint8_t> requested_fields;  // at most 255
  std::vector<std::uint8_t> updated_fields;

  static std::expected<Ihu, MalformedPayload> decode(std::span<const std::uint8_t> payload);
  // Lists longer than 255 kinds cannot be counted in one byte: nothing is written and false is
  // returned.
  bool encode(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const Ihu&, const Ihu&) = default;
};

struct FieldUpdate {
  std::uint8_t field_key = 0;  // 0 to 31
  std::optional<std::vector<std::uint8_t>> signature;
  std::vector<std::uint8_t> value;

  static std::expected<FieldUpdate, MalformedPayload> decode(std::span<const std::uint8_t> payload);
  void encode(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const FieldUpdate&, const FieldUpdate&) = default;
};

}  // namespace zelto::link2::handshake
