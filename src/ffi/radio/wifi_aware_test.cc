// The Wi-Fi Aware seam from the host's side: its event calls read back from the channel (texts
// parsed as announces, ports and protocols cut to their widths), and the platform objects'
// calls with their texts.
#include "ffi/radio/wifi_aware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/test_sink.h"
#include "zelto.h"

namespace zelto::ffi::wifi_aware_tests {
namespace {

namespace wa = peer::subsystems::transport::wifi_aware;
using peer::subsystems::transport::WifiAwarePlatformEvent;

// A discovery announce: version 2 and a network id.
constexpr const char* kAnnounce = "Q2CGAQIDBA";

struct Channel {
  Channel() {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<WifiAwarePlatformEvent>();
    handle.emplace(WifiAwareTransportHandle{std::move(tx)});
    receiver.emplace(std::move(rx));
  }
  std::vector<WifiAwarePlatformEvent> drain() {
    std::vector<WifiAwarePlatformEvent> out;
    for (int i = 0; i < 100; ++i) {
      auto e = receiver->try_recv();
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }
  WifiAwareTransportHandle* h() { return &*handle; }
  std::optional<WifiAwareTransportHandle> handle;
  std::optional<runtime::mpsc::Receiver<WifiAwarePlatformEvent>> receiver;
};

TEST(WifiAwareSeam, NetworkDidCreateCutsPortAndProtocolToTheirWidths) {
  struct Case {
    int port;
    int protocol;
    std::uint16_t want_port;
    std::optional<std::uint8_t> want_protocol;
  } cases[] = {
      {4040, -1, 4040, std::nullopt}, {4040, 6, 4040, 6}, {70000, 262, 4464, 6}, {-1, 0, 0xFFFF, 0},
  };
  Channel ch;
  for (const Case& c : cases) {
    zelto_wifi_aware_client_network_did_create(ch.h(), kAnnounce, 77, 3, "fe80::1", c.port, c.protocol);
    auto events = ch.drain();
    ASSERT_EQ(events.size(), 1u);
    const auto* created = std::get_if<wa::NetworkDidCreate>(&events[0]);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->announce.raw, kAnnounce);
    EXPECT_EQ(created->address, "fe80::1");
    EXPECT_EQ(created->network_token, 77u);
    EXPECT_EQ(created->scope_id, 3u);
    EXPECT_EQ(created->port, c.want_port) << c.port;
    EXPECT_EQ(created->protocol, c.want_protocol) << c.protocol;
  }
}

TEST(WifiAwareSeam, AnAnnounceThatDoesNotParsePostsNothing) {
  Channel ch;
  logging::LogCapture log;
  for (const char* text : {"", "Q2CGAQIDB", "C*"}) {
    zelto_wifi_aware_client_peer_appeared(ch.h(), text);
    zelto_wifi_aware_client_network_did_create(ch.h(), text, 1, 1, "fe80::1", 1, 1);
    EXPECT_EQ(log.count("Invalid announce string: " + std::string(text)), 2u) << text;
  }
  EXPECT_TRUE(ch.drain().empty());
  zelto_wifi_aware_client_peer_disappeared(ch.h(), kAnnounce);
  zelto_wifi_aware_client_peer_did_not_connect(ch.h(), kAnnounce, 9);
  auto events = ch.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<wa::PeerDisappeared>(events[0]).announce.raw, kAnnounce);
  EXPECT_EQ(std::get<wa::PeerDidNotConnect>(events[1]).network_token, 9u);
}

TEST(WifiAwareSeam, EventsKeepTheirOrderAsClientOrServerRecords) {
  Channel ch;
  zelto_wifi_aware_client_scanning_state_changed(ch.h(), 1, 11);
  zelto_wifi_aware_server_advertising_state_changed(ch.h(), 0, 1);
  zelto_wifi_aware_server_network_scope_id_added(ch.h(), 5);
  zelto_wifi_aware_server_network_scope_id_removed(ch.h(), 5);
  zelto_wifi_aware_client_go_offline_request(ch.h());
  zelto_wifi_aware_server_go_online_request(ch.h());
  auto events = ch.drain();
  std::vector<std::size_t> kinds;
  for (const auto& e : events) kinds.push_back(e.index());
  EXPECT_EQ(kinds, (std::vector<std::size_t>{2, 7, 7, 7, 5, 7}));
  const auto& scanning = std::get<wa::ScanningStateChanged>(events[0]);
  EXPECT_EQ(scanning.condition, transports::TransportCondition::WifiDisabled);
  EXPECT_EQ(std::get<wa::ServerEvent>(events[2]).index(), 1u);
  EXPECT_EQ(std::get<wa::ServerEvent>(events[5]).index(), 4u);
  // Freeing posts nothing; once the receiver is gone posting drops quietly.
  zelto_wifi_aware_transport_free_handle(new WifiAwareTransportHandle{*ch.handle});
  EXPECT_TRUE(ch.drain().empty());
  ch.receiver.reset();
  zelto_wifi_aware_client_go_online_request(ch.h());
}

struct Calls {
  std::vector<std::string> seen;
  static Calls& of(void* c) { return *static_cast<Calls*>(c); }
};

TEST(WifiAwareSeam, PlatformsPassTextsInEachRolesOrder) {
  WifiAwareClientCallbacks_t client{
      [](void* c, const char* service, const char* announce) {
        Calls::of(c).seen.push_back(std::string("search ") + service + " " + announce);
      },
      [](void* c) { Calls::of(c).seen.emplace_back("stop searching"); },
      [](void* c, const char* remote, std::uint64_t token) {
        Calls::of(c).seen.push_back(std::string("create ") + remote + " " + std::to_string(token));
      },
      [](void* c, const char* remote, std::uint64_t token) {
        Calls::of(c).seen.push_back(std::string("cancel ") + remote + " " + std::to_string(token));
      },
      [](void* c, const char* remote, std::uint64_t a, std::uint64_t b) {
        Calls::of(c).seen.push_back(std::string("client peer ") + remote + " " + std::to_string(a) + " " + std::to_string(b));
      },
  };
  WifiAwareServerCallbacks_t server{
      [](void* c, const char* announce, const char* service, std::uint16_t port) {
        Calls::of(c).seen.push_back(std::string("advertise ") + announce + " " + service + " " + std::to_string(port));
      },
      [](void* c) { Calls::of(c).seen.emplace_back("stop advertising"); },
      [](void* c, const char* remote, std::uint64_t v) {
        Calls::of(c).seen.push_back(std::string("server peer ") + remote + " " + std::to_string(v));
      },
      [](void* c, std::uint64_t p, std::uint64_t v) {
        Calls::of(c).seen.push_back("parameter " + std::to_string(p) + " " + std::to_string(v));
      },
  };
  ASSERT_TRUE(check_wifi_aware_client_callbacks(client));
  ASSERT_TRUE(check_wifi_aware_server_callbacks(server));
  Calls calls;
  FfiWifiAwareClientPlatform c(RetainedContext(std::nullopt, &calls, nullptr, nullptr), client);
  FfiWifiAwareServerPlatform s(RetainedContext(std::nullopt, &calls, nullptr, nullptr), server);
  auto remote = transports::RemoteDiscoveryAnnounce::from_str(kAnnounce);
  ASSERT_TRUE(remote.has_value());
  transports::LocalDiscoveryAnnounce local;
  const std::string local_text = local.display();
  auto hello = transports::RemoteHelloAnnounce::from_str("RL");
  ASSERT_TRUE(hello.has_value());
  c.start_searching("svc", local);
  c.create_network(*remote, 1);
  c.cancel_network(*remote, 2);
  c.update_peer(*remote, 3, 4);
  c.stop_searching();
  s.start_advertising(local, "svc", 4040);
  s.update_peer(*hello, 5);
  s.update_parameter_u64(6, 7);
  s.stop_advertising();
  EXPECT_EQ(calls.seen, (std::vector<std::string>{
                            "search svc " + local_text, std::string("create ") + kAnnounce + " 1",
                            std::string("cancel ") + kAnnounce + " 2", std::string("client peer ") + kAnnounce + " 3 4",
                            "stop searching", "advertise " + local_text + " svc 4040",
                            "server peer " + hello->to_string_that_will_not_be_reserialized() + " 5", "parameter 6 7",
                            "stop advertising"}));

  WifiAwareServerCallbacks_t missing = server;
  missing.update_parameter_u64 = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(check_wifi_aware_server_callbacks(missing));
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("`.update_parameter_u64` of type `UpdateParameterU64Cb`"), std::string::npos) << text;
}

}  // namespace
}  // namespace zelto::ffi::wifi_aware_tests
