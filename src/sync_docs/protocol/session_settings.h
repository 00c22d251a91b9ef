#pragma once
// The protocol a session negotiated, as its documents peer keeps it and update creation reads it.
#include <cstdint>

#include "sync_docs/protocol/version.h"

namespace zelto::sync_docs::protocol {

// The protocol a session negotiated, as the documents peer keeps it: both flag lists, the version
// and three setting bytes.
struct SessionProtocolSettings {
  CombinedFlags flags;
  ProtocolVersion version = kNewestProtocolVersion;
  // Handed to the record writer: non-zero compresses the file.
  std::uint8_t record_writer_setting = 0;
  // 0 asks for session syncs that carry subscribed summaries; see session_sync_mode().
  std::uint8_t session_sync_mode_setting = 0;
  // The CRDT document version the session requires; older stored documents are migrated first.
  std::uint8_t crdt_document_version = 0;
  friend bool operator==(const SessionProtocolSettings&, const SessionProtocolSettings&) = default;
};

}  // namespace zelto::sync_docs::protocol
