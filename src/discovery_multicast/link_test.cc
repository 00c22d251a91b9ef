// Multicast discovery on a real link: a veth pair inside network namespaces the test makes, this
// process on one end and the outside tools (python3, socat, ip) on the other, as a second host.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery_multicast/discovery.h"
#include "discovery_multicast/multicast_test_support.h"
#include "test_support/netns.h"
#include "test_support/temp_dir.h"
#include "transport_tcp/tcp_client.h"
#include "transport_tcp/test_fixture.h"

namespace zelto::discovery_multicast {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The far end's receiver: binds the group, joins it on its own address, and writes the first
// datagram's source, TTL and bytes (hex) to the output file, "ready" to another once it listens.
constexpr const char* kReceiver = R"(import socket,struct,sys,os
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
s.bind(('239.255.100.201',int(sys.argv[3])))
s.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,socket.inet_aton('239.255.100.201')+socket.inet_aton('10.77.0.2'))
s.setsockopt(socket.IPPROTO_IP,getattr(socket,'IP_RECVTTL',12),1)
s.settimeout(30)
open(sys.argv[2],'w').write('ready')
data,anc,flags,addr=s.recvmsg(2048,socket.CMSG_SPACE(4))
ttl=[struct.unpack('i',d[:4])[0] for (l,t,d) in anc if l==socket.IPPROTO_IP and t==socket.IP_TTL]
open(sys.argv[1]+'.tmp','w').write('%s %d %s'%(addr[0],ttl[0] if ttl else -1,data.hex()))
os.rename(sys.argv[1]+'.tmp',sys.argv[1])
)";

// The far end's listener for a change of port: writes the advertised port of every datagram it
// hears, in order, and a ".done" file once the last three carried the port given as its fourth
// argument (or after 50 datagrams).
constexpr const char* kPortListener = R"(import socket,sys,os
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
s.bind(('239.255.100.201',int(sys.argv[3])))
s.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,socket.inet_aton('239.255.100.201')+socket.inet_aton('10.77.0.2'))
s.settimeout(30)
open(sys.argv[2],'w').write('ready')
want=int(sys.argv[4])
ports=[]
while len(ports)<50 and ports[-3:]!=[want]*3:
  data=s.recv(2048)
  i=data.find(b'\x64port\x19')
  ports.append(int.from_bytes(data[i+6:i+8],'big') if i>=0 else -1)
  open(sys.argv[1]+'.tmp','w').write(' '.join(map(str,ports)))
  os.replace(sys.argv[1]+'.tmp',sys.argv[1])
open(sys.argv[1]+'.done','w').write('')
)";

class LinkBed {
 public:
  LinkBed() : link("mc0", "mc1", "10.77.0.1", "10.77.0.2") {}

  // Starts `script` on the far end as `python3 script out ready 5000 extra...` and waits until it
  // listens; the path it writes its findings to.
  std::filesystem::path start_far_listener(std::string_view name, const char* script, const std::string& extra = "") {
    const auto out = dir.path() / name;
    const auto ready = dir.path() / (std::string(name) + ".ready");
    const auto file = dir.path() / (std::string(name) + ".py");
    const auto log = dir.path() / (std::string(name) + ".log");
    std::ofstream(file) << script;
    const std::string command = "(" +
                                link.there("/usr/bin/python3 " + file.string() + " " + out.string() + " " +
                                           ready.string() + " 5000 " + extra) +
                                ") >" + log.string() + " 2>&1 &";
    EXPECT_EQ(std::system(command.c_str()), 0);
    for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(ready)) << read_file(log);
    return out;
  }

  // Sends `bytes` as one datagram from the far end to the IPv4 group.
  void inject(const std::vector<std::uint8_t>& bytes) {
    const auto file = dir.path() / ("datagram" + std::to_string(sent++));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    int status = 0;
    const std::string out = test_support::run_status(
        link.there("socat -u OPEN:" + file.string() + " UDP4-DATAGRAM:239.255.100.201:5000,bind=10.77.0.2") + " 2>&1",
        &status);
    ASSERT_EQ(test_support::exit_code(status), 0) << out;
  }

  template <class Condition>
  bool pump_until(Condition condition) {
    time::testing::PumpOptions o;
    o.clock = time::testing::Clock::NextTimer;
    o.wait = std::chrono::milliseconds(2);
    o.real_limit = std::chrono::seconds(20);
    o.limit = std::chrono::minutes(5);
    return time::testing::pump_until(bed.vt, condition, o);
  }

  std::size_t counted(std::string_view name, std::uint64_t value = 1) {
    return bed.count_calls("counter_increment zelto.discovery.multicast." + std::string(name) + " " +
                           std::to_string(value));
  }
  std::vector<std::string> events() {
    std::lock_guard lk(bed.fake->mu);
    return bed.fake->events;
  }

  test_support::VethLink link;
  test_support::TempDir dir{"multicast-link"};
  transport_tcp::testing::TcpBed bed;
  int sent = 0;
};

TEST(MulticastOnALink, AdvertisesJoinsBothGroupsAndReportsWhatTheOtherEndSends) {
  ZELTO_RUN_IN_NETNS();
  if (!test_support::tool_available("socat")) GTEST_SKIP() << "socat is missing";
  LinkBed t;
  ASSERT_EQ(t.link.error(), "");
  const auto out = t.start_far_listener("received", kReceiver);
  if (::testing::Test::HasFailure()) return;

  auto [listen_tx, listen_rx] = runtime::watch::channel<ListenAddress>(tcp::endpoint(make_address("10.77.0.1"), 4040));
  transports::LocalDiscoveryAnnounce local;
  local.network_id = transports::NetworkId{111};
  DiscoveryConfig config{"a", 0, local, t.bed.manager, std::move(listen_rx), t.bed.registry, {}};
  auto discovery = t.bed.vt.spawn("discovery", run_multicast_discovery(std::move(config)));

  // The far end hears the session's message from this end's address, with TTL 1.
  ASSERT_TRUE(t.pump_until([&] { return std::filesystem::exists(out); }));
  const auto expected =
      protocol::MulticastMessage{protocol::ActiveMessage{"a", 0, local.display(), 4040, 3000}}.serialize();
  EXPECT_EQ(read_file(out), "10.77.0.1 1 " + test_support::hex(expected));

  // Both groups are joined on this end's interface.
  const std::string maddr = test_support::run_checked("ip maddr show dev mc0");
  EXPECT_NE(maddr.find("239.255.100.201"), std::string::npos) << maddr;
  EXPECT_NE(maddr.find("ff08::b4c9:1"), std::string::npos) << maddr;
  // The multicast loop is on: this end hears itself and knows it.
  EXPECT_TRUE(t.pump_until([&] { return t.counted("self_discovery_detected") > 0; }));

  // The 61-byte message decodes from the wire; its announce "b" does not parse.
  t.inject(test_support::unhex(testing::kSmallHex));
  EXPECT_TRUE(t.pump_until([&] { return t.counted("invalid_announces") == 1; }));
  // Another application's message is counted and dropped.
  t.inject(testing::envelope(
      9, testing::py_body("{'Active': {0: 'other', 1: 0, 2: '" + testing::announce_of(5) + "', 3: 4041, 4: 3000}}")));
  EXPECT_TRUE(t.pump_until([&] { return t.counted("app_id_mismatches") == 1; }));
  // A datagram longer than the receive buffer is cut and dropped before anything reads it (its
  // announce would be counted as invalid otherwise), and a foreign datagram is no message.
  t.inject(protocol::MulticastMessage{protocol::ActiveMessage{"a", 0, std::string(1100, 'x'), 4041, 3000}}.serialize());
  t.inject({'h', 'e', 'l', 'l', 'o'});
  // A message with positional keys from the far end is a peer at its address and advertised port.
  t.inject(testing::envelope(
      9, testing::py_body("{'Active': {0: 'a', 1: 0, 2: '" + testing::announce_of(5) + "', 3: 4041, 4: 3000}}")));
  ASSERT_TRUE(t.pump_until([&] { return !t.events().empty(); }));
  EXPECT_TRUE(t.events()[0].starts_with("appeared "));
  {
    std::lock_guard lk(t.bed.fake->mu);
    const auto& peer = static_cast<const transport_tcp::TcpClientRemotePeer&>(*t.bed.fake->peers.at(0));
    const auto& addresses = std::get<transport_tcp::Sockets>(peer.connect_method().variant()).addresses;
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0], tcp::endpoint(make_address("10.77.0.2"), 4041));
  }
  EXPECT_EQ(t.counted("invalid_announces"), 1u);

  // The listener going away ends discovery.
  { auto gone = std::move(listen_tx); }
  EXPECT_TRUE(t.pump_until([&] { return discovery.is_finished(); }));
}

// A new listen address ends the session that advertised the old one: once the new port is heard,
// the old one never is again.
TEST(MulticastOnALink, ANewListenPortReplacesTheOldOneInEveryLaterAdvertisement) {
  ZELTO_RUN_IN_NETNS();
  LinkBed t;
  ASSERT_EQ(t.link.error(), "");
  const auto out = t.start_far_listener("ports", kPortListener, "4041");
  if (::testing::Test::HasFailure()) return;

  auto [listen_tx, listen_rx] = runtime::watch::channel<ListenAddress>(tcp::endpoint(make_address("10.77.0.1"), 4040));
  transports::LocalDiscoveryAnnounce local;
  local.network_id = transports::NetworkId{111};
  DiscoveryConfig config{"a", 0, local, t.bed.manager, std::move(listen_rx), t.bed.registry, {}};
  auto discovery = t.bed.vt.spawn("discovery", run_multicast_discovery(std::move(config)));

  ASSERT_TRUE(t.pump_until([&] { return std::filesystem::exists(out); }));
  ASSERT_TRUE(listen_tx.send(tcp::endpoint(make_address("10.77.0.1"), 4041)).has_value());
  auto done = out;
  done += ".done";
  ASSERT_TRUE(t.pump_until([&] { return std::filesystem::exists(done); })) << read_file(out);

  std::istringstream heard(read_file(out));
  std::vector<int> ports;
  for (int p = 0; heard >> p;) ports.push_back(p);
  const auto first_new = std::find(ports.begin(), ports.end(), 4041);
  ASSERT_NE(first_new, ports.end()) << read_file(out);
  EXPECT_NE(first_new, ports.begin()) << "the first session's port was never heard: " << read_file(out);
  EXPECT_TRUE(std::all_of(ports.begin(), first_new, [](int p) { return p == 4040; })) << read_file(out);
  EXPECT_TRUE(std::all_of(first_new, ports.end(), [](int p) { return p == 4041; })) << read_file(out);

  { auto gone = std::move(listen_tx); }
  EXPECT_TRUE(t.pump_until([&] { return discovery.is_finished(); }));
}

}  // namespace
}  // namespace zelto::discovery_multicast
