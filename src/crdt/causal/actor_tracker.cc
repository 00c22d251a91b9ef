/*
 * Chooses the actor id a CRDT value is written under, by mapping its kind to a descriptor and
 * attaching that to an actor. The tracker does this per update and caches each result;
 * make_typed_dot does it for a single existing dot.
 */
#include "crdt/causal/actor_tracker.h"

#include <algorithm>

#include <fmt/format.h>

#include "logging/log.h"

namespace zelto::crdt {

namespace {
constexpr std::string_view kLogTarget = "zelto::crdt::actor_tracker";

void log_unable(SpecialActorDescriptor d, const ActorId& actor) {
  ZLOG_ERROR(kLogTarget,
             fmt::format("Unable to attach special descriptor {} to actor id {}", descriptor_name(d), actor.debug()));
}
}  // namespace

std::optional<SpecialActorDescriptor> typed_descriptor(CrdtType kind) noexcept {
  switch (kind) {
    case CrdtType::Register: return SpecialActorDescriptor::RegisterType;
    case CrdtType::Counter: return SpecialActorDescriptor::CounterType;
    case CrdtType::Attachment: return SpecialActorDescriptor::AttachmentType;
    default: return std::nullopt;
  }
}

const Dot& initial_base_dot() noexcept {
  static const Dot dot(ActorId::from_siteid32_epoch64(0, 0), 2);
  return dot;
}

std::expected<ActorId, Error> ActorTracker::actor_for_kind(CrdtType kind) {
  auto d = typed_descriptor(kind);
  if (version_ != CRDTVersion::V5 || !d) return actor_;
  // One search serves both the lookup and the insertion point, which keeps typed_ sorted by kind.
  auto pos = std::lower_bound(typed_.begin(), typed_.end(), kind,
                              [](const auto& e, CrdtType k) { return e.first < k; });
  if (pos != typed_.end() && pos->first == kind) return pos->second;
  auto typed = ActorId::from_actor_id_special_descriptor(actor_, *d);
  if (!typed) {
    log_unable(*d, actor_);
    // Nothing is cached on failure, so a repeated request fails and logs again.
    return std::unexpected(Error::invalid_actor_id_for_update(actor_));
  }
  typed_.insert(pos, {kind, *typed});
  return *typed;
}

const Dot& ActorTracker::initial_base_dot() {
  base_dot_used_ = true;
  // The namespace qualifier is needed: unqualified, the name would find this member and recurse.
  return crdt::initial_base_dot();
}

Dot make_typed_dot(const Dot& dot, CrdtType kind) {
  auto d = typed_descriptor(kind);
  if (!d) return dot;
  auto dec = dot.actor.decode();
  if (!dec) {
    log_unable(*d, dot.actor);
    return dot;
  }
  // Rebuilding from site and epoch replaces an existing descriptor, so ApiServer is dropped here,
  // whereas actor_for_kind would combine it.
  return Dot(ActorId::from_siteid64_epoch64_special_descriptor(dec->site_id, dec->epoch, *d), dot.counter);
}

}  // namespace zelto::crdt
