// Replication over the overlay across a host's switch of data sync: two instances as neighbours on
// a veth link (A here, B in a namespace of its own), each with replication over the overlay on
// beside the overlay itself, so that documents go over the overlay's document stream and
// attachments over its attachment stream. A host switches data sync off and on again on both while
// their L2 session stays up, or opens both with it off and switches it on once the session is up:
// within seconds of the switch both streams carry again what was written or asked for meanwhile
// and what comes after.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "overlay_l2/fixture.h"

namespace zelto::overlay_l2 {
namespace {

using namespace std::chrono_literals;
namespace wiring = core::two_instances::wiring;

// 64 KiB: a few of a session's messages.
std::vector<std::uint8_t> attachment_content() {
  std::vector<std::uint8_t> c(64 * 1024);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>((i * 37 + i / 241) & 0xff);
  return c;
}

struct Neighbours {
  // `here`, `there`: the names of the veth link's ends, distinct per test.
  Neighbours(std::string here, std::string there, bool data_sync_off)
      : ab(std::move(here), std::move(there), "169.254.74.1", "169.254.74.2") {
    types::ValueObject parameters{{"replication_over_ovl", types::Value(true)}};
    if (data_sync_off) parameters.insert_or_assign("data_sync_enabled", types::Value(false));
    if (!ab.error().empty()) return;
    a.emplace("sync-a", std::nullopt, std::vector<std::string>{"169.254.74.2"}, parameters);
    b.emplace("sync-b", ab.far_pid(), std::vector<std::string>{}, parameters);
    key_a = a->key();
    key_b = b->key();
    // The lower overlay address dials both streams.
    a_dials = auth::link::PeerAddress::from(key_a).octets() < auth::link::PeerAddress::from(key_b).octets();
  }

  // Empty when both run with their L2 session up, else what failed.
  std::string start() {
    if (!ab.error().empty()) return ab.error();
    for (Node* n : {&*a, &*b}) wiring::subscribe(n->core());
    b->start_udp();
    a->start_udp();
    if (!a->run(overlay_up(a->mesh(), key_b, std::chrono::seconds(30)), 40s)) return "no session at A: " + a->diagnostics();
    if (!b->run(overlay_up(b->mesh(), key_a, std::chrono::seconds(30)), 40s)) return "no session at B: " + b->diagnostics();
    return "";
  }

  // As a host switches it, on both.
  std::string set_data_sync(bool on) {
    for (Node* n : {&*a, &*b}) {
      auto done = n->run(wiring::run_statement(n->core().session(),
                                               std::string("ALTER SYSTEM SET data_sync_enabled = ") + (on ? "true" : "false"),
                                               {}));
      if (!done) return done.error();
    }
    return "";
  }

  // How many documents B holds once it holds `want`, or when `limit` has passed.
  std::uint64_t b_reaches(std::uint64_t want, std::chrono::seconds limit) {
    return b->run(wiring::count_reaches(b->core(), want, time::Duration(limit)), limit + 10s);
  }

  // Whether the dialler holds a document and an attachment session with the other (`held`), or
  // neither, looked at every 20 ms until it does or `limit` has passed.
  bool dialler_sessions(bool held, std::chrono::milliseconds limit) {
    Node& dialler = a_dials ? *a : *b;
    const base::PeerPubkey& remote = a_dials ? key_b : key_a;
    auto replication = dialler.overlay_replication();
    if (!replication) return false;
    const auto looks = [&] {
      const bool doc = replication->doc_sessions()->entry(remote).has_value();
      const bool blob = replication->blob_sessions()->entry(remote).has_value();
      return held ? doc && blob : !doc && !blob;
    };
    for (auto waited = 0ms; waited < limit; waited += 20ms) {
      if (looks()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return looks();
  }

  test_support::VethLink ab;
  std::optional<Node> a, b;
  base::PeerPubkey key_a, key_b;
  bool a_dials = false;
};

TEST(OverlayL2DataSync, SwitchedOffAndOnWhileTheSessionStaysUpBothStreamsResume) {
  ZELTO_RUN_IN_NETNS();
  Neighbours n("l2s", "l2t", false);
  ASSERT_EQ(n.start(), "");
  const auto content = attachment_content();
  auto before = insert_document(*n.a, "before", "on");
  ASSERT_TRUE(before) << before.error();
  ASSERT_EQ(n.b_reaches(1, 30s), 1u) << n.b->diagnostics();
  auto id = attach_in_document(*n.a, "with-file", content);
  ASSERT_TRUE(id) << id.error();
  ASSERT_EQ(n.b_reaches(2, 10s), 2u);
  ASSERT_TRUE(n.dialler_sessions(true, 10s));

  // Off: a document written and an attachment asked for meanwhile end both sessions, whose
  // machines refuse what they are handed.
  ASSERT_EQ(n.set_data_sync(false), "");
  auto while_off = insert_document(*n.a, "while-off", "off");
  ASSERT_TRUE(while_off) << while_off.error();
  auto fetch = resolve_attachment(*n.b, *id);
  ASSERT_TRUE(fetch) << fetch.error();
  EXPECT_TRUE(n.dialler_sessions(false, 10s)) << "a session outlived the switch";
  EXPECT_EQ(n.b->run(wiring::count_all(n.b->core().session())).value_or(0), 2u);

  // On again, the L2 session up throughout: what waited arrives, and so does what comes next.
  ASSERT_TRUE(n.a->run(overlay_up(n.a->mesh(), n.key_b, std::chrono::seconds(1)), 5s));
  ASSERT_EQ(n.set_data_sync(true), "");
  EXPECT_EQ(n.b_reaches(3, 10s), 3u) << n.b->diagnostics();
  auto bytes = fetched_bytes(*n.b, **fetch, 10s);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, content);
  auto after = insert_document(*n.a, "after", "on again");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(n.b_reaches(4, 10s), 4u);
  EXPECT_TRUE(n.dialler_sessions(true, 1s));
}

TEST(OverlayL2DataSync, ASessionThatCameUpWhileDataSyncWasOffReplicatesOnceItIsSwitchedOn) {
  ZELTO_RUN_IN_NETNS();
  Neighbours n("l2u", "l2v", true);
  ASSERT_EQ(n.start(), "");
  const auto content = attachment_content();
  auto while_off = insert_document(*n.a, "while-off", "off");
  ASSERT_TRUE(while_off) << while_off.error();
  auto id = attach_in_document(*n.a, "with-file", content);
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(n.dialler_sessions(false, 0ms)) << "a session started with data sync off";

  ASSERT_EQ(n.set_data_sync(true), "");
  EXPECT_EQ(n.b_reaches(2, 10s), 2u) << n.b->diagnostics();
  auto fetch = resolve_attachment(*n.b, *id);
  ASSERT_TRUE(fetch) << fetch.error();
  auto bytes = fetched_bytes(*n.b, **fetch, 10s);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, content);
  EXPECT_TRUE(n.dialler_sessions(true, 1s));
}

}  // namespace
}  // namespace zelto::overlay_l2
