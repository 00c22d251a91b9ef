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

#include "overlay_l2/fixture.h"

namespace zelto::overlay_l2 {
namespace {

using namespace std::chrono_literals;
namespace wiring = core::two_instances::wiring;

// Whether the mesh of `node` reports the overlay up for `peer` within `limit` (the instance's clock).
bool reports_overlay_up(Node& node, const base::PeerPubkey& peer, time::Duration limit) {
  return node.run(overlay_up(node.mesh(), peer, limit), 30s);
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

  auto written = insert_document(a, "from-a", "over the overlay");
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
    auto replication = side.node->overlay_replication();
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
  auto answered = insert_document(c, "from-c", "and back");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(a.run(wiring::count_reaches(a.core(), 2, time::Duration(30s)), 40s), 2u) << a.diagnostics();

  // An attachment of 200 KiB, several chunks of one session's messages, linked by a document.
  std::vector<std::uint8_t> content(200 * 1024);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xff);
  auto linked = attach_in_document(a, "with-file", content);
  ASSERT_TRUE(linked) << linked.error();
  const types::AttachmentId id = *linked;
  ASSERT_EQ(b.run(wiring::count_reaches(b.core(), 3, time::Duration(30s)), 40s), 3u) << b.diagnostics();
  ASSERT_EQ(c.run(wiring::count_reaches(c.core(), 3, time::Duration(30s)), 40s), 3u) << c.diagnostics();

  // B fetches it from A, then C from B: C's only neighbour is B.
  for (Node* n : {&b, &c}) {
    SCOPED_TRACE(n == &b ? "B" : "C");
    auto fetch = resolve_attachment(*n, id);
    ASSERT_TRUE(fetch) << fetch.error();
    auto bytes = fetched_bytes(*n, **fetch, 60s);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, content);
  }
}

}  // namespace
}  // namespace zelto::overlay_l2
