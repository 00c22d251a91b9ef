#pragma once
// A stream offered to the host (an incoming stream on a bound topic, or the answer to a connect).
// It opens once: the first `open` takes the pending state with an atomic swap, so two concurrent
// opens cannot both win.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "link2/host/commands.h"
#include "link2/host/datastreams.h"
#include "link2/host/stream.h"

namespace zelto::link2::host {

// Which side of the link asked for the stream: arguments given to `open` travel only from the
// accepting side.
enum class CandidateSide : std::uint8_t { Connecting, Accepting };

class ConcreteStreamCandidate final : public IStreamCandidate {
 public:
  static constexpr std::string_view kTypeName = "zelto_link2::host::ConcreteStreamCandidate";

  ConcreteStreamCandidate(std::unique_ptr<PendingOpen> pending, std::shared_ptr<CommandSender> commands,
                          base::PeerPubkey peer, Topic topic, Reliability reliability, SizeCell size,
                          SharedBytes arguments, CandidateSide side);
  ~ConcreteStreamCandidate() override;

  base::PeerPubkey peer_pubkey() const override { return peer_; }
  Topic topic() const override { return topic_; }
  SharedBytes arguments() const override { return arguments_; }
  std::shared_ptr<IStream> open(std::optional<ReceiveCallback> on_receive,
                                std::optional<Payload> reply_arguments) override;
  std::uint64_t type_id() const override;
  Reliability reliability() const { return reliability_; }
  // "ConcreteStreamCandidate { peer: .., topic: .., reliability: .. }"
  std::string debug() const;

  // The concrete candidate behind an interface object of this type, or null for a foreign one.
  static std::shared_ptr<ConcreteStreamCandidate> downcast(const std::shared_ptr<IStreamCandidate>& candidate);

 private:
  std::atomic<PendingOpen*> pending_;  // owned; null once taken
  std::shared_ptr<CommandSender> commands_;
  base::PeerPubkey peer_;
  Topic topic_;
  Reliability reliability_;
  SizeCell size_;
  SharedBytes arguments_;
  CandidateSide side_;
};

}  // namespace zelto::link2::host
