// For tests that carry whole sessions between two peers: the unified session over the doc-sync
// session as the session a test carrier drives, and the replication frames as what travels. The
// shapes are those the two-peer session fixtures take (a Stack with Session, Codec and wrap; a
// Codec with Message, Frame, encode, decode and doc).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "peer/service/message/decoder.h"
#include "peer/service/message/encoder.h"
#include "peer/service/session/unified_session.h"

namespace zelto::peer::service::session::testing {

// Every message written as the frame a replication carrier sends at the session's protocol, and
// read back through the decoder.
struct ReplicationFrames {
  using Message = message::UnifiedMessage;
  using Frame = std::vector<std::uint8_t>;

  explicit ReplicationFrames(sync_docs::protocol::ProtocolVersion v) : encoder(message::message_version_for(v)) {}

  std::expected<Frame, std::string> encode(Message m) const {
    auto f = encoder.encode(std::move(m));
    if (!f) return std::unexpected(f.error().message());
    return std::move(*f);
  }
  std::expected<Message, std::string> decode(Frame f) const {
    auto m = message::Decoder{}.decode(f);
    if (!m) return std::unexpected(m.error().message());
    return std::move(*m);
  }
  static const sync_docs::message::DocMessage* doc(const Message& m) { return m.doc(); }

  message::Encoder encoder;
};

struct UnifiedStack {
  using Session = UnifiedSyncSession;
  using Codec = ReplicationFrames;
  static Session wrap(sync_docs::session::DocSession s) { return Session(std::move(s)); }
  static const sync_docs::session::DocSession& doc_session(const Session& s) { return s.docs(); }
};

}  // namespace zelto::peer::service::session::testing
