// Our packets against other Babel speakers: a packet decoder reads what the serializer writes, and
// two routing daemons on the far end of a veth pair (in network namespaces the test makes) send
// packets the parser must read and receive routes they must install.
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "babel_proto/packet/parser.h"
#include "babel_proto/packet/serializer.h"
#include "babel_proto/packet/test_records.h"
#include "test_support/multicast_socket.h"
#include "test_support/netns.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::babel_proto::tlv {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Babel's UDP port and link-local multicast group, used by the handmade frames as well as by the
// live socket.
constexpr std::uint16_t kPort = 6696;
constexpr const char* kGroup = "ff02::1:6";

// One IPv6 packet carrying `payload` in UDP from `src` to `dst`, checksummed as a receiver checks.
std::vector<std::uint8_t> ipv6_udp(const IpAddress& src, const IpAddress& dst, std::span<const std::uint8_t> payload) {
  // The 8-byte UDP header counts towards this length, which is needed three times: in the IPv6
  // header, in the UDP header and in the checksum.
  const std::size_t udp_len = 8 + payload.size();
  std::vector<std::uint8_t> p(40 + udp_len);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(udp_len >> 8);
  p[5] = static_cast<std::uint8_t>(udp_len);
  // The next header is UDP, directly after the 40-byte IPv6 header; the hop limit of 1 below suits
  // link-local traffic.
  p[6] = 17;
  p[7] = 1;
  const auto s = src.to_v6().to_bytes();
  const auto d = dst.to_v6().to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  std::uint8_t* u = p.data() + 40;
  u[0] = kPort >> 8, u[1] = kPort & 0xff, u[2] = kPort >> 8, u[3] = kPort & 0xff;
  // With no extension headers in between, the UDP length equals the IPv6 payload length, so its
  // two bytes are copied.
  u[4] = p[4], u[5] = p[5];
  std::copy(payload.begin(), payload.end(), u + 8);
  std::uint32_t sum = 0;
  // Adds up big-endian 16-bit words. An odd last byte counts as the high half of a word, so a lone
  // 0x12 adds 0x1200; only the final block may therefore have an odd length.
  auto add = [&](const std::uint8_t* b, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 2) sum += (b[i] << 8) | (i + 1 < n ? b[i + 1] : 0);
  };
  // The 32 bytes from offset 8 are the source and destination addresses. With the length and
  // protocol number added next, they form the pseudo-header that the UDP checksum covers.
  add(p.data() + 8, 32);
  sum += static_cast<std::uint32_t>(udp_len) + 17;
  // The checksum field is still zero at this point, as the sum requires, so it can be filled in
  // only afterwards.
  add(u, udp_len);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The loop above has folded the carries back into 16 bits (0x1fffe becomes 0xffff), so the
  // complement fits.
  std::uint16_t c = static_cast<std::uint16_t>(~sum);
  // A zero checksum field means "none" in UDP, which IPv6 receivers normally refuse. 0xffff is the
  // same value in one's complement arithmetic.
  if (c == 0) c = 0xffff;
  u[6] = static_cast<std::uint8_t>(c >> 8), u[7] = static_cast<std::uint8_t>(c);
  return p;
}

// A pcap file of raw IP packets.
void write_pcap(const std::filesystem::path& path, const std::vector<std::vector<std::uint8_t>>& packets) {
  std::ofstream out(path, std::ios::binary);
  // Header words go out in host byte order; a pcap reader learns the order from the first word of
  // the file.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  u32(0xa1b2c3d4);
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(65535);
  u32(101);  // raw IP
  // Stamps the packets one second apart, in the order in which they were serialized.
  std::uint32_t t = 1;
  for (const auto& p : packets) {
    u32(t++);
    u32(0);
    // The captured and the original length are equal, since no packet is cut short.
    u32(static_cast<std::uint32_t>(p.size()));
    u32(static_cast<std::uint32_t>(p.size()));
    out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
  }
}

// A trailing separator adds no empty item: "a\nb\n" gives two lines, which lets the caller compare
// line and frame counts directly. An empty text gives no items, and two separators in a row give
// an empty one.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, sep);) out.push_back(item);
  return out;
}

// The wire TLV types a record brings, leaving out the Next Hop and Router-Id TLVs that depend on the
// packet state.
int wire_type(const Tlv& tlv) {
  // Indexed by the variant's position, so this table must follow the order of the alternatives in
  // Tlv and grow with them. An update and both retractions share type 8, and both kinds of route
  // request share type 9.
  static constexpr int kTypes[] = {4, 5, 8, 8, 8, 9, 9, 10, 2, 3};
  return kTypes[tlv.index()];
}

// Serializes a mix of records, wraps each packet in IPv6 and UDP, and lets tshark decode the
// capture. It passes when tshark reports no trouble and sees, frame by frame, the TLV types of the
// records the serializer says it packed.
TEST(BabelInterop, PacketDecoderReadsOurPackets) {
  if (!test_support::tool_available("tshark")) GTEST_SKIP() << "tshark is missing";
  const IpAddress local = ip("fe80::1");
  // The updates differ in what they need from packet state: some repeat a router id, one has a
  // router id (0xabc) equal to the low eight bytes of its prefix, and two name a next hop other
  // than the sender's address.
  const std::vector<Tlv> records = {
      Hello{cs(100), 1, false},
      Hello{std::nullopt, 2, true},
      Ihu{cs(300), 96, ip("fe80::2")},
      Ihu{cs(300), 96, ip("2001:db8::2")},
      Update{cs(400), 0x0102030405060708, pfx("2001:db8:1::", 48), 7, 96, local},
      Update{cs(400), 0x0102030405060708, pfx("2001:db8:1:2::", 64), 7, 96, local},
      Update{cs(400), 0x0102030405060708, pfx("2001:db8:1:2::", 64), 8, 96, local},
      Update{cs(400), 0xabc, pfx("2001:db8:9::abc", 128), 1, 200, ip("2001:db8::77")},
      Update{cs(400), 0x0102030405060708, pfx("10.1.2.0", 24), 7, 96, ip("192.0.2.1")},
      PrefixRetraction{cs(400), pfx("2001:db8:2::", 48), local},
      WildcardRetraction{cs(400), local},
      RouteRequest{pfx("2001:db8:3::", 48)},
      WildcardRouteRequest{},
      SeqnoRequest{0x0102030405060708, pfx("2001:db8:1::", 48), 9, 16},
      AckRequest{0x55, cs(200)},
      Ack{0x55},
  };
  // Enough copies for a small MTU to split them over several packets, each with its own state.
  std::deque<Tlv> queue;
  // Eight copies of the 16 records make a queue of 128.
  for (int i = 0; i < 8; ++i) queue.insert(queue.end(), records.begin(), records.end());
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::vector<int>> want_types;
  // Each call takes some records off the front of the queue and reports them in `records`, which
  // gives the expected types for that very frame. The 512-byte limit is what forces the split.
  while (auto p = serializer::next_packet(queue, 512, local)) {
    frames.push_back(ipv6_udp(local, ip(kGroup), p->bytes));
    std::vector<int> types;
    for (const auto& r : p->records) types.push_back(wire_type(r));
    want_types.push_back(types);
  }
  // Guards the test itself: if everything fitted into one or two packets, the handling of state
  // across packet boundaries would hardly be exercised.
  ASSERT_GT(frames.size(), 2u);
  test_support::TempDir dir("babel-pcap");
  write_pcap(dir / "ours.pcap", frames);

  const std::string file = test_support::shell_quote((dir / "ours.pcap").string());
  int status = 0;
  const std::string verbose = test_support::run_status("tshark -r " + file + " -V -Y babel 2>&1", &status);
  ASSERT_EQ(test_support::exit_code(status), 0) << verbose;
  // The exit status only says that the capture could be read; complaints about single packets
  // appear in the decoded text, so they are searched for there.
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Warning"), std::string::npos) << verbose;

  // Prints one line per frame with every TLV type in it, joined by commas. Standard error is
  // dropped here so that a notice cannot pass for a line of output.
  const std::string fields = test_support::run_status(
      "tshark -r " + file + " -Y babel -T fields -E occurrence=a -E aggregator=, -e babel.message.type 2>/dev/null", &status);
  ASSERT_EQ(test_support::exit_code(status), 0) << fields;
  const auto lines = split(fields, '\n');
  // Equal counts also show that the display filter recognised each frame as Babel; without this
  // check the indexing below could run past `want_types`.
  ASSERT_EQ(lines.size(), frames.size()) << fields;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<int> got;
    for (const auto& t : split(lines[i], ',')) {
      const int type = std::stoi(t);
      // Router-Id (6) and Next Hop (7) TLVs have no record of their own, so a line "4,6,8" is
      // compared as {4, 8}.
      if (type != 6 && type != 7) got.push_back(type);
    }
    EXPECT_EQ(got, want_types[i]) << "frame " << i << ": " << lines[i];
  }
}

// The near end of a veth pair with a Babel socket on it, and the far end where a daemon runs.
class BabelLink {
 public:
  // Setup failures are kept as text because a constructor cannot use ASSERT. A test must find
  // error() empty before it sends or receives: when the link fails, the body returns early and
  // `socket_` stays empty.
  BabelLink() : link_("bp0", "bp1", "10.66.0.1", "10.66.0.2") {
    if (!link_.error().empty()) return;
    ifindex_ = ::if_nametoindex("bp0");
    if (auto near = test_support::link_local_address("bp0")) local_ = *near;
    socket_.emplace(ifindex_, kPort, kGroup);
    error_ = socket_->error();
    // A socket error takes precedence; a missing link-local address is reported only when the
    // socket itself came up.
    if (error_.empty() && local_.is_unspecified()) error_ = "no link-local address on bp0";
  }
  ~BabelLink() {
    // The daemon goes first, while the far end it runs on and the directory it logs to still
    // exist.
    stop_daemon();
  }

  std::string error() const { return !link_.error().empty() ? link_.error() : error_; }
  IpAddress local() const { return local_; }

  // Starts `command` (a shell text) on the far end in the background, bounded by `limit_secs`.
  void start_daemon(const std::string& setup, const std::string& command, int limit_secs = 30) {
    // The setup text runs to completion and has to succeed before the daemon starts, so the
    // addresses and routes it adds are there from the beginning.
    int status = 0;
    const std::string out = test_support::run_status(link_.there(setup) + " 2>&1", &status);
    ASSERT_EQ(test_support::exit_code(status), 0) << out;
    // `exec` replaces the shell with timeout, so no extra shell stays between the background
    // command and the daemon. `command` has to be a single simple command, because both `exec` and
    // the log redirection apply to just one.
    daemon_.emplace(link_.there("exec timeout " + std::to_string(limit_secs) + " " + command + " >" +
                                (dir_ / "daemon.log").string() + " 2>&1"));
    ASSERT_TRUE(daemon_->started());
  }
  void stop_daemon() { daemon_.reset(); }
  // Reads the log afresh on each call, so a failure message holds what the daemon had written by
  // then.
  std::string daemon_log() const {
    std::ifstream in(dir_ / "daemon.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string there(const std::string& command) {
    return test_support::run_status(link_.there(command) + " 2>&1", &last_status_);
  }
  const test_support::TempDir& dir() const { return dir_; }

  struct Received {
    IpAddress source;
    std::vector<std::uint8_t> bytes;
  };
  // The next datagram within `wait`.
  std::optional<Received> receive(std::chrono::milliseconds wait) {
    auto got = socket_->receive(wait);
    if (!got) return std::nullopt;
    return Received{got->source, std::move(got->bytes)};
  }
  void send(std::span<const std::uint8_t> bytes) { ASSERT_TRUE(socket_->send_to_group(bytes)); }

  // Receives and parses the daemon's packets until `done` says so or `limit` passes; every packet
  // must parse. Returns whether `done` was satisfied.
  bool parse_until(std::chrono::seconds limit, const std::function<bool(const Received&, const std::vector<Tlv>&)>& done,
                   const std::function<void()>& each_second = {}) {
    const auto end = Clock::now() + limit;
    // Due at once, so the first tick comes before the first receive and the daemon hears from us
    // without delay.
    auto next_tick = Clock::now();
    while (Clock::now() < end) {
      if (each_second && Clock::now() >= next_tick) {
        each_second();
        // Counted from the end of the tick, so a slow one is not followed by a burst of catch-up
        // calls.
        next_tick = Clock::now() + std::chrono::seconds(1);
      }
      // The short wait bounds how late a tick can be when the daemon is silent: about 200 ms.
      auto got = receive(std::chrono::milliseconds(200));
      if (!got) continue;
      const auto parsed = parser::parse_babel_packet(got->bytes, got->source);
      // EXPECT records the failure and lets the loop go on, so a test can fail here even though
      // `done` is satisfied later. An unparsed packet never reaches `done`.
      EXPECT_TRUE(parsed.has_value()) << "from " << got->source.to_string();
      if (parsed && done(*got, *parsed)) return true;
    }
    return false;
  }

 private:
  // Declared first and so destroyed last, after the daemon and the socket that depend on the link.
  test_support::VethLink link_;
  test_support::TempDir dir_{"babel-link"};
  unsigned ifindex_ = 0;
  IpAddress local_;
  std::optional<test_support::MulticastSocket> socket_;
  std::string error_;
  std::optional<test_support::BackgroundCommand> daemon_;
  int last_status_ = 0;
};

// Builds the command line for the far end: hellos every second (-h and -H), which the tests
// recognise as an interval of cs(100), and only 2001:db8:99::/48 redistributed, with local
// addresses denied. The state file and control socket lie in the test's own directory, so runs do
// not share them.
std::string babeld_command(const test_support::TempDir& dir) {
  return "babeld -I '' -S " + (dir / "state").string() + " -g " + (dir / "ctl").string() +
         " -h 1 -H 1 -C 'redistribute ip 2001:db8:99::/48 allow' -C 'redistribute local deny' bp1";
}
// An unreachable route gives babeld a prefix to announce without any real destination behind it.
// It must match the prefix allowed in babeld_command and the one the test waits for.
constexpr const char* kBabeldSetup =
    "sysctl -qw net.ipv6.conf.all.forwarding=1; ip -6 route add unreachable 2001:db8:99::/48 proto static";

// Reads what babeld sends until a hello, an IHU for us, an update for its prefix and a wildcard
// route request have all been seen.
TEST(BabelInterop, BabeldPacketsParse) {
  ZELTO_RUN_IN_NETNS();
  if (!test_support::tool_available("babeld")) GTEST_SKIP() << "babeld is missing";
  BabelLink link;
  ASSERT_EQ(link.error(), "");
  link.start_daemon(kBabeldSetup, babeld_command(link.dir()));

  bool hello = false, ihu_for_us = false, update = false, request = false;
  std::uint16_t our_seqno = 0;
  const bool all = link.parse_until(
      std::chrono::seconds(15),
      [&](const BabelLink::Received&, const std::vector<Tlv>& records) {
        for (const auto& r : records) {
          // The flags gather with |= because the wanted records may be spread over several
          // packets.
          if (const auto* h = std::get_if<Hello>(&r)) hello |= h->interval == cs(100);
          if (const auto* i = std::get_if<Ihu>(&r)) ihu_for_us |= i->address == link.local();
          if (const auto* u = std::get_if<Update>(&r)) update |= u->prefix == pfx("2001:db8:99::", 48);
          request |= std::holds_alternative<WildcardRouteRequest>(r);
        }
        return hello && ihu_for_us && update && request;
      },
      [&] {
        // Our hellos make us its neighbour, so that it sends IHUs to us.
        std::deque<Tlv> q = {Hello{cs(100), our_seqno++, false}};
        // A queue holding a single hello always has something to send, so the result is used
        // directly.
        link.send(serializer::next_packet(q, 1500, link.local())->bytes);
      });
  // The flags and the log show which record was missing and what the daemon was doing.
  EXPECT_TRUE(all) << "hello " << hello << " ihu " << ihu_for_us << " update " << update << " request " << request
                   << "\n" << link.daemon_log();
}

// Tests the other direction: our serialized updates must end up as installed routes in babeld, as
// read from its control socket.
TEST(BabelInterop, BabeldInstallsOurRoutes) {
  ZELTO_RUN_IN_NETNS();
  if (!test_support::tool_available("babeld") || !test_support::tool_available("socat")) {
    GTEST_SKIP() << "babeld or socat is missing";
  }
  BabelLink link;
  ASSERT_EQ(link.error(), "");
  link.start_daemon(kBabeldSetup, babeld_command(link.dir()));

  // Its link-local address, from its first packet.
  std::optional<IpAddress> peer;
  // The first packet that parses ends the wait. Its source is needed because the IHU sent below
  // has to name the daemon's own address.
  ASSERT_TRUE(link.parse_until(std::chrono::seconds(10), [&](const BabelLink::Received& r, const std::vector<Tlv>&) {
    peer = r.source;
    return true;
  })) << link.daemon_log();

  // The timeout bounds socat, which might otherwise wait on a control connection that the daemon
  // keeps open.
  const std::string dump = "echo dump | timeout 2 socat - UNIX-CONNECT:" + (link.dir() / "ctl").string();
  std::uint16_t seqno = 0;
  std::string table;
  // True once the dump lists all three routes as installed. Router ids appear there byte by byte,
  // so 0xabc reads 00:00:00:00:00:00:0a:bc. The table starts empty, so at least one round of
  // updates is sent.
  auto has_all = [&] {
    for (const char* want : {"prefix 2001:db8:55::/48 from ::/0 installed yes id 02:00:00:00:00:00:00:55",
                             "prefix 2001:db8:55:1::/64 from ::/0 installed yes id 02:00:00:00:00:00:00:55",
                             "prefix 2001:db8:56::abc/128 from ::/0 installed yes id 00:00:00:00:00:00:0a:bc"}) {
      if (table.find(want) == std::string::npos) return false;
    }
    return true;
  };
  const auto end = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end && !has_all()) {
    // Hello, IHU and three updates in one packet: a router id TLV, prefix compression against the
    // first prefix, and a router id taken from the last prefix.
    std::deque<Tlv> q = {
        Hello{cs(100), seqno++, false},
        Ihu{cs(300), 96, *peer},
        Update{cs(400), 0x0200000000000055, pfx("2001:db8:55::", 48), 1, 128, link.local()},
        Update{cs(400), 0x0200000000000055, pfx("2001:db8:55:1::", 64), 1, 128, link.local()},
        Update{cs(400), 0xabc, pfx("2001:db8:56::abc", 128), 1, 128, link.local()},
    };
    const auto p = serializer::next_packet(q, 1280, link.local());
    ASSERT_TRUE(p);
    // An empty queue proves that all five records went into this one packet, which the compression
    // between the updates depends on.
    ASSERT_TRUE(q.empty());
    link.send(p->bytes);
    // The daemon takes the updates in before its table shows them; meanwhile what it sends is
    // read, instead of the updates being sent again at once.
    const auto settled = Clock::now() + std::chrono::milliseconds(500);
    // Each wait is only the time left, so steady traffic from the daemon cannot stretch the pause.
    while (Clock::now() < settled) {
      (void)link.receive(std::chrono::duration_cast<std::chrono::milliseconds>(settled - Clock::now()));
    }
    table = link.there(dump);
  }
  EXPECT_TRUE(has_all()) << table << "\n" << link.daemon_log();
}

// The same reading test against a second implementation, with three records to wait for instead of
// four: no route request is expected here.
TEST(BabelInterop, BirdPacketsParse) {
  ZELTO_RUN_IN_NETNS();
  if (!test_support::tool_available("bird")) GTEST_SKIP() << "bird is missing";
  BabelLink link;
  ASSERT_EQ(link.error(), "");
  // The direct protocol turns the address on bp1 into a route for 2001:db8:98::/64, which the
  // babel protocol then exports. That is the update the test waits for.
  test_support::write_file(link.dir() / "bird.conf",
                           "router id 10.66.0.2;\n"
                           "protocol device { scan time 1; }\n"
                           "protocol direct { ipv6; interface \"bp1\"; }\n"
                           "protocol babel {\n"
                           "  interface \"bp1\" { type wired; hello interval 1 s; update interval 2 s; };\n"
                           "  ipv6 { import all; export all; };\n"
                           "}\n");
  // The address is added before bird starts. With -f bird stays in the foreground, so the time
  // limit and the log redirection keep hold of it.
  link.start_daemon("ip -6 addr add 2001:db8:98::1/64 dev bp1",
                    "bird -f -c " + (link.dir() / "bird.conf").string() + " -s " + (link.dir() / "bird.ctl").string());

  bool hello = false, update = false, ihu_for_us = false;
  std::uint16_t our_seqno = 0;
  const bool all = link.parse_until(
      std::chrono::seconds(15),
      [&](const BabelLink::Received&, const std::vector<Tlv>& records) {
        for (const auto& r : records) {
          // cs(100) corresponds to the "hello interval 1 s" in the configuration above.
          if (const auto* h = std::get_if<Hello>(&r)) hello |= h->interval == cs(100);
          if (const auto* i = std::get_if<Ihu>(&r)) ihu_for_us |= i->address == link.local();
          if (const auto* u = std::get_if<Update>(&r)) update |= u->prefix == pfx("2001:db8:98::", 64);
        }
        return hello && update && ihu_for_us;
      },
      [&] {
        // As with babeld, it has to hear our hellos before it sends an IHU that names us.
        std::deque<Tlv> q = {Hello{cs(100), our_seqno++, false}};
        link.send(serializer::next_packet(q, 1500, link.local())->bytes);
      });
  EXPECT_TRUE(all) << "hello " << hello << " ihu " << ihu_for_us << " update " << update << "\n" << link.daemon_log();
}

}  // namespace
}  // namespace zelto::babel_proto::tlv
