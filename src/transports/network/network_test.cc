#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <filesystem>

#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "runtime/test_util.h"
#include "service_registry/service_registry.h"
#include "transports/network/external_peers.h"
#include "transports/network/interfaces.h"
#include "utils/task_executor.h"

namespace zelto::transports {
namespace {

using types::Value;
using O = types::ValueObject;

TEST(Interfaces, NamesAreClassified) {
  struct Case {
    const char* name;
    bool loopback;
    bool awdl;
  };
  const Case cases[] = {{"lo", true, false},    {"LO0", true, false},  {"awdl0", false, true},
                        {"llw0", false, true},  {"AWDL1", false, true}, {"en0", false, false},
                        {"eth0", false, false}, {"l", false, false}};
  for (const auto& c : cases) {
    Interface i{c.name, {}};
    EXPECT_EQ(i.is_loopback(), c.loopback) << c.name;
    EXPECT_EQ(i.is_awdl(), c.awdl) << c.name;
  }
}

// A hand-made address list as getifaddrs would give it.
struct FakeList {
  std::vector<ifaddrs> entries;
  std::vector<std::unique_ptr<sockaddr_storage>> addrs;
  std::vector<std::string> names;

  void add(const char* name, unsigned flags, const sockaddr* sa, std::size_t len) {
    names.emplace_back(name);
    ifaddrs e{};
    e.ifa_flags = flags;
    if (sa != nullptr) {
      auto s = std::make_unique<sockaddr_storage>();
      std::memcpy(s.get(), sa, len);
      e.ifa_addr = reinterpret_cast<sockaddr*>(s.get());
      addrs.push_back(std::move(s));
    }
    entries.push_back(e);
  }
  void add_v4(const char* name, unsigned flags, const char* text) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &in.sin_addr);
    add(name, flags, reinterpret_cast<sockaddr*>(&in), sizeof in);
  }
  void add_v6(const char* name, unsigned flags, const char* text) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &in6.sin6_addr);
    add(name, flags, reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  }
  void add_link(const char* name) {
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    add(name, IFF_UP, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
  }
  const ifaddrs* link() {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      entries[i].ifa_name = names[i].data();
      entries[i].ifa_next = i + 1 < entries.size() ? &entries[i + 1] : nullptr;
    }
    return entries.empty() ? nullptr : entries.data();
  }
};

TEST(Interfaces, UsableAddressesAreGroupedByName) {
  FakeList l;
  l.add_link("lo");
  l.add_v4("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1");
  l.add_v6("lo", IFF_UP | IFF_LOOPBACK, "::1");
  l.add_v4("utun0", IFF_UP | IFF_POINTOPOINT, "127.0.1.1");  // point-to-point: never listed
  l.add_v6("utun0", IFF_UP | IFF_POINTOPOINT, "fe80::1");
  l.add_link("eth1");                     // only a link-layer address: not listed
  l.add("eth2", IFF_UP, nullptr, 0);      // no address at all
  l.add_v6("eth0", IFF_UP, "fe80::abcd");
  auto list = interfaces_from(l.link());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "lo");
  ASSERT_EQ(list[0].addresses.size(), 2u);
  EXPECT_EQ(list[0].addresses[0].to_string(), "127.0.0.1");
  EXPECT_EQ(list[0].addresses[1].to_string(), "::1");
  EXPECT_EQ(list[1].name, "eth0");
  ASSERT_EQ(list[1].addresses.size(), 1u);
  EXPECT_EQ(list[1].addresses[0].to_string(), "fe80::abcd");
  EXPECT_TRUE(interfaces_from(nullptr).empty());
}

TEST(Interfaces, ThisMachinesLoopbackIsListed) {
  auto list = get_interfaces();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  auto lo = std::find_if(list->begin(), list->end(), [](const Interface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->is_loopback());
  EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), boost::asio::ip::make_address("127.0.0.1")),
            lo->addresses.end());
  for (const auto& i : *list) EXPECT_FALSE(i.addresses.empty()) << i.name;
}

types::DiscoveredPeer peer(const char* url, types::DiscoveredPeerType type, std::optional<std::string> hint = {}) {
  types::DiscoveredPeer p;
  p.address = boost::urls::url(url);
  p.type = type;
  p.discovery_hint = std::move(hint);
  return p;
}

Value record(const char* url, const char* type) { return Value(O{{"address", Value(url)}, {"type", Value(type)}}); }

TEST(ExternalPeers, DiffPeers) {
  using T = types::DiscoveredPeerType;
  auto a = peer("tcp://a:1", T::Candidate), b = peer("tcp://b:1", T::Force), c = peer("tcp://c:1", T::Force);
  EXPECT_EQ(diff_peers({a, b}, {b, c}), (PeerChanges{{c}, {a}}));
  EXPECT_EQ(diff_peers({a, b}, {b, a}), PeerChanges{});
  EXPECT_EQ(diff_peers({}, {a}), (PeerChanges{{a}, {}}));
  // A record differing in any field is another peer.
  EXPECT_EQ(diff_peers({a}, {peer("tcp://a:1", T::Candidate, "hint")}),
            (PeerChanges{{peer("tcp://a:1", T::Candidate, "hint")}, {a}}));
}

class ExternalPeersTest : public ::testing::Test {
 protected:
  ExternalPeersTest() : rt_(runtime::testing::make_runtime(1)), executor_(rt_.handle()) {
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/dir/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    EXPECT_TRUE(registry_.register_service(configuration::ParameterStore::create(executor_, {file}, file)).has_value());
  }
  const configuration::ParameterStore& store() { return *registry_.get<configuration::ParameterStore>(); }
  void set(Value peers) {
    auto r = store().set_value(std::string(kDiscoveredPeersParameter), std::move(peers),
                               configuration::PersistMode::MemoryOnly);
    ASSERT_TRUE(r.has_value()) << r.error().debug_string();
  }
  PeerChanges poll(ExternalDiscoveredPeers& tracker) {
    auto r = rt_.block_on(tracker.poll());
    EXPECT_TRUE(r.has_value());
    return r.value_or(PeerChanges{});
  }
  runtime::Runtime rt_;
  utils::TaskExecutor executor_;
  service_registry::ServiceRegistry registry_;
};

TEST_F(ExternalPeersTest, PollReportsThePeersOfItsScheme) {
  using T = types::DiscoveredPeerType;
  set(Value::array({record("tcp://127.0.1.1:4040", "candidate"), record("udp://127.0.1.2:4040", "candidate"),
                    record("tcp://host.local:4040", "force"), record("tcp://host.local:4040", "force"),
                    record("tcps://127.0.1.3:4040", "force")}));
  ExternalDiscoveredPeers tcp("tcp", registry_);
  ExternalDiscoveredPeers udp("udp", registry_);
  ExternalDiscoveredPeers ws("ws", registry_);

  // The first poll answers at once with every matching peer (duplicates collapse).
  auto first = poll(tcp);
  EXPECT_EQ(first.added, (std::vector<types::DiscoveredPeer>{peer("tcp://127.0.1.1:4040", T::Candidate),
                                                            peer("tcp://host.local:4040", T::Force)}));
  EXPECT_TRUE(first.removed.empty());
  EXPECT_EQ(poll(udp).added, (std::vector<types::DiscoveredPeer>{peer("udp://127.0.1.2:4040", T::Candidate)}));
  EXPECT_EQ(poll(ws), PeerChanges{});

  // A changed type is one removal and one addition.
  set(Value::array({record("tcp://127.0.1.1:4040", "force"), record("udp://127.0.1.2:4040", "candidate"),
                    record("tcp://host.local:4040", "force")}));
  EXPECT_EQ(poll(tcp), (PeerChanges{{peer("tcp://127.0.1.1:4040", T::Force)}, {peer("tcp://127.0.1.1:4040", T::Candidate)}}));

  // A change that leaves this scheme's peers as they are reports nothing for it.
  set(Value::array({record("tcp://host.local:4040", "force"), record("tcp://127.0.1.1:4040", "force")}));
  EXPECT_EQ(poll(tcp), PeerChanges{});
  EXPECT_EQ(poll(udp), (PeerChanges{{}, {peer("udp://127.0.1.2:4040", T::Candidate)}}));
  EXPECT_EQ(tcp.known().size(), 2u);

  // An emptied parameter removes every peer.
  set(Value::array({}));
  EXPECT_EQ(poll(tcp).removed.size(), 2u);
}

}  // namespace
}  // namespace zelto::transports
