// For tests that carry whole sessions between two peers: the unified session over the doc-sync
// session as the session a test carrier drives, and the replication frames as what travels. The
// shapes are those the two-peer session fixtures take (a Stack with Session, Codec and wrap; a
// Codec with Message, Frame, encode, decode and doc).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "logging/panic.h"
#include "peer/service/message/encoder.h"
#include "peer/service/replication/frame.h"
#include "peer/service/session/unified_session.h"

namespace zelto::peer::service::session::testing {

// The message of one received frame, read as a replication channel reads it and then made to own
// its update chunk, so that it outlives the frame (the channel instead keeps the frame until the
// session has taken the message).
inline std::expected<message::UnifiedMessage, replication::FrameError> read_frame_owned(
    std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> scratch;
  auto m = replication::read_frame(frame, scratch);
  if (!m) return m;
  auto* doc = m->doc();
  auto* u = doc ? std::get_if<sync_docs::message::UpdatePayload>(&doc->variant()) : nullptr;
  if (u && u->data().is_borrowed()) {
    auto owned = sync_docs::message::UpdatePayload::try_new(u->index(), u->offset(), u->total_size(), u->data().to_owned());
    // The same numbers passed the same check when the frame was read.
    if (!owned) zelto::panic("an update chunk read from a frame failed its own check when copied");
    *u = std::move(*owned);
  }
  return m;
}

// Every message written as the frame a replication carrier sends at the session's protocol, and
// read back as the replication channel reads it.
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
    auto m = read_frame_owned(f);
    if (!m) return std::unexpected(m.error().text);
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
