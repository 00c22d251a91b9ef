// Handshakes with a foreign QUIC implementation (the library's own example client and server) over
// loopback UDP: what we send must be what another stack expects, and the other way round.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "link2/quic/quic.h"
#include "link2/testing/udp_driver.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace {

namespace lt = zelto::link2::testing;
namespace ts = zelto::test_support;
using namespace zelto::link2::quic;
using namespace std::chrono_literals;

// A certificate made by the openssl command-line tool, in the files the foreign peer reads and in
// the DER forms our side compares and presents.
struct ForeignIdentity {
  // Declared before the other members because the constructor writes into this directory and the
  // file paths handed to the foreign peer point into it, so the identity must outlive any process
  // that uses them.
  ts::TempDir dir{"quic-foreign"};
  CertifiedKey key;
  ForeignIdentity() {
    auto d = dir.path().string();
    // The steps are joined with && because the DER conversions read the two PEM files that the
    // first command writes. The key is left unencrypted so that no tool stops to ask for a
    // passphrase.
    ts::run_checked("cd " + ts::shell_quote(d) +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem"
                    " -out cert.pem -days 2 -subj /CN=foreign 2>/dev/null"
                    " && openssl x509 -in cert.pem -outform DER -out cert.der"
                    " && openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.der");
    // The certificate is self-signed, so the chain is this one entry, and chain[0] is what the
    // tests pin.
    key.chain.push_back(ts::read_file(dir / "cert.der"));
    key.private_key_pkcs8 = ts::read_file(dir / "key.der");
  }
  std::string file(const char* name) const { return ts::shell_quote((dir / name).string()); }
};

// What a foreign peer logged so far; it logs to a file so that its chatter never waits on us.
class LogFile {
 public:
  explicit LogFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::string quoted() const { return ts::shell_quote(path_.string()); }
  // Reads only the bytes past those already held, then searches everything collected so far, so a
  // text split between two polls is still found. A log that does not exist yet adds nothing. An
  // empty text always matches, which makes contains("") a way to refresh content().
  bool contains(std::string_view text) {
    std::ifstream in(path_, std::ios::binary);
    if (in) {
      in.seekg(static_cast<std::streamoff>(content_.size()));
      content_.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return content_.find(text) != std::string::npos;
  }
  const std::string& content() const { return content_; }

 private:
  std::filesystem::path path_;
  std::string content_;
};

// Port 0 in the zeroed address lets the kernel choose. bind does not write the choice back, so
// getsockname has to fetch it before the socket is closed.
unsigned short free_udp_port() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_addr = in6addr_loopback;
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  socklen_t length = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  ::close(fd);
  // The port is stored in network byte order: the bytes 0x11 0x51 become 4433.
  return ntohs(local.sin6_port);
}

// Builds a configuration that trusts exactly one peer certificate. Both callbacks capture copies,
// so the result does not depend on the lifetime of the arguments.
TlsConfig tls_with(const CertifiedKey& ours, std::vector<std::string> alpn, Bytes expected_peer) {
  TlsConfig tls;
  tls.alpn = std::move(alpn);
  tls.certificate = [ours] { return std::optional<CertifiedKey>(ours); };
  // Compares only the leaf, byte for byte, with no issuer check, which is why a self-signed
  // certificate passes. The empty test comes first because a peer may present no certificate, and
  // chain[0] would then not exist.
  tls.verify = [expected_peer](std::span<const Bytes> chain) { return !chain.empty() && chain[0] == expected_peer; };
  return tls;
}

class ForeignPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ts::tool_available("gtlsserver") || !ts::tool_available("gtlsclient") || !ts::tool_available("openssl")) {
      // A skip raised in SetUp keeps the test body from running, so machines without these tools
      // report a skip and not a failure.
      GTEST_SKIP() << "the QUIC library's example client and server (or openssl) are not installed";
    }
  }
};

TEST_F(ForeignPeer, OurClientAgainstTheirServer) {
  struct Case {
    const char* name;
    const char* alpn;
    bool connects;
  };
  for (const Case c : {Case{"shared ALPN", "h3", true}, Case{"ALPN the server does not speak", "zelto/0", false}}) {
    SCOPED_TRACE(c.name);
    ForeignIdentity foreign;
    auto ours = lt::test_configs();
    unsigned short port = free_udp_port();
    LogFile log(foreign.dir / "server.log");
    // stdbuf makes the output line buffered; written to a file it would otherwise be held back in
    // blocks, and the log polling below would see lines late. exec replaces the shell, so the
    // process started is the peer itself. --verify-client makes the server ask for our
    // certificate.
    ts::BackgroundCommand server("exec stdbuf -oL -eL gtlsserver --verify-client --timeout=10s ::1 " +
                                 std::to_string(port) + " " + foreign.file("key.pem") + " " + foreign.file("cert.pem") +
                                 " >" + log.quoted() + " 2>&1");
    ASSERT_TRUE(server.started());
    // A loaded machine may start the server after the client's first Initial would have gone.
    ASSERT_TRUE(ts::wait_udp_port_bound(port, 20s)) << (log.contains(""), log.content());
    lt::UdpDriver driver(EndpointConfig{}, std::nullopt);
    ASSERT_TRUE(driver.bound());
    ClientConfig client;
    client.tls = tls_with(*ours.client.tls.certificate(), {c.alpn}, foreign.key.chain[0]);
    // The foreign peer speaks HTTP/3, which needs unidirectional control streams from both sides.
    client.transport.max_concurrent_uni_streams = 3;
    auto handle = driver.connect(client, SocketAddress(boost::asio::ip::address_v6::loopback(), port));
    auto& peer = driver.peer();
    // Waits for either outcome, so both cases share one wait and an unexpected failure ends it at
    // once, not after ten seconds.
    ASSERT_TRUE(driver.run_until(
        [&] { return peer.count<Event::Connected>(handle) + peer.count<Event::ConnectionLost>(handle) > 0; }, 10s));
    if (c.connects) {
      ASSERT_EQ(peer.count<Event::Connected>(handle), 1u)
          << (peer.last<Event::ConnectionLost>(handle) ? peer.last<Event::ConnectionLost>(handle)->reason : "")
          << " received " << driver.received.size() << "\n"
          << log.content();
      EXPECT_EQ(peer.connection(handle)->alpn(), "h3");
      EXPECT_EQ(peer.connection(handle)->peer_certificates(), foreign.key.chain);
      // Our side keeps running while we wait: the server completes only on our Finished.
      bool server_done = false;
      driver.run_until([&] { return server_done = log.contains("Negotiated ALPN is h3"); }, 5s);
      EXPECT_TRUE(server_done);
      // The close is only queued here; the driver must keep running to send it and to let the
      // connection drain before the server is stopped.
      peer.connection(handle)->close(Clock::now(), 0, {});
      driver.run_until([&] { return peer.connections.empty(); }, 3s);
    } else {
      auto* lost = peer.last<Event::ConnectionLost>(handle);
      ASSERT_NE(lost, nullptr);
      // Alert 120 is TLS's no_application_protocol, so this tells the ALPN mismatch apart from a
      // certificate failure.
      EXPECT_NE(lost->reason.find("TLS alert 120"), std::string::npos) << lost->reason;
    }
    server.stop();
  }
}

// What the tests with a foreign client share. Member order matters: foreign is built first, since
// both log and the constructor body take values from it.
struct ServerSide {
  ForeignIdentity foreign;
  lt::TestConfigs ours = lt::test_configs();
  EndpointConfig endpoint;
  ServerConfig config;
  ServerSide() {
    // A fixed key lets an endpoint rebuilt from this same configuration derive the reset tokens
    // its predecessor gave out.
    endpoint.stateless_reset_key = Bytes(32, 0x24);
    config.tls = tls_with(*ours.server.tls.certificate(), {"h3"}, foreign.key.chain[0]);
    config.transport.max_concurrent_uni_streams = 3;
  }
  LogFile log{foreign.dir / "client.log"};
  // The file names are shell-quoted, but options go in as they are, so callers pass plain words
  // that the shell splits into arguments.
  std::string client_command(unsigned short port, const std::string& options) const {
    return "exec stdbuf -oL -eL gtlsclient --timeout=5s " + options + " --key=" + foreign.file("key.pem") +
           " --cert=" + foreign.file("cert.pem") + " ::1 " + std::to_string(port) + " https://localhost/ >" +
           log.quoted() + " 2>&1";
  }
};

TEST_F(ForeignPeer, TheirClientAgainstOurServer) {
  ServerSide side;
  lt::UdpDriver driver(side.endpoint, side.config);
  ASSERT_TRUE(driver.bound());
  // Started only once the driver is bound, because the command line needs the port that the driver
  // received.
  ts::BackgroundCommand client(side.client_command(driver.address().port(), "--exit-on-all-streams-close"));
  ASSERT_TRUE(client.started());
  auto& peer = driver.peer();
  ASSERT_TRUE(driver.run_until(
      [&] { return !peer.accepted.empty() && peer.count<Event::Connected>(peer.accepted[0]) == 1; }, 10s))
      << driver.received.size() << " datagrams, " << peer.accepted.size() << " accepted";
  auto handle = peer.accepted[0];
  EXPECT_EQ(peer.connection(handle)->peer_certificates(), side.foreign.key.chain);
  EXPECT_EQ(peer.connection(handle)->alpn(), "h3");
  bool completed = false;
  // The server side may still owe the client handshake packets, so the driver keeps running while
  // the log is polled.
  driver.run_until([&] { return completed = side.log.contains("QUIC handshake has completed"); }, 5s);
  EXPECT_TRUE(completed);
  client.stop();
}

TEST_F(ForeignPeer, UnknownVersionFromTheirClientGetsVersionNegotiation) {
  ServerSide side;
  lt::UdpDriver driver(side.endpoint, side.config);
  ASSERT_TRUE(driver.bound());
  // Versions of the form 0x?a?a?a?a are reserved to provoke version negotiation, so no server can
  // support this one.
  ts::BackgroundCommand client(side.client_command(driver.address().port(), "-v 0x1a2a3a4a"));
  ASSERT_TRUE(client.started());
  auto& peer = driver.peer();
  ASSERT_TRUE(driver.run_until([&] { return peer.responses >= 1; }, 10s));
  // The answer comes from the endpoint alone, without a connection ever being offered for
  // acceptance.
  EXPECT_TRUE(peer.accepted.empty());
  bool seen = false;
  driver.run_until([&] { return seen = side.log.contains("ERR_RECV_VERSION_NEGOTIATION"); }, 5s);
  EXPECT_TRUE(seen) << side.log.content().substr(0, 3000);
  client.stop();
}

TEST_F(ForeignPeer, TheirClientTakesOurStatelessReset) {
  ServerSide side;
  lt::UdpDriver driver(side.endpoint, side.config);
  ASSERT_TRUE(driver.bound());
  // The request goes out a second after the handshake, by which time we have forgotten the link.
  ts::BackgroundCommand client(side.client_command(driver.address().port(), "--delay-stream=1s"));
  ASSERT_TRUE(client.started());
  auto& peer = driver.peer();
  ASSERT_TRUE(driver.run_until(
      [&] { return !peer.accepted.empty() && peer.count<Event::Connected>(peer.accepted[0]) == 1; }, 10s));
  // Let the handshake's last acknowledgements pass, then lose all state under the same reset key.
  driver.run_until([] { return false; }, 200ms);
  // Passing the same endpoint configuration keeps the reset key. With another key the token would
  // not match the one the client learned in the handshake, and it would ignore the reset.
  driver.forget_connections(side.endpoint, side.config);
  ASSERT_TRUE(driver.run_until([&] { return peer.responses >= 1; }, 5s));
  bool seen = false;
  // Both texts are required: the first shows that the reset arrived, the second that the client
  // acted on it by ending the connection.
  driver.run_until([&] { return seen = side.log.contains("SR token=") && side.log.contains("ERR_DRAINING"); }, 5s);
  // Prints the last 3000 characters, where the reset would show: a log of 5000 starts at 2000, and
  // a shorter one is printed whole.
  EXPECT_TRUE(seen) << side.log.content().substr(side.log.content().size() > 3000 ? side.log.content().size() - 3000 : 0);
  client.stop();
}

}  // namespace
