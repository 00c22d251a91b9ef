// What a replication channel runs for a session, for the tests: the unified session of the peer
// layer over the doc-sync session, and frames in the replication message format (written by the
// encoder at the version the protocol asks for, read back by the decoder).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "peer/service/message/decoder.h"
#include "peer/service/message/encoder.h"
#include "peer/service/session/unified_session.h"
#include "sync_docs/machine/session_test_support.h"

namespace zelto::sync_sessions_test {

namespace pm = peer::service::message;

struct PeerFrames {
  using Message = pm::UnifiedMessage;
  using Frame = std::vector<std::uint8_t>;
  explicit PeerFrames(sync_docs::protocol::ProtocolVersion v) : encoder(pm::message_version_for(v)) {}
  std::expected<Frame, std::string> encode(Message m) const {
    auto frame = encoder.encode(std::move(m));
    if (!frame) return std::unexpected(frame.error().message());
    return std::move(*frame);
  }
  std::expected<Message, std::string> decode(Frame f) const {
    auto m = decoder.decode(std::span<const std::uint8_t>(f));
    if (!m) return std::unexpected(m.error().message());
    return std::move(*m);
  }
  static const sync_docs::message::DocMessage* doc(const Message& m) { return m.doc(); }
  pm::Encoder encoder;
  pm::Decoder decoder;
};

struct UnifiedStack {
  using Session = peer::service::session::BasicUnifiedSyncSession<sync_docs::session::DocSession>;
  using Codec = PeerFrames;
  static Session wrap(sync_docs::session::DocSession s) { return Session(std::move(s)); }
};

using Pair = sync_docs::machine::testing::SessionPair<UnifiedStack>;
using sync_docs::machine::testing::ConnectOptions;
using sync_docs::machine::testing::Verdict;
using sync_docs::machine::testing::VirtualPump;

}  // namespace zelto::sync_sessions_test
