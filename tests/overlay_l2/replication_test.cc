// Replication over the overlay between instances: three in a line in namespaces (A-B-C, A and C
// no neighbours), each with replication over the overlay on beside the overlay itself, so each
// announces that it prefers the overlay and documents and attachments go only over the overlay's
// streams between L2 neighbours. A host writes on A through its session; B gets the document over
// its session with A, and C, whose link to A runs through B, gets it from B in turn. An attachment
// a document links on A is fetched by C, hop by hop, over the attachment topic; a document
// written on C comes back to A the same way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/session/session.h"
#include "overlay_l2/fixture.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/source.h"
#include "peer/composition/peer.h"
#include "peer/overlay/overlay_replication.h"
#include "peer/app/application.h"

namespace zelto::overlay_l2 {
namespace {

using namespace std::chrono_literals;
namespace wiring = core::two_instances::wiring;

// Whether the mesh of `node` reports the overlay up for `peer` within `limit` (the instance's clock).
bool reports_overlay_up(Node& node, const base::PeerPubkey& peer, time::Duration limit) {
  return node.run(overlay_up(node.mesh(), peer, limit), 30s);
}

// The overlay's document and attachment sessions of `node`, or nothing without them.
std::shared_ptr<peer::overlay::OverlayReplication> overlay_replication(Node& node) {
  auto peer = node.run(node.core().peer());
  if (!peer) return nullptr;
  auto guard = peer->mesh()->try_read();
  if (!guard) return nullptr;
  return (*guard)->overlay_replication();
}

TEST(OverlayL2Replication, ADocumentAndItsAttachmentWrittenOnAReachBAndCOverTheOverlayOnly) {
  ZELTO_RUN_IN_NETNS();
  Line line;
  line.parameters.insert_or_assign("replication_over_ovl", types::Value(true));
  line.prepare = [](Node& n) { wiring::subscribe(n.core()); };
  ASSERT_EQ(line.start(), "");
  Node& a = *line.a;
  Node& b = *line.b;
  Node& c = *line.c;

  // Sessions are per neighbour: the mesh reports the overlay up between neighbours only, never
  // for the far end, whose packets go through B.
  EXPECT_FALSE(reports_overlay_up(a, line.key_c, time::Duration(2s)));
  EXPECT_FALSE(reports_overlay_up(c, line.key_a, time::Duration(2s)));

  auto written = a.run(wiring::run_statement(
      a.core().session(), "INSERT INTO docs DOCUMENTS (:doc)",
      types::Value::Object{{"doc", types::Value(types::ValueObject{{"_id", types::Value("from-a")},
                                                                   {"text", types::Value("over the overlay")}})}}));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(b.run(wiring::count_reaches(b.core(), 1, time::Duration(30s)), 40s), 1u) << b.diagnostics();
  EXPECT_EQ(c.run(wiring::count_reaches(c.core(), 1, time::Duration(30s)), 40s), 1u) << c.diagnostics();

  // Nothing but the overlay joins them: no connection of the service channels between any two,
  // each neighbour's link offers replication, and each pair of neighbours holds one document
  // and one attachment session, none with the far end.
  const struct {
    Node* node;
    std::vector<const base::PeerPubkey*> neighbours;
    const base::PeerPubkey* far;
  } sides[] = {{&a, {&line.key_b}, &line.key_c}, {&b, {&line.key_a, &line.key_c}, nullptr}, {&c, {&line.key_b}, &line.key_a}};
  for (const auto& side : sides) {
    const auto state = side.node->mesh()->snapshot();
    EXPECT_TRUE(state.legacy.empty());
    auto replication = overlay_replication(*side.node);
    ASSERT_TRUE(replication);
    for (const auto* n : side.neighbours) {
      auto at = state.overlay.find(*n);
      ASSERT_NE(at, state.overlay.end());
      EXPECT_EQ(at->second.flag, 1);
      EXPECT_TRUE(replication->doc_sessions()->entry(*n).has_value());
      EXPECT_TRUE(replication->blob_sessions()->entry(*n).has_value());
    }
    if (side.far) {
      EXPECT_EQ(state.overlay.count(*side.far), 0u);
      EXPECT_FALSE(replication->doc_sessions()->entry(*side.far).has_value());
    }
  }

  // And back: each session carries the accepting side's changes as well as the dialler's.
  auto answered = c.run(wiring::run_statement(
      c.core().session(), "INSERT INTO docs DOCUMENTS (:doc)",
      types::Value::Object{{"doc", types::Value(types::ValueObject{{"_id", types::Value("from-c")},
                                                                   {"text", types::Value("and back")}})}}));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(a.run(wiring::count_reaches(a.core(), 2, time::Duration(30s)), 40s), 2u) << a.diagnostics();

  // An attachment of 200 KiB, several chunks of one session's messages, linked by a document.
  std::vector<std::uint8_t> content(200 * 1024);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xff);
  auto attachments_a = a.core().attachments();
  auto made = a.run(attachments_a->new_attachment_from_source(peer::attachments::BytesSource{content}));
  ASSERT_TRUE(made) << made.error().message();
  const types::AttachmentId id = made->id();
  auto linked = a.run(wiring::run_statement(
      a.core().session(),
      "INSERT INTO COLLECTION docs (file ATTACHMENT) DOCUMENTS ({'_id': 'with-file', 'file': :file})",
      types::Value::Object{{"file", types::Value(types::ValueObject{
                                        {"id", types::Value(id.to_string())},
                                        {"len", types::Value::u64(content.size())},
                                        {"metadata", types::Value(types::ValueObject{{"name", types::Value("f.bin")}})}})}}));
  ASSERT_TRUE(linked) << linked.error();
  ASSERT_EQ(b.run(wiring::count_reaches(b.core(), 3, time::Duration(30s)), 40s), 3u) << b.diagnostics();
  ASSERT_EQ(c.run(wiring::count_reaches(c.core(), 3, time::Duration(30s)), 40s), 3u) << c.diagnostics();

  // B fetches it from A, then C from B: C's only neighbour is B.
  for (Node* n : {&b, &c}) {
    SCOPED_TRACE(n == &b ? "B" : "C");
    auto store = n->core().attachments();
    // A host asking just after a document arrived waits for its links to be recorded first.
    auto observed = n->run(n->core().application()->wait_attachments_observe());
    ASSERT_TRUE(observed) << observed.error();
    auto fetch = std::make_shared<core::two_instances::AttachmentFetch>();
    auto resolving = n->run(store->resolve_attachment(id, fetch->callback(fetch)));
    ASSERT_TRUE(resolving) << resolving.error().message();
    auto complete = fetch->wait(60s);
    ASSERT_TRUE(complete.has_value()) << n->diagnostics();
    auto bytes = n->run(store->read_complete_attachment(*complete));
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, content);
  }
}

}  // namespace
}  // namespace zelto::overlay_l2
