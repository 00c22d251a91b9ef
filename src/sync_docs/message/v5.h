// The version-5 wire form of the session messages: one CBOR map whose key "m" holds the message
// tag and whose other one-character keys are the payload's fields. The replication envelope
// carries it under its own key; this header only reads, writes and converts the map.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cbor/codec.h"
#include "sync_docs/message/doc_message.h"
#include "sync_docs/message/values.h"

namespace zelto::sync_docs::message {

// A directive this version does not know: a newer peer's addition, dropped when read.
struct V5UnsupportedDirective {
  friend bool operator==(const V5UnsupportedDirective&, const V5UnsupportedDirective&) = default;
};

// "s", {"S": marker}, {"e": marker}; any other text reads as unsupported, written "Unsupported".
using V5ProgressDirective = std::variant<SendSessionBasis, ExpectSessionSync, V5UnsupportedDirective>;

// "e"; any other text reads as unsupported, written "Unsupported".
enum class V5NackType : std::uint8_t { Everything, Unsupported };

struct V5AckPayload {
  std::optional<UpdateFileIndex> index;  // "i", null when none; always written
  std::uint64_t offset = 0;              // "o"
  std::optional<std::int8_t> redundancy;  // "r", the quantised code (LossyRatio::to_code)
  std::vector<V5ProgressDirective> directives;  // "d", written when not empty
  friend bool operator==(const V5AckPayload&, const V5AckPayload&) = default;
};

struct V5NackPayload {
  UpdateFileIndex index;                        // "i"
  V5NackType nack_type = V5NackType::Everything;  // "t", written when not Everything
  std::vector<V5ProgressDirective> directives;  // "d", written when not empty
  LimitedText reason;                           // "r"
  friend bool operator==(const V5NackPayload&, const V5NackPayload&) = default;
};

struct V5UpdatePayload {
  UpdateFileIndex index;       // "i"
  std::uint64_t offset = 0;    // "o"
  std::uint64_t total_size = 0;  // "s"
  ChunkBytes data;             // "d"
  friend bool operator==(const V5UpdatePayload&, const V5UpdatePayload&) = default;
};

struct V5UpdateCanceledPayload {
  UpdateFileIndex index;  // "i"
  friend bool operator==(const V5UpdateCanceledPayload&, const V5UpdateCanceledPayload&) = default;
};

struct V5ResetPayload {
  std::optional<UpdateFileIndex> index;  // "i", written when present
  LimitedText reason;                    // "r"
  friend bool operator==(const V5ResetPayload&, const V5ResetPayload&) = default;
};

struct V5DisablePayload {
  LimitedText reason;  // "r"
  friend bool operator==(const V5DisablePayload&, const V5DisablePayload&) = default;
};

// A message of a kind this version does not know; written as {"m": "Other"}.
struct V5Other {
  friend bool operator==(const V5Other&, const V5Other&) = default;
};

class V5Message {
 public:
  using Variant = std::variant<V5AckPayload, V5NackPayload, V5UpdatePayload, V5UpdateCanceledPayload, V5ResetPayload,
                               V5DisablePayload, V5Other>;

  V5Message() = default;
  V5Message(Variant v) : v_(std::move(v)) {}
  template <class P>
    requires std::is_constructible_v<Variant, P>
  V5Message(P p) : v_(std::move(p)) {}

  // The native message in this form. No native message lacks a version-5 form, so this cannot
  // fail; Update chunks keep their bytes borrowed or owned as they are.
  static V5Message from_native(const DocMessage& m);

  // The native message: none for Other (the receiver ignores it). Fails for an unsupported nack
  // type ("nack", "unsupported nack type") and for an update chunk that does not fit its file
  // (as UpdatePayload::try_new). Unsupported directives are dropped.
  std::expected<std::optional<DocMessage>, InvalidPayload> try_into_native() &&;

  const Variant& variant() const { return v_; }
  // "a", "n", "u", "c", "r", "d"; "Other" for Other.
  std::string_view tag() const;

  void write_cbor(cbor::Writer& w) const;
  std::vector<std::uint8_t> to_cbor() const;
  // Reads the map whose head the reader just returned. Update chunks given as definite byte
  // strings stay views into the reader's input.
  static std::expected<V5Message, cbor::Error> read_cbor(cbor::Reader& r, const cbor::Item& head);
  // Exactly one map (chunks borrowed from `bytes`).
  static std::expected<V5Message, cbor::Error> from_cbor(std::span<const std::uint8_t> bytes);
  // The same map written as JSON text (an Update's chunk as an array of byte values); chunks owned.
  static std::expected<V5Message, cbor::Error> from_json(std::string_view json);

  friend bool operator==(const V5Message&, const V5Message&) = default;

 private:
  Variant v_;
};

// The directive lists of both forms, element by element.
V5ProgressDirective to_v5(const ProgressDirective& d);
void write_directive(cbor::Writer& w, const V5ProgressDirective& d);
std::expected<V5ProgressDirective, cbor::Error> read_directive(cbor::Reader& r, const cbor::Item& head);

// The codec's entry points (cbor::encode / cbor::decode) for the envelope that embeds it.
void cbor_encode(cbor::Writer& w, const V5Message& m);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, V5Message& out);

}  // namespace zelto::sync_docs::message
