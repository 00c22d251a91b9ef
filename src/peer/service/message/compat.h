// The versioned envelope of a replication frame: externally tagged by a one-character key that
// names the message version ("5" for the version-5 doc-sync message, "4" for the version-4 unified
// message), or the bare text "n" for a message of no known kind. Readers also take the variant's
// index as an integer key. Versions 3 and 2 are only recognised in order to refuse them.
#pragma once

#include <expected>
#include <variant>

#include "cbor/codec.h"
#include "peer/service/message/errors.h"
#include "peer/service/message/unified_message.h"
#include "peer/service/message/v4.h"
#include "sync_docs/message/v5.h"

namespace zelto::peer::service::message {

using sync_docs::message::V5Message;

struct CompatOther {
  friend bool operator==(const CompatOther&, const CompatOther&) = default;
};
// A legacy message; its body is skipped unread.
struct CompatV3 {
  friend bool operator==(const CompatV3&, const CompatV3&) = default;
};
struct CompatV2 {
  friend bool operator==(const CompatV2&, const CompatV2&) = default;
};

class CompatMessage {
 public:
  // Declaration order is the variant index a reader accepts as an integer key.
  using Variant = std::variant<CompatOther, V5Message, V4UnifiedMessage, CompatV3, CompatV2>;

  CompatMessage() : v_(CompatOther{}) {}
  template <class P>
    requires std::is_constructible_v<Variant, P>
  CompatMessage(P p) : v_(std::move(p)) {}  // NOLINT

  const Variant& variant() const { return v_; }

  // The only way from a wire version to the native message: V3 and V2 are refused with
  // IncompatibleMessageVersion, refused payloads are DecodingError(InvalidPayload or
  // InvalidAttachmentPayload), a version-5 message of unknown kind is Other.
  std::expected<UnifiedMessage, Error> try_into_latest() &&;

  // The CBOR bytes of the envelope. V3 and V2 cannot be written ("the enum variant
  // CompatMessage::V3 cannot be serialized").
  std::expected<void, EncodingError> write_cbor(cbor::Writer& w) const;
  // Reads the item whose head the reader just returned: the bare text "n", or a one-entry map
  // keyed by "n"/0 (null), "5"/1, "4"/2, "3"/3 or "2"/4 (any value, skipped).
  static std::expected<CompatMessage, cbor::Error> read_cbor(cbor::Reader& r, const cbor::Item& head);

  friend bool operator==(const CompatMessage&, const CompatMessage&) = default;

 private:
  Variant v_;
};

// The native message in the envelope of a writer at `version`: Other as Other, attachment
// messages always as version 4, doc-sync messages as the version says.
std::expected<CompatMessage, Error> try_into_versioned(UnifiedMessage m, DocSyncMessageVersion version);

}  // namespace zelto::peer::service::message
