/*
 * Picks the message version for a protocol and builds a frame from a native message: versioned
 * envelope, then CBOR, then the TLV header in front.
 */
#include "peer/service/message/encoder.h"

#include "cbor/writer.h"
#include "peer/service/message/compat.h"

namespace zelto::peer::service::message {

namespace {
// The newest protocol version whose sessions still write V4 messages.
constexpr auto kLastV4Protocol = sync_docs::protocol::ProtocolVersion::V17;
}  // namespace

DocSyncMessageVersion message_version_for(sync_docs::protocol::ProtocolVersion v) noexcept {
  // Relies on the enumerators being ordered by age: V17 gives V4, V18 gives V5.
  return v <= kLastV4Protocol ? DocSyncMessageVersion::V4 : DocSyncMessageVersion::V5;
}

std::expected<std::vector<std::uint8_t>, Error> Encoder::encode(UnifiedMessage m) const {
  auto compat = try_into_versioned(std::move(m), version_);
  if (!compat) return std::unexpected(std::move(compat.error()));
  // The body is written first because the header states its length.
  cbor::Writer body;
  if (auto w = compat->write_cbor(body); !w) return std::unexpected(Error::encoding(std::move(w.error())));
  std::vector<std::uint8_t> value = body.take();
  tlv::Header header(std::nullopt, {tlv::TypeTag::CBOR}, value.size());
  std::vector<std::uint8_t> out;
  out.reserve(header.encoded_len() + value.size());
  tlv::encode_to_writer(header, out);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

}  // namespace zelto::peer::service::message
