#pragma once
// A stream offered to the host (an incoming stream on a bound topic, or the answer to a connect).
// It opens once: the first `open` wins an atomic exchange, so two concurrent opens cannot both
// win.
//
// The connection keeps the stream's pending state (its handshake's next step) under the stream
// id; the candidate carries the id and which step the open is.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "link2/host/commands.h"
#include "link2/host/datastreams.h"
#include "link2/host/stream.h"

namespace zelto::link2::host {

class ConcreteStreamCandidate final : public IStreamCandidate {
 public:
  static constexpr std::string_view kTypeName = "zelto_link2::host::ConcreteStreamCandidate";

  // `step` says how the connection goes on once the host opens stream `stream_id`.
  ConcreteStreamCandidate(std::uint64_t stream_id, OpenStep step, CommandSender commands, base::PeerPubkey peer,
                          Topic topic, Reliability reliability, SizeCell size, SharedBytes arguments);

  base::PeerPubkey peer_pubkey() const override { return peer_; }
  std::shared_ptr<const LinkPeer> link_peer() const override { return link_peer_; }
  // Set once, before the candidate is offered; the opened stream carries it on.
  void set_link_peer(std::shared_ptr<const LinkPeer> peer) { link_peer_ = std::move(peer); }
  Topic topic() const override { return topic_; }
  SharedBytes arguments() const override { return arguments_; }
  std::shared_ptr<IStream> open(std::optional<ReceiveCallback> on_receive,
                                std::optional<Payload> reply_arguments) override;
  std::uint64_t type_id() const override;
  Reliability reliability() const { return reliability_; }
  OpenStep step() const { return step_; }
  std::uint64_t stream_id() const { return stream_id_; }
  // Reply arguments travel only from the accepting side; the connecting side's are dropped.
  bool is_accepting() const;
  // "ConcreteStreamCandidate { peer: .., topic: .., reliability: .. }"
  std::string debug() const;

  // The concrete candidate behind an interface object of this type, or null for a foreign one.
  static std::shared_ptr<ConcreteStreamCandidate> downcast(const std::shared_ptr<IStreamCandidate>& candidate);

 private:
  std::uint64_t stream_id_;
  OpenStep step_;
  std::atomic<bool> opened_{false};
  CommandSender commands_;
  base::PeerPubkey peer_;
  Topic topic_;
  Reliability reliability_;
  SizeCell size_;
  SharedBytes arguments_;
  std::shared_ptr<const LinkPeer> link_peer_;
};

}  // namespace zelto::link2::host
