// What a capture tool reads from our handshake and traffic, decrypted with our key log: the
// protocol on the wire checked by a dissector nobody here wrote.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "link2/quic/quic.h"
#include "link2/testing/pcap.h"
#include "link2/testing/wire.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace {

namespace lt = zelto::link2::testing;
namespace ts = zelto::test_support;
using namespace zelto::link2::quic;
using namespace std::chrono_literals;

// Every value each field took anywhere in the capture.
std::map<std::string, std::multiset<std::string>> dissect(const std::filesystem::path& capture,
                                                          const std::filesystem::path& keys,
                                                          const std::vector<std::string>& fields) {
  // The key log lets tshark decrypt the packets, and port 4433 is mapped to QUIC explicitly. With
  // occurrence=a a field that appears several times in a packet prints all its values, joined by
  // commas.
  std::string command = "tshark -n -r " + ts::shell_quote(capture.string()) + " -o " +
                        ts::shell_quote("tls.keylog_file:" + keys.string()) +
                        " -d udp.port==4433,quic -T fields -E separator=/t -E occurrence=a -E aggregator=,";
  // Columns come out in the order of these options, which is how the parser below matches a column
  // to its field. The names go into the shell command unquoted, so they must be plain.
  for (const auto& field : fields) command += " -e " + field;
  std::string output = ts::run_checked(command + " 2>/dev/null");
  std::map<std::string, std::multiset<std::string>> values;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream columns(line);
    std::string column;
    // Each line is one packet. A field the packet lacks gives an empty column, which still
    // advances the index and keeps the later columns aligned.
    for (std::size_t i = 0; i < fields.size() && std::getline(columns, column, '\t'); ++i) {
      std::istringstream items(column);
      std::string item;
      while (std::getline(items, item, ',')) {
        // Equal values are kept as separate entries, so the test can count how often one occurred.
        // The commas split values too, so a value that itself contains one would be stored in
        // pieces.
        if (!item.empty()) values[fields[i]].insert(item);
      }
    }
  }
  return values;
}

// Runs a handshake, a short stream and one datagram over the test wire while recording every
// packet the tap sees, then compares tshark's reading of the capture with the expected values.
TEST(QuicCapture, HandshakeParametersAndDatagramsAsADissectorSeesThem) {
  if (!ts::tool_available("tshark")) GTEST_SKIP() << "tshark is not installed";
  ts::TempDir dir("quic-capture");
  auto configs = lt::test_configs();
  std::string key_log;
  // Set before the link is built from these configs. The callback refers to key_log, which is
  // declared ahead of the link and so outlives it. Each secret goes on a line of its own, as the
  // key log format requires.
  configs.client.tls.key_log = [&](std::string_view line) { key_log += std::string(line) + "\n"; };
  lt::Link link(configs.server, configs.client);
  {
    // The writer lives only in this block, so it is destroyed before tshark opens the file.
    lt::PcapWriter pcap(dir / "link.pcap");
    link.wire.tap = [&](const SocketAddress& from, const SocketAddress& to, std::span<const std::uint8_t> data) {
      pcap.add(link.wire.now(), from, to, data);
    };
    ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
    auto& client = *link.client_connection();
    auto id = *client.open(Direction::Bidirectional);
    const std::string hello = "hello over zelto";
    ASSERT_TRUE(client.write(id, std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())));
    ASSERT_TRUE(client.finish(id));
    ASSERT_TRUE(client.send_datagram(Bytes{'d', 'g', 'r', 'a', 'm'}));
    // Waits for the datagram to reach the server, so that its packet has passed the tap before
    // recording stops.
    ASSERT_TRUE(link.wire.run_until(
        [&] { return link.server->count<Event::DatagramReceived>(*link.server_handle()) == 1; }, 5s));
    // The tap refers to the writer, which is about to go out of scope, so it must be removed
    // first.
    link.wire.tap = nullptr;
  }
  // Written after the traffic, when the callback has gathered the secrets that tshark needs.
  ts::write_file(dir / "keys.txt", key_log);

  auto v = dissect(dir / "link.pcap", dir / "keys.txt",
                   {"tls.handshake.type", "tls.handshake.extensions_alpn_str",
                    "tls.handshake.extensions.supported_version", "tls.quic.parameter.max_idle_timeout",
                    "tls.quic.parameter.initial_max_streams_bidi", "tls.quic.parameter.initial_max_streams_uni",
                    "tls.quic.parameter.max_udp_payload_size", "tls.quic.parameter.initial_max_stream_data_bidi_local",
                    "tls.quic.parameter.max_datagram_frame_size", "quic.frame_type", "quic.dg"});

  // ClientHello, ServerHello, EncryptedExtensions, CertificateRequest, both Certificates and
  // CertificateVerifys, both Finished: the server asked for the client's certificate and got it.
  EXPECT_EQ(v["tls.handshake.type"].count("1"), 1u);
  // Type 13 is the CertificateRequest, which only the server sends. Types 11, 15 and 20 are
  // Certificate, CertificateVerify and Finished, sent once by each side and therefore expected
  // twice.
  EXPECT_EQ(v["tls.handshake.type"].count("13"), 1u);
  EXPECT_EQ(v["tls.handshake.type"].count("11"), 2u);
  EXPECT_EQ(v["tls.handshake.type"].count("15"), 2u);
  EXPECT_EQ(v["tls.handshake.type"].count("20"), 2u);
  // Offered and chosen ALPN.
  EXPECT_EQ(v["tls.handshake.extensions_alpn_str"], (std::multiset<std::string>{"zelto/0", "zelto/0"}));
  // TLS 1.3 and nothing else, offered and chosen.
  EXPECT_EQ(std::set<std::string>(v["tls.handshake.extensions.supported_version"].begin(),
                                  v["tls.handshake.extensions.supported_version"].end()),
            (std::set<std::string>{"0x0304"}));
  // Both sides' transport parameters.
  EXPECT_EQ(v["tls.quic.parameter.max_idle_timeout"], (std::multiset<std::string>{"15000", "15000"}));
  // The two equal entries are one from the client and one from the server; a side that left the
  // parameter out would make the multiset too small.
  EXPECT_EQ(v["tls.quic.parameter.initial_max_streams_bidi"], (std::multiset<std::string>{"16384", "16384"}));
  // No unidirectional streams: 0, which the encoder may leave out as the parameter's default.
  for (const auto& value : v["tls.quic.parameter.initial_max_streams_uni"]) EXPECT_EQ(value, "0");
  EXPECT_EQ(v["tls.quic.parameter.max_udp_payload_size"], (std::multiset<std::string>{"1452", "1452"}));
  EXPECT_EQ(v["tls.quic.parameter.initial_max_stream_data_bidi_local"],
            (std::multiset<std::string>{"1250000", "1250000"}));
  // Checks only that both sides announced datagram support, whatever size they gave.
  EXPECT_EQ(v["tls.quic.parameter.max_datagram_frame_size"].size(), 2u);
  // The datagram went out as a DATAGRAM frame with a length.
  EXPECT_GE(v["quic.frame_type"].count("48") + v["quic.frame_type"].count("49"), 1u);
  // The payload is printed as hex: d, g, r, a, m are 64, 67, 72, 61, 6d. It must appear once, as
  // it was sent once.
  EXPECT_EQ(v["quic.dg"].count("646772616d"), 1u);
}

}  // namespace
