#include "presence/graph.h"

#include <gtest/gtest.h>

#include "presence/local/events.h"
#include "presence/local/presence_test_support.h"
#include "test_support/run.h"

namespace zelto::presence {
namespace {

using namespace local::testing;
using test_support::run_with_input;
using transports::LegacyTransport;

// jq as the outside reader of the JSON we write.
std::string jq(const std::string& filter, const std::string& json) {
  int status = 0;
  std::string out = run_with_input("jq -c " + test_support::shell_quote(filter), json, &status);
  EXPECT_EQ(test_support::exit_code(status), 0) << filter << "\n" << json;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

local::State state_with_neighbour() {
  local::State s(local_peer(key(0x50), "me"),
                 local::VersionRange{sync_docs::protocol::ProtocolVersion::V20, sync_docs::protocol::ProtocolVersion::V27,
                                     false});
  local::apply_event(s, phy(1, key(0x60), 6), 1);
  local::apply_event(s, joined(1), 1);
  return s;
}

MultihopPeerV3 doc(std::uint8_t k, std::vector<std::pair<std::uint8_t, Slot>> neighbours, std::string name = "far") {
  MultihopPeerV3 r;
  r.peer_key = key(k);
  r.d = std::move(name);
  r.o = transports::AnnounceOs::Android;
  r.r = PeerVersionInfo{"4.1.0", '2', 20, 27};
  std::uint32_t n = 1;
  for (auto [nk, slot] : neighbours) {
    PeerConnections pc;
    pc.p = key(nk);
    pc.slot(slot) = ConnectionInfo{1, 2048, false};
    r.c.peers[n++] = pc;
  }
  return r;
}

TEST(PresenceGraph, EveryPeerCarriesItsThirteenKeysInOrder) {
  auto s = state_with_neighbour();
  auth::keys::SignedInfo info(std::vector<std::uint8_t>{'{', '"', 'a', '"', ':', '1', '}'}, {1});
  local::apply_event(s, local::PeerInfoMetadata{{}, transports::ConnectionId{1}, LegacyTransport::Tcp, info, std::nullopt},
                     2);
  const std::string json = presence_graph(s).to_json();
  EXPECT_EQ(jq("[.localPeer, .remotePeers[]] | map(keys_unsorted)", json),
            std::string("[") +
                R"(["address","peerKey","peerKeyString","deviceName","os","isConnectedToZeltoCloud","isCompatible",)"
                R"("zeltoSdkVersion","connections","peerMetadata","peerInfo","identityServiceMetadata",)"
                R"("identityServiceInfo"],)"
                R"(["address","peerKey","peerKeyString","deviceName","os","isConnectedToZeltoCloud","isCompatible",)"
                R"("zeltoSdkVersion","connections","peerMetadata","peerInfo","identityServiceMetadata",)"
                R"("identityServiceInfo"]])");
  EXPECT_EQ(jq("[.localPeer, .remotePeers[]] | map(.peerInfo == .peerMetadata and "
               ".identityServiceInfo == .identityServiceMetadata and .address.pubkey == .peerKey) | all",
               json),
            "true");
  EXPECT_EQ(jq(".remotePeers[0] | [.deviceName, .os, .isCompatible, .zeltoSdkVersion, .peerMetadata]", json),
            R"(["peer",null,null,null,{"a":1}])");
  EXPECT_EQ(jq(".localPeer | [.deviceName, .os, .isCompatible, .zeltoSdkVersion, .connections[0].connectionType]", json),
            R"(["me","Linux",true,"4.0.0","AccessPoint"])");
  EXPECT_EQ(jq(".localPeer.connections[0] | [.id, .peerKeyString1, .peerKeyString2]", json),
            "[\"" + key(0x50).to_string() + "<->" + key(0x60).to_string() + ":AccessPoint\",\"" +
                key(0x50).to_string() + "\",\"" + key(0x60).to_string() + "\"]");
}

TEST(PresenceGraph, PeersBeyondNeighboursAndPruning) {
  auto s = state_with_neighbour();
  // Neighbour 0x60 reports 0x70 and 0x70 reports it back; the local peer's own document names
  // the neighbour. 0x55 and 0x80 each claim a link to 0x70 that 0x70 does not report. Records are
  // taken in key order and a link is also given to a far end already placed: 0x80's claim comes
  // after 0x70 and so stands on both ends, 0x55's comes before and is pruned with its peer.
  std::vector<MultihopPeerV3> docs{
      doc(0x70, {{0x60, Slot::w}}, "two hops"),
      doc(0x60, {{0x70, Slot::w}, {0x50, Slot::t}}, "neighbour doc"),
      doc(0x80, {{0x70, Slot::g}}),
      doc(0x55, {{0x70, Slot::g}}),
      doc(0x50, {{0x60, Slot::t}}, "me"),
  };
  const std::string json = presence_graph(s, docs).to_json();
  EXPECT_EQ(jq("[.remotePeers[].peerKey[0]]", json), "[96,112,128]");
  // The direct view's name stays; the document adds OS, compatibility and SDK version it lacked.
  EXPECT_EQ(jq(".remotePeers[0] | [.deviceName, .os, .isCompatible, .zeltoSdkVersion]", json),
            R"(["peer","Android",true,"4.1.0"])");
  EXPECT_EQ(jq(".remotePeers[0].connections | map(.connectionType)", json), R"(["AccessPoint","WebSocket"])");
  EXPECT_EQ(jq(".remotePeers[1].connections | map(.connectionType)", json), R"(["WebSocket","Bluetooth"])");

  // Without any directly connected peer no document is shown.
  local::State alone(local_peer(key(0x50)), local::VersionRange{});
  EXPECT_EQ(jq(".remotePeers", presence_graph(alone, docs).to_json()), "[]");
}

TEST(PresenceGraph, OrderOfRecordsDoesNotChangeTheGraph) {
  auto s = state_with_neighbour();
  std::vector<MultihopPeerV3> docs{
      doc(0x60, {{0x70, Slot::w}}),
      doc(0x70, {{0x60, Slot::w}, {0x90, Slot::a}}),
      doc(0x90, {}),
  };
  const std::string first = presence_graph(s, docs).to_json();
  std::reverse(docs.begin(), docs.end());
  EXPECT_EQ(presence_graph(s, docs).to_json(), first);
}

TEST(PresenceGraph, CloudAndBluetoothSlots) {
  auto s = state_with_neighbour();
  local::apply_event(s, phy(2, key(0x61), 7, LegacyTransport::Websocket), 1);
  local::apply_event(s, joined(2, LegacyTransport::Websocket, 1, true), 1);
  // Slots "g" and "l" both show one Bluetooth connection; "h" shows the cloud.
  std::vector<MultihopPeerV3> docs{doc(0x60, {{0x70, Slot::g}, {0x71, Slot::h}}), doc(0x70, {{0x60, Slot::l}})};
  const std::string json = presence_graph(s, docs).to_json();
  EXPECT_EQ(jq(".localPeer.isConnectedToZeltoCloud", json), "true");
  EXPECT_EQ(jq("[.remotePeers[].peerKey[0]]", json), "[96,112]");
  EXPECT_EQ(jq(".remotePeers[0] | [.isConnectedToZeltoCloud, (.connections | map(.connectionType))]", json),
            R"([true,["AccessPoint","Bluetooth"]])");
}

}  // namespace
}  // namespace zelto::presence
