#pragma once
// The identity of a writer of CRDT state. An actor id is kept as its own TLV envelope (at most 31
// bytes) inline, so it is copied, compared and hashed without allocating; equality, order and
// hash look at those bytes only, never at the decoded site and epoch.
//
// Record forms: CBOR byte string of the stored bytes; JSON string of their standard base64 text
// without padding. Readers also take a base64 text in CBOR and the legacy unsigned-integer form
// (a bare site id up to u32::max). Writers refuse the empty actor id.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <fmt/format.h>

#include "cbor/error.h"

namespace zelto::cbor {
class Reader;
class Writer;
struct Item;
}  // namespace zelto::cbor

namespace zelto::types {
struct JsonItem;
}

namespace zelto::crdt {

// What kind of writer an actor is, or what kind of value it wrote. The numbers are part of the
// byte form; 9 is not assigned.
enum class SpecialActorDescriptor : std::uint8_t {
  None = 0,
  NonCanonicalDocumentIdRemoval = 1,
  RegisterType = 2,
  CounterType = 3,
  AttachmentType = 4,
  ApiServer = 5,
  ApiServerRegisterType = 6,
  ApiServerCounterType = 7,
  ApiServerAttachmentType = 8,
  Connector = 10,
  ConnectorRegisterType = 11,
  ConnectorCounterType = 12,
  ConnectorAttachmentType = 13,
};

// The variant name ("RegisterType", ...).
std::string_view descriptor_name(SpecialActorDescriptor d) noexcept;
// The descriptor with that number; nothing for 9 and numbers above 13.
std::optional<SpecialActorDescriptor> descriptor_from_number(std::uint64_t n) noexcept;

// The decoded view of an actor id. The 32-bit form widens its site and never has a descriptor;
// descriptor number 0 decodes as no descriptor.
struct DecodedActorId {
  std::uint64_t site_id = 0;
  std::uint64_t epoch = 0;
  std::optional<SpecialActorDescriptor> descriptor;
  friend bool operator==(const DecodedActorId&, const DecodedActorId&) = default;
};

class ActorId {
 public:
  static constexpr std::size_t kMaxLen = 31;

  // The empty actor id (length 0): the type's default; never written by the serialisers.
  constexpr ActorId() noexcept = default;

  // Tag 32: site id u32 and epoch u64, both big-endian (14 bytes in all).
  static ActorId from_siteid32_epoch64(std::uint32_t site_id, std::uint64_t epoch) noexcept;
  // Tag 34: BEV64(site id), BEV64(epoch).
  static ActorId from_siteid64_epoch64(std::uint64_t site_id, std::uint64_t epoch) noexcept;
  // Tag 37: BEV64(site id), BEV64(epoch), BEV64(descriptor number; 0 for none).
  static ActorId from_siteid64_epoch64_special_descriptor(std::uint64_t site_id, std::uint64_t epoch,
                                                          std::optional<SpecialActorDescriptor> d) noexcept;
  // The actor with a descriptor added: a plain actor gets `d` in the tag-37 form; an ApiServer
  // or Connector actor combined with a typed descriptor gets the combined one; every other pair,
  // and an actor that does not decode, gives nothing (the refused pair is logged at DEBUG).
  static std::optional<ActorId> from_actor_id_special_descriptor(const ActorId& actor,
                                                                  SpecialActorDescriptor d);
  // Stored bytes taken as they are (no TLV check: a malformed id only shows when decoded);
  // nothing when longer than 31 bytes.
  static std::optional<ActorId> from_bytes(std::span<const std::uint8_t> bytes) noexcept;

  // Parses the stored envelope; nothing for the empty id, a malformed envelope (logged at
  // ERROR), an unknown form or a value that does not fit its form.
  std::optional<DecodedActorId> decode() const;
  std::optional<std::uint64_t> site_id() const;

  std::span<const std::uint8_t> as_ref() const noexcept { return {bytes_.data(), len_}; }
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }

  // "E:<epoch> S:<site>", or the bytes as "[1, 2]" when the id does not decode.
  std::string display() const;
  // As display, with " SD:<descriptor>" when the id carries a descriptor.
  std::string debug() const;

  friend bool operator==(const ActorId& a, const ActorId& b) noexcept {
    return a.len_ == b.len_ && a.bytes_ == b.bytes_;  // bytes past the length are always zero
  }
  // Lexicographic over the stored bytes as unsigned values; a proper prefix sorts first.
  friend std::strong_ordering operator<=>(const ActorId& a, const ActorId& b) noexcept;

  std::size_t hash() const noexcept;

 private:
  std::array<std::uint8_t, kMaxLen> bytes_{};
  std::uint8_t len_ = 0;
};

static_assert(sizeof(ActorId) == 32);

// ---- Record forms ---------------------------------------------------------------------------
// Every writer of this component fails only on the empty actor id; errors are the codec's
// Custom error with the fixed message below.
inline constexpr std::string_view kEmptyActorIdMessage = "Can't serialize empty ActorId";
cbor::Error empty_actor_id_error();

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const ActorId& a);
// Reads the rest of the item whose head the reader just returned (tags are skipped by the reader).
std::expected<ActorId, cbor::Error> read_actor_id(cbor::Reader& r, const cbor::Item& head);
std::expected<ActorId, cbor::Error> read_actor_id(cbor::Reader& r);

// Standard base64 text without padding.
std::expected<std::string, cbor::Error> actor_id_json_text(const ActorId& a);
// From the text form (also the key of a JSON object).
std::expected<ActorId, cbor::Error> actor_id_from_text(std::string_view text);
std::expected<void, cbor::Error> append_json(std::string& out, const ActorId& a);
std::expected<boost::json::value, cbor::Error> to_json_value(const ActorId& a);
std::expected<ActorId, cbor::Error> read_actor_id_json(const types::JsonItem& j);
std::expected<ActorId, cbor::Error> read_actor_id_json(const boost::json::value& j);

std::ostream& operator<<(std::ostream& os, const ActorId& a);  // debug text (gtest)

}  // namespace zelto::crdt

template <>
struct std::hash<zelto::crdt::ActorId> {
  std::size_t operator()(const zelto::crdt::ActorId& a) const noexcept { return a.hash(); }
};

// {} formats the Display text.
template <>
struct fmt::formatter<zelto::crdt::ActorId> : fmt::formatter<std::string_view> {
  auto format(const zelto::crdt::ActorId& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.display(), ctx);
  }
};
