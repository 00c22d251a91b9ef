// The client transport's event loop over a recording manager: configured servers, servers from
// `transports_discovered_peers`, the watchdog on the virtual clock, and the peer records.
#include "transport_websocket/client/websocket_client.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "transport_websocket/client/test_fixture.h"
#include "transport_websocket/client/message_stream.h"
#include "transports/network/external_peers.h"

namespace zelto::transport_websocket::client {
namespace {

using testing::WsBed;
using types::DiscoveredPeer;
using types::DiscoveredPeerType;


class ClientLoop : public ::testing::Test {
 protected:
  void start() {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<WebsocketClientPlatformEvent>();
    commands.emplace(std::move(tx));
    handle.emplace(create_websocket_client_transport(transports::LocalAnnounceData{}, bed.manager, {}, std::move(rx),
                                                     bed.registry));
    bed.vt.run_until_idle();
  }
  void add(std::string url, std::optional<std::uint32_t> hint = std::nullopt) {
    ASSERT_TRUE(commands->try_send({WebsocketClientPlatformEvent::Kind::AddUrl, testing::parse_url(url), hint}).has_value());
    bed.vt.run_until_idle();
  }
  void remove(std::string url) {
    ASSERT_TRUE(commands->try_send({WebsocketClientPlatformEvent::Kind::RemoveUrl, testing::parse_url(url), std::nullopt}).has_value());
    bed.vt.run_until_idle();
  }
  void set_discovered(std::vector<DiscoveredPeer> peers) {
    bed.set_param(transports::kDiscoveredPeersParameter, types::discovered_peers_to_value(peers));
    bed.vt.run_until_idle();
  }
  const WebsocketClientRemotePeer& reported(std::size_t i) {
    return static_cast<const WebsocketClientRemotePeer&>(*bed.fake->peers.at(i));
  }
  std::string id_of(std::size_t i) { return std::to_string(reported(i).id().value); }

  WsBed bed;
  std::optional<runtime::mpsc::Sender<WebsocketClientPlatformEvent>> commands;
  std::optional<utils::KronTaskHandle<void>> handle;
};

DiscoveredPeer peer(std::string url, std::optional<DiscoveredPeerType> type) {
  return DiscoveredPeer{testing::parse_url(url), std::nullopt, type};
}

TEST_F(ClientLoop, ConfiguredServersAreAnnouncedOnceAndAgainUnderANewIdWhenTheirHintChanges) {
  start();
  add("wss://a.example/", 1);
  add("wss://a.example/", 1);
  ASSERT_EQ(bed.fake->peers.size(), 1u);
  const auto first = id_of(0);
  add("wss://a.example/", 2);
  ASSERT_EQ(bed.fake->peers.size(), 2u);
  const auto second = id_of(1);
  EXPECT_NE(first, second);
  // Differing only by the trailing slash is another server.
  add("wss://a.example", 2);
  ASSERT_EQ(bed.fake->peers.size(), 3u);
  remove("wss://never.example/");
  remove("wss://a.example/");
  EXPECT_EQ(bed.fake->event_log(),
            (std::vector<std::string>{"appeared " + first, "disappeared " + first, "appeared " + second,
                                      "appeared " + id_of(2), "disappeared " + second}));

  const auto& p = reported(1);
  EXPECT_EQ(p.connection_type(), DiscoveredPeerType::Force);
  EXPECT_EQ(p.fields().routing_hint, std::optional<std::uint32_t>(2));
  EXPECT_EQ(p.transport_id().value, 9u);
  EXPECT_EQ(p.transport_type(), transports::LegacyTransport::Websocket);
  EXPECT_EQ(p.role(), transports::ConnectionRole::Client);
  EXPECT_FALSE(p.remote_announce().has_value());
  EXPECT_FALSE(p.peer_key().has_value());
  EXPECT_EQ(p.discovery_info().source, "user");
  EXPECT_EQ(p.discovery_info().details, types::Value(types::ValueObject{{"url", types::Value("wss://a.example/")}}));
  EXPECT_TRUE(p.debug().starts_with("WebsocketClientRemotePeer { id: ConnectionId(" + second + "), transport_id: "));
  EXPECT_NE(p.debug().find("connect_address: wss://a.example/, routing_hint: Some(2), connection_type: Force }"),
            std::string::npos);
}

TEST_F(ClientLoop, ReferencesWithTheSameUrlTextAreTheSamePeerWhateverTheirDiscoveryInfo) {
  WebsocketClientRemotePeerRef a("wss://a.example/", transports::DiscoveryInfo("user", types::Value(1)));
  WebsocketClientRemotePeerRef b("wss://a.example/", transports::DiscoveryInfo("other", types::Value(2)));
  WebsocketClientRemotePeerRef c("wss://a.example", transports::DiscoveryInfo("user", types::Value(1)));
  EXPECT_TRUE(a.is_same_peer(b));
  EXPECT_FALSE(a.is_same_peer(c));
}

TEST_F(ClientLoop, DiscoveredPeersOfBothSchemesAreAnnouncedAndWithdrawnAndOtherSchemesIgnored) {
  set_discovered({peer("wss://x.example/", std::nullopt), peer("ws://127.0.0.1:5/", DiscoveredPeerType::Force),
                  peer("tcp://127.0.0.1:5", DiscoveredPeerType::Force)});
  start();
  ASSERT_EQ(bed.fake->peers.size(), 2u);
  const auto& a = reported(0).fields().connect_address.scheme() == "wss" ? reported(0) : reported(1);
  const auto& b = &a == &reported(0) ? reported(1) : reported(0);
  EXPECT_EQ(a.connection_type(), DiscoveredPeerType::Candidate);
  EXPECT_FALSE(a.fields().routing_hint.has_value());
  EXPECT_EQ(b.connection_type(), DiscoveredPeerType::Force);
  const auto ws_id = std::to_string(b.id().value);
  // A changed type is another entry: the old one goes, the new one comes.
  set_discovered({peer("wss://x.example/", std::nullopt), peer("ws://127.0.0.1:5/", DiscoveredPeerType::Candidate)});
  ASSERT_EQ(bed.fake->peers.size(), 3u);
  auto log = bed.fake->event_log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2], "disappeared " + ws_id);
  EXPECT_EQ(log[3], "appeared " + id_of(2));
}

TEST_F(ClientLoop, TheWatchdogReannouncesAConfiguredServerTheManagerForgot) {
  start();
  add("wss://a.example/", 3);
  add("wss://b.example/");
  ASSERT_EQ(bed.fake->peers.size(), 2u);
  bed.fake->forget(reported(0).id().value);
  bed.vt.advance(std::chrono::seconds(599));
  bed.vt.run_until_idle();
  EXPECT_EQ(bed.fake->peers.size(), 2u);
  bed.vt.advance(std::chrono::seconds(1));
  bed.vt.run_until_idle();
  ASSERT_EQ(bed.fake->peers.size(), 3u);
  EXPECT_EQ(std::string(reported(2).fields().connect_address.buffer()), "wss://a.example/");
  EXPECT_EQ(reported(2).fields().routing_hint, std::optional<std::uint32_t>(3));
  EXPECT_NE(reported(2).id().value, reported(0).id().value);
  EXPECT_EQ(bed.count_matching("counter_increment zelto.transport.websocket.watchdog_reinjections_count"), 1u);
  EXPECT_EQ(bed.sink->messages(logging::Level::Warn, kClientLogTarget),
            (std::vector<std::string>{"WebSocket watchdog: connection lost from all state maps, re-injecting"}));
  // The old id is not withdrawn; the next tick finds both tracked.
  EXPECT_EQ(bed.fake->event_log().size(), 3u);
  bed.vt.advance(std::chrono::seconds(600));
  bed.vt.run_until_idle();
  EXPECT_EQ(bed.fake->peers.size(), 3u);
  // A later RemoveUrl withdraws the new id.
  remove("wss://a.example/");
  EXPECT_EQ(bed.fake->event_log().back(), "disappeared " + id_of(2));
}

TEST_F(ClientLoop, AWatchdogIntervalOfZeroNeverRunsAndClosingTheChannelEndsTheLoopWithoutWithdrawals) {
  bed.set_param("transports_websocket_watchdog_interval_secs", types::Value(std::uint64_t{0}));
  start();
  add("wss://a.example/");
  bed.fake->forget(reported(0).id().value);
  bed.vt.advance(std::chrono::hours(24));
  bed.vt.run_until_idle();
  EXPECT_EQ(bed.fake->peers.size(), 1u);
  commands.reset();
  bed.vt.run_until_idle();
  EXPECT_TRUE(handle->is_finished());
  EXPECT_EQ(bed.fake->event_log(), (std::vector<std::string>{"appeared " + id_of(0)}));
  EXPECT_EQ(bed.sink->messages(logging::Level::Debug, kClientLogTarget),
            (std::vector<std::string>{"WebSocket client transport event loop ending"}));
}

}  // namespace
}  // namespace zelto::transport_websocket::client
