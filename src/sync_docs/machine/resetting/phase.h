#pragma once
// How far a reset has come: the local Reset still to be sent, or both peers' Resets with their
// acknowledgements. A reset is complete once neither side owes the other anything.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "sync_docs/message/doc_message.h"

namespace zelto::sync_docs::machine::resetting {

using message::UpdateFileIndex;
using OptionalIndex = std::optional<UpdateFileIndex>;

// The local peer's own Reset: not sent, sent and awaiting the remote's Ack naming its initial
// index, or acknowledged.
struct LocalReset {
  enum class Kind : std::uint8_t { NotStarted, AwaitingAck, ReceivedAck };
  Kind kind = Kind::NotStarted;
  // The initial index the Reset announced (none before initial indices existed).
  OptionalIndex index;

  static LocalReset not_started() { return {}; }
  static LocalReset awaiting_ack(OptionalIndex i) { return {Kind::AwaitingAck, i}; }
  static LocalReset received_ack(OptionalIndex i) { return {Kind::ReceivedAck, i}; }

  // "NotStarted", "AwaitingAck(Some(5))", "ReceivedAck(None)".
  std::string debug() const;
  friend bool operator==(const LocalReset&, const LocalReset&) = default;
};

// The remote peer's Reset: not received, received with its acknowledgement owed, or
// acknowledged. The index is the remote's announced initial index.
struct RemoteReset {
  enum class Kind : std::uint8_t { NotStarted, SendingAck, SentAck };
  Kind kind = Kind::NotStarted;
  OptionalIndex index;

  static RemoteReset not_started() { return {}; }
  static RemoteReset sending_ack(OptionalIndex i) { return {Kind::SendingAck, i}; }
  static RemoteReset sent_ack(OptionalIndex i) { return {Kind::SentAck, i}; }

  // "NotStarted", "SendingAck(Some(5))", "SentAck(None)".
  std::string debug() const;
  friend bool operator==(const RemoteReset&, const RemoteReset&) = default;
};

// A local reset whose Reset has not been sent yet.
struct Initiating {
  message::ResetPayload payload;
  friend bool operator==(const Initiating&, const Initiating&) = default;
};

struct Resolving {
  LocalReset local;
  RemoteReset remote;
  // Neither side is owed anything: the local Reset (if any) was acknowledged and the remote's
  // Reset (if any) was answered.
  bool is_complete() const noexcept {
    return local.kind != LocalReset::Kind::AwaitingAck && remote.kind != RemoteReset::Kind::SendingAck;
  }
  friend bool operator==(const Resolving&, const Resolving&) = default;
};

using ResetPhase = std::variant<Initiating, Resolving>;

// "Initiating(ResetPayload { initial_index: Some(5), reason: \"...\" })",
// "Resolving { local: AwaitingAck(Some(5)), remote: NotStarted }".
std::string debug(const ResetPhase& phase);
std::string debug(const message::ResetPayload& payload);

}  // namespace zelto::sync_docs::machine::resetting
