/*
 * Renders reset phases as text for logs and tests, building each phase from its parts: the index
 * form is shared by both sides, and the payload form is borrowed from the message's own output.
 */
#include "sync_docs/machine/resetting/phase.h"

#include <string_view>

#include <fmt/format.h>

namespace zelto::sync_docs::machine::resetting {
namespace {

std::string debug_index(const OptionalIndex& i) {
  return i ? fmt::format("Some({})", i->value()) : std::string("None");
}

}  // namespace

std::string LocalReset::debug() const {
  switch (kind) {
    case Kind::NotStarted: return "NotStarted";
    case Kind::AwaitingAck: return "AwaitingAck(" + debug_index(index) + ")";
    case Kind::ReceivedAck: return "ReceivedAck(" + debug_index(index) + ")";
  }
  // Reached only if kind holds a value outside its enumerators; the switch has no default, so a
  // compiler can still warn about an unhandled new kind.
  return "NotStarted";
}

std::string RemoteReset::debug() const {
  switch (kind) {
    case Kind::NotStarted: return "NotStarted";
    case Kind::SendingAck: return "SendingAck(" + debug_index(index) + ")";
    case Kind::SentAck: return "SentAck(" + debug_index(index) + ")";
  }
  return "NotStarted";
}

std::string debug(const message::ResetPayload& payload) {
  // The message's own form of its payload, without the message kind around it, so the two
  // never drift apart.
  const std::string whole = message::DocMessage(payload).debug();
  // Must match the message's prefix exactly: "Reset(X)" has 8 characters, 6 are skipped and the
  // closing parenthesis is dropped, leaving "X".
  constexpr std::string_view kOpen = "Reset(";
  return whole.substr(kOpen.size(), whole.size() - kOpen.size() - 1);
}

std::string debug(const ResetPhase& phase) {
  if (const auto* i = std::get_if<Initiating>(&phase)) return "Initiating(" + debug(i->payload) + ")";
  const auto& r = std::get<Resolving>(phase);
  return fmt::format("Resolving {{ local: {}, remote: {} }}", r.local.debug(), r.remote.debug());
}

}  // namespace zelto::sync_docs::machine::resetting
