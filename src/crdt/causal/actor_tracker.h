#pragma once
// The per-update source of the actor id each CRDT kind is written under. V5 documents write
// registers, counters and attachments under typed actor ids (the document's actor with a
// RegisterType, CounterType or AttachmentType descriptor); other versions, and the other kinds,
// use the document's actor as it is. One tracker per local update; not shared.
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "crdt/causal/actor_id.h"
#include "crdt/causal/dot.h"
#include "crdt/error.h"
#include "crdt/document/version.h"
#include "types/value/value.h"

namespace zelto::crdt {

using types::CrdtType;

// The typed descriptor of a kind: RegisterType, CounterType, AttachmentType for register,
// counter, attachment; nothing for the others.
std::optional<SpecialActorDescriptor> typed_descriptor(CrdtType kind) noexcept;

// The fixed dot settable counters start from: actor (site 0, epoch 0) in the 32-bit form,
// counter 2. The same in every update and every process.
const Dot& initial_base_dot() noexcept;

class ActorTracker {
 public:
  // `version` is the document's version, V5 when it carries none.
  explicit ActorTracker(ActorId actor, std::optional<CRDTVersion> version = std::nullopt)
      : actor_(actor), version_(version.value_or(CRDTVersion::V5)) {}

  // The actor to write `kind` under, or InvalidActorIdForUpdate when the document's actor cannot
  // take the kind's descriptor (it already carries a typed one).
  std::expected<ActorId, Error> actor_for_kind(CrdtType kind);

  // The fixed base dot of settable counters; remembers that it was handed out.
  const Dot& initial_base_dot();
  bool initial_base_dot_used() const noexcept { return base_dot_used_; }

  const ActorId& actor() const noexcept { return actor_; }
  CRDTVersion version() const noexcept { return version_; }
  // The typed actors handed out so far, sorted by kind.
  const boost::container::small_vector<std::pair<CrdtType, ActorId>, 3>& typed_actors() const noexcept {
    return typed_;
  }

 private:
  ActorId actor_;
  CRDTVersion version_;
  boost::container::small_vector<std::pair<CrdtType, ActorId>, 3> typed_;
  bool base_dot_used_ = false;
};

// The dot with its actor carrying only the kind's typed descriptor (site and epoch kept); kinds
// other than register, counter and attachment, and actors that do not decode (logged), give the
// dot unchanged.
Dot make_typed_dot(const Dot& dot, CrdtType kind);

}  // namespace zelto::crdt
