// The version-4 unified message: one CBOR map whose entry "m" (written first) names the kind and
// whose other entries are the kind's fields, for doc-sync messages to peers on protocols 13 to 17
// and for attachment messages at every version. The doc-sync payload records are the session
// messages' own version-4 forms; the attachment records are defined here.
//
// Readers take the entries in any order and skip keys they do not know; a repeated or missing
// field of the chosen kind fails the read. A tag text that names no kind reads as Other.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "cbor/codec.h"
#include "peer/service/message/errors.h"
#include "peer/service/message/unified_message.h"
#include "sync_docs/message/v4.h"

namespace zelto::peer::service::message {

using sync_docs::message::ChunkBytes;
using sync_docs::message::V4DisablePayload;
using sync_docs::message::V4ProgressPayload;
using sync_docs::message::V4ResetPayload;
using sync_docs::message::V4UpdatePayload;

// Attachment ids travel as their TLV bytes; they are checked only when the message becomes native.
struct V4AttachmentGet {
  std::vector<std::uint8_t> id;          // "id"
  std::vector<AttachmentRange> ranges;   // "r", two-element arrays
  friend bool operator==(const V4AttachmentGet&, const V4AttachmentGet&) = default;
};

struct V4AttachmentChunk {
  std::vector<std::uint8_t> id;  // "id"
  std::uint64_t offset = 0;      // "o"
  ChunkBytes chunk;              // "c"
  friend bool operator==(const V4AttachmentChunk&, const V4AttachmentChunk&) = default;
};

// "Incomplete", "NotFound", "NotAllowed", "Busy"; any other text fails the read.
using V4AttachmentError = AttachmentErrKind;

struct V4AttachmentErr {
  std::vector<std::uint8_t> id;                             // "id"
  V4AttachmentError error = V4AttachmentError::Incomplete;  // "e"
  friend bool operator==(const V4AttachmentErr&, const V4AttachmentErr&) = default;
};

// The shared filter buffer itself: one encoded filter goes to many peers uncopied.
struct V4AttachmentAvailabilityData {
  AttachmentAvailabilityDataPayload data;  // "d"
  static V4AttachmentAvailabilityData from_native(AttachmentAvailabilityDataPayload p);
  AttachmentAvailabilityDataPayload into_native() &&;
  friend bool operator==(const V4AttachmentAvailabilityData&, const V4AttachmentAvailabilityData&) = default;
};

struct V4AttachmentAvailabilityIds {
  std::vector<std::vector<std::uint8_t>> ids;  // "i"
  static V4AttachmentAvailabilityIds from_native(const AttachmentAvailabilityIdsPayload& p);
  // Every id must be a valid attachment id; the first that is not fails the conversion.
  std::expected<AttachmentAvailabilityIdsPayload, types::AttachmentIdConversionError> try_into_native() const;
  friend bool operator==(const V4AttachmentAvailabilityIds&, const V4AttachmentAvailabilityIds&) = default;
};

// A kind this build does not know; written as {"m": "Other"}.
struct V4Other {
  friend bool operator==(const V4Other&, const V4Other&) = default;
};

class V4UnifiedMessage {
 public:
  using Variant = std::variant<V4ProgressPayload, V4UpdatePayload, V4ResetPayload, V4DisablePayload, V4AttachmentGet,
                               V4AttachmentChunk, V4AttachmentErr, V4AttachmentAvailabilityData,
                               V4AttachmentAvailabilityIds, V4Other>;

  V4UnifiedMessage() : v_(V4Other{}) {}
  template <class P>
    requires std::is_constructible_v<Variant, P>
  V4UnifiedMessage(P p) : v_(std::move(p)) {}  // NOLINT

  // Fails for an UpdateCanceled and for a progress with directives (UnsupportedFeature at V4).
  static std::expected<V4UnifiedMessage, Error> try_from(UnifiedMessage m);
  // Doc-sync payloads are validated (InvalidPayload), attachment ids checked
  // (InvalidAttachmentPayload). Chunks keep their bytes borrowed or owned as they are.
  std::expected<UnifiedMessage, Error> try_into_latest() &&;

  const Variant& variant() const { return v_; }
  // "p", "u", "r", "d", "g", "c", "e", "F", "f"; "Other" for Other.
  std::string_view tag() const;

  void write_cbor(cbor::Writer& w) const;
  // Reads the map whose head the reader just returned; byte strings of definite length in a
  // chunk stay views into the reader's input.
  static std::expected<V4UnifiedMessage, cbor::Error> read_cbor(cbor::Reader& r, const cbor::Item& head);

  friend bool operator==(const V4UnifiedMessage&, const V4UnifiedMessage&) = default;

 private:
  Variant v_;
};

}  // namespace zelto::peer::service::message
