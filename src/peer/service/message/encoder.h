// Writing replication frames: a TLV envelope with the single type tag CBOR around the CBOR of the
// versioned envelope. The message version is fixed for a session by the negotiated protocol.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <vector>

#include "peer/service/message/errors.h"
#include "peer/service/message/unified_message.h"
#include "sync_docs/protocol/version.h"
#include "tlv/envelope.h"

namespace zelto::peer::service::message {

// The doc-sync message version a session at protocol `v` writes: V4 for 13 to 17, V5 from 18 on.
DocSyncMessageVersion message_version_for(sync_docs::protocol::ProtocolVersion v) noexcept;

class Encoder {
 public:
  explicit Encoder(DocSyncMessageVersion version) : version_(version) {}

  DocSyncMessageVersion version() const noexcept { return version_; }

  // The whole frame, header and CBOR in one buffer.
  std::expected<std::vector<std::uint8_t>, Error> encode(UnifiedMessage m) const;

  // Writes the frame to `w`; a failed write is IoError.
  template <tlv::ByteWriter W>
  std::expected<void, Error> encode_to_writer(UnifiedMessage m, W& w) const {
    auto frame = encode(std::move(m));
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (auto r = w.write_all(std::span<const std::uint8_t>(*frame)); !r) return std::unexpected(Error::io(r.error()));
    return {};
  }

 private:
  DocSyncMessageVersion version_;
};

}  // namespace zelto::peer::service::message
