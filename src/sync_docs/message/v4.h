// The version-4 payloads of the session messages, for peers on older protocol versions. They sit
// in the replication service's version-4 unified message, a map tagged by "m" ("u", "p", "r",
// "d") that holds the payload's fields beside the tag: so each payload writes its fields into a
// map the envelope opens (field_count, write_fields), and reads them from the envelope's entries
// (from_entries), where the tag is just one more key it does not know. Version 4 has no
// UpdateCanceled and no directives.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "cbor/codec.h"
#include "sync_docs/message/doc_message.h"
#include "sync_docs/message/values.h"
#include "sync_docs/message/wire_map.h"

namespace zelto::sync_docs::message {

struct V4UpdatePayload {
  UpdateFileIndex index;         // "i"
  std::uint64_t offset = 0;      // "o"
  std::uint64_t total_size = 0;  // "s"
  ChunkBytes data;               // "d", owned

  // Borrowed chunk bytes are copied: a version-4 message outlives the buffer they point into.
  static V4UpdatePayload from_native(const UpdatePayload& p);
  std::expected<UpdatePayload, InvalidPayload> try_into_native() &&;

  std::size_t field_count() const { return 4; }
  void write_fields(cbor::Writer& w) const;
  static std::expected<V4UpdatePayload, cbor::Error> from_entries(const MapEntries& m);
  friend bool operator==(const V4UpdatePayload&, const V4UpdatePayload&) = default;
};

// "n" marks a Nack; any other text reads as Other, written "Other".
enum class V4ProgressTag : std::uint8_t { Nack, Other };

// Why a native message has no version-4 form.
enum class V4ConversionError : std::uint8_t {
  // Version 4 carries no session directives.
  DirectivesUnsupported,
};

struct V4ProgressPayload {
  std::optional<UpdateFileIndex> index;   // "i", null when none; always written
  std::uint64_t offset = 0;               // "o"
  std::vector<V4ProgressTag> tags;        // "t", written when not empty
  std::optional<std::int8_t> redundancy;  // "r", the quantised code; written when present

  // Fails when the message carries any directive. A Nack travels as index, offset 0 and the tag
  // "n"; its reason stays behind.
  static std::expected<V4ProgressPayload, V4ConversionError> try_from_native(const ProgressPayload& p);
  // An Ack without directives, or (any tag "n") a Nack with the old-protocol reason; a Nack must
  // have an index ("progress", "Nack with no index") and offset 0 ("progress", "offset != 0").
  std::expected<ProgressPayload, InvalidPayload> try_into_native() const;

  std::size_t field_count() const { return 2 + (tags.empty() ? 0 : 1) + (redundancy ? 1 : 0); }
  void write_fields(cbor::Writer& w) const;
  static std::expected<V4ProgressPayload, cbor::Error> from_entries(const MapEntries& m);
  friend bool operator==(const V4ProgressPayload&, const V4ProgressPayload&) = default;
};

// Carries nothing: neither an initial index nor a reason.
struct V4ResetPayload {
  // Drops the initial index (with a warning) and the reason.
  static V4ResetPayload from_native(const ResetPayload& p);
  // No initial index, the old-protocol reason.
  ResetPayload into_native() const;

  std::size_t field_count() const { return 0; }
  void write_fields(cbor::Writer&) const {}
  static std::expected<V4ResetPayload, cbor::Error> from_entries(const MapEntries&) { return V4ResetPayload{}; }
  friend bool operator==(const V4ResetPayload&, const V4ResetPayload&) = default;
};

struct V4DisablePayload {
  LimitedText reason;  // "r"

  static V4DisablePayload from_native(const DisablePayload& p) { return V4DisablePayload{p.reason}; }
  DisablePayload into_native() const { return DisablePayload{reason}; }

  std::size_t field_count() const { return 1; }
  void write_fields(cbor::Writer& w) const;
  static std::expected<V4DisablePayload, cbor::Error> from_entries(const MapEntries& m);
  friend bool operator==(const V4DisablePayload&, const V4DisablePayload&) = default;
};

}  // namespace zelto::sync_docs::message
