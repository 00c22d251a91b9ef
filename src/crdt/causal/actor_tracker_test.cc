/*
 * Checks which actor a tracker hands out for each kind and version, and how a typed dot is built
 * from an existing one. Expected actors are built directly with the id factories, so the tracker's
 * results are compared with independent values. The failure test also reads the captured log,
 * because the returned error and the logged text describe the actor differently.
 */
#include "crdt/causal/actor_tracker.h"

#include <gtest/gtest.h>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/hex.h"
#include "types/value/value_test_util.h"

namespace zelto::crdt::actor_tracker_test {
namespace {

using D = SpecialActorDescriptor;

ActorId with(D d) { return ActorId::from_siteid64_epoch64_special_descriptor(5, 1, d); }
// Deliberately in the 32-bit form: typed actors come out in the 64-bit form, so an untouched actor
// cannot be mistaken for a re-encoded one.
const ActorId kPlain = ActorId::from_siteid32_epoch64(5, 1);

TEST(ActorTracker, V5WritesTypedKindsUnderTypedActors) {
  ActorTracker t(kPlain, CRDTVersion::V5);
  EXPECT_EQ(t.actor_for_kind(CrdtType::Counter), with(D::CounterType));
  EXPECT_EQ(t.actor_for_kind(CrdtType::Register), with(D::RegisterType));
  // The repeat is answered from the cache and must not add a second pair, which the size check
  // below confirms.
  EXPECT_EQ(t.actor_for_kind(CrdtType::Register), with(D::RegisterType));
  EXPECT_EQ(t.actor_for_kind(CrdtType::Attachment), with(D::AttachmentType));
  for (CrdtType k : {CrdtType::Map, CrdtType::StCounter, CrdtType::Set}) EXPECT_EQ(t.actor_for_kind(k), kPlain);
  // Counter was requested before Register, so the order below comes from sorted insertion, not
  // from the order of calls.
  ASSERT_EQ(t.typed_actors().size(), 3u);  // one pair per kind, sorted by kind
  EXPECT_EQ(t.typed_actors()[0].first, CrdtType::Register);
  EXPECT_EQ(t.typed_actors()[1].first, CrdtType::Counter);
  EXPECT_EQ(t.typed_actors()[2].first, CrdtType::Attachment);
}

TEST(ActorTracker, NoVersionMeansV5) {
  ActorTracker t(kPlain);
  EXPECT_EQ(t.version(), CRDTVersion::V5);
  EXPECT_EQ(t.actor_for_kind(CrdtType::Register), with(D::RegisterType));
}

TEST(ActorTracker, OtherVersionsUseTheDocumentActor) {
  for (CRDTVersion v : {CRDTVersion::V3, CRDTVersion::V4, CRDTVersion::V6}) {
    ActorTracker t(kPlain, v);
    // Covers the kinds numbered 0 to 5, typed ones included: outside V5 the tracker returns before
    // it derives or caches anything.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(t.actor_for_kind(static_cast<CrdtType>(k)), kPlain);
    EXPECT_TRUE(t.typed_actors().empty());
  }
}

TEST(ActorTracker, WriterKindsCombine) {
  ActorTracker api(with(D::ApiServer), CRDTVersion::V5);
  EXPECT_EQ(api.actor_for_kind(CrdtType::Counter), with(D::ApiServerCounterType));
  ActorTracker conn(with(D::Connector), CRDTVersion::V5);
  EXPECT_EQ(conn.actor_for_kind(CrdtType::Attachment), with(D::ConnectorAttachmentType));
}

TEST(ActorTracker, TypedDocumentActorCannotTakeAnotherDescriptor) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped({sink});
  ActorTracker t(with(D::RegisterType), CRDTVersion::V5);
  auto r = t.actor_for_kind(CrdtType::Counter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::invalid_actor_id_for_update(with(D::RegisterType)));
  // The error text leaves out the descriptor, while the log line below shows it as
  // SD:RegisterType.
  EXPECT_EQ(r.error().message(), "invalid actor ID for update: E:1 S:5");
  bool logged = false;
  // Deriving the actor logs its own Debug event first, so the test looks for the Error event
  // instead of expecting exactly one.
  for (const auto& e : sink->events()) {
    if (e.level == logging::Level::Error) {
      EXPECT_EQ(e.message, "Unable to attach special descriptor CounterType to actor id E:1 S:5 SD:RegisterType");
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(t.typed_actors().empty());
}

TEST(ActorTracker, InitialBaseDotIsFixed) {
  ActorTracker t(kPlain);
  EXPECT_FALSE(t.initial_base_dot_used());
  const Dot& d = t.initial_base_dot();
  EXPECT_TRUE(t.initial_base_dot_used());
  // Site 0 and epoch 0 still fill their fixed 12 bytes, so this actor is not the empty id.
  EXPECT_EQ(test_support::hex(d.actor.as_ref()), "8119000000000000000000000000");
  EXPECT_EQ(d.counter, 2u);
  EXPECT_EQ(d, initial_base_dot());
}

TEST(MakeTypedDot, KeepsOnlyTheKindDescriptor) {
  Dot conn(with(D::Connector), 9);
  // The Connector part is dropped and not combined into ConnectorAttachmentType, as the tracker
  // would do; the counter 9 is kept.
  EXPECT_EQ(make_typed_dot(conn, CrdtType::Attachment), Dot(with(D::AttachmentType), 9));
  EXPECT_EQ(make_typed_dot(conn, CrdtType::Map), conn);
  EXPECT_EQ(make_typed_dot(Dot(kPlain, 3), CrdtType::Register), Dot(with(D::RegisterType), 3));
  // Two bytes that form no valid envelope: without a site and epoch to rebuild from, the dot must
  // come back as it was.
  Dot bad(*ActorId::from_bytes(std::vector<std::uint8_t>{1, 2}), 4);
  EXPECT_EQ(make_typed_dot(bad, CrdtType::Counter), bad);
}

}  // namespace
}  // namespace zelto::crdt::actor_tracker_test
