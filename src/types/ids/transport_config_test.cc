#include "types/ids/transport_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <unistd.h>

#include "cbor/writer.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::types {
namespace {

// python3-cbor2 as the outside oracle: encodes a Python literal to CBOR ...
std::vector<std::uint8_t> py_cbor(const std::string& literal) {
  return test_support::unhex(
      test_support::run_python("import cbor2,sys\nsys.stdout.write(cbor2.dumps(" + literal + ").hex())\n"));
}

// ... and decodes what we write, printing it as JSON with the keys in the order written.
std::string py_decode(const std::vector<std::uint8_t>& bytes) {
  return test_support::run_python("import cbor2,json,sys\nsys.stdout.write(json.dumps(cbor2.loads(bytes.fromhex('" +
                                  test_support::hex(bytes) + "')), separators=(',',':')))\n");
}

TransportConfig read(const std::vector<std::uint8_t>& b) {
  auto c = TransportConfig::from_cbor(b);
  EXPECT_TRUE(c.has_value()) << c.error().message;
  return c ? *c : TransportConfig{};
}

std::string read_error(const std::vector<std::uint8_t>& b) {
  auto c = TransportConfig::from_cbor(b);
  EXPECT_FALSE(c.has_value());
  return c ? std::string() : c.error().message;
}

constexpr std::string_view kDefaultWritten =
    R"({"peer_to_peer":{"bluetooth_le":{"enabled":false},"lan":{"enabled":false,"mdns_enabled":true,"multicast_enabled":true},)"
    R"("wifi_aware":{"enabled":false},"awdl":{"enabled":false}},"cloud":{"enabled":false,"sync_url":""},)"
    R"("connect":{"tcp_servers":[],"websocket_urls":[],"retry_interval":5000},)"
    R"("listen":{"tcp":{"enabled":false,"interface_ip":"[::]","port":4040},"udp":{"enabled":false},)"
    R"("http":{"enabled":false,"interface_ip":"[::]","port":80,"websocket_sync":false,"tls_key_path":null,"tls_certificate_path":null}},)"
    R"("global":{"sync_group":0,"routing_hint":0}})";

TEST(TransportConfig, EmptyMapIsTheDefaultAndWritesInDeclarationOrder) {
  auto c = read({0xa0});
  EXPECT_EQ(c, TransportConfig::new_default());
  auto bytes = c.to_cbor();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(py_decode(*bytes), kDefaultWritten);
  // Self-describing tag in front of the record, indefinite-length maps and chunked keys.
  EXPECT_EQ(read({0xd9, 0xd9, 0xf7, 0xa0}), c);
  EXPECT_EQ(read({0xbf, 0x7f, 0x62, 'c', 'l', 0x63, 'o', 'u', 'd', 0xff, 0xbf, 0xff, 0xff}), c);
}

TEST(TransportConfig, ExactBytesOfSmallRecords) {
  TransportConfig c;
  auto bytes = *c.to_cbor();
  std::vector<std::uint8_t> global{0xa2, 0x6a};
  for (char ch : std::string_view("sync_group")) global.push_back(static_cast<std::uint8_t>(ch));
  global.push_back(0x00);
  global.push_back(0x6c);
  for (char ch : std::string_view("routing_hint")) global.push_back(static_cast<std::uint8_t>(ch));
  global.push_back(0x00);
  ASSERT_EQ(global.size(), 27u);
  ASSERT_GE(bytes.size(), global.size());
  EXPECT_TRUE(std::equal(global.begin(), global.end(), bytes.end() - 27));

  std::vector<std::uint8_t> cloud{0xa2, 0x67, 'e', 'n', 'a', 'b', 'l', 'e', 'd', 0xf4, 0x68, 's', 'y', 'n', 'c', '_', 'u', 'r', 'l', 0x60};
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), cloud.begin(), cloud.end()), bytes.end());

  // Keys longer than 23 bytes take the 0x78 head.
  c.listen.http.identity_provider_signing_key = "s";
  c.listen.http.identity_provider_verifying_keys = std::vector<std::string>{"v"};
  bytes = *c.to_cbor();
  std::vector<std::uint8_t> head{0x78, 29, 'i', 'd', 'e'};
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), head.begin(), head.end()), bytes.end());
  head[1] = 32;
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), head.begin(), head.end()), bytes.end());
}

TEST(TransportConfig, CamelCaseTwinReadsTheSame) {
  auto camel = read(py_cbor(
      R"({"peerToPeer": {"bluetoothLE": {"enabled": True, "advertisementPower": "HIGH", "advertisementInterval": "Low", "maxOutgoing": 3},)"
      R"( "LAN": {"enabled": True, "mdnsEnabled": False, "multicastEnabled": False}, "WiFiAware": {"enabled": False}, "AWDL": {"enabled": True}},)"
      R"( "cloud": {"enabled": True, "syncUrl": "wss://x"},)"
      R"( "connect": {"tcpServers": ["a:1"], "websocketURLs": ["wss://y"], "retryInterval": 250},)"
      R"( "listen": {"TCP": {"enabled": True, "interfaceIP": "0.0.0.0", "port": 1}, "UDP": {"enabled": True},)"
      R"( "HTTP": {"TLSKeyPath": "/k", "TLSCertificatePath": "/c", "isIdentityProvider": True, "identityProviderSigningKey": "sk",)"
      R"( "identityProviderVerifyingKeys": ["v1", "v2"], "CAKey": "ca", "websocketSync": True}},)"
      R"( "global": {"syncGroup": 7, "routingHint": 9}})"));
  auto snake = read(py_cbor(
      R"({"peer_to_peer": {"bluetooth_le": {"enabled": True, "advertisement_power": "High", "advertisement_interval": "LOW", "max_outgoing": 3},)"
      R"( "lan": {"enabled": True, "mdns_enabled": False, "multicast_enabled": False}, "wifi_aware": {"enabled": False}, "awdl": {"enabled": True}},)"
      R"( "cloud": {"enabled": True, "sync_url": "wss://x"},)"
      R"( "connect": {"tcp_servers": ["a:1"], "websocket_urls": ["wss://y"], "retry_interval": 250},)"
      R"( "listen": {"tcp": {"enabled": True, "interface_ip": "0.0.0.0", "port": 1}, "udp": {"enabled": True},)"
      R"( "http": {"tls_key_path": "/k", "tls_certificate_path": "/c", "is_identity_provider": True, "identity_provider_signing_key": "sk",)"
      R"( "identity_provider_verifying_keys": ["v1", "v2"], "ca_key": "ca", "websocket_sync": True}},)"
      R"( "global": {"sync_group": 7, "routing_hint": 9}})"));
  EXPECT_EQ(camel, snake);
  EXPECT_EQ(camel.connect.retry_interval, TransportDuration::from_millis(250));
  EXPECT_EQ(camel.peer_to_peer.bluetooth_le.advertisement_power, ZeltoAdvertisementPower::High);
  // Written back with snake-case keys; the CBOR form keeps the secrets.
  std::string written = py_decode(*camel.to_cbor());
  EXPECT_NE(written.find(R"("retry_interval":250)"), std::string::npos);
  EXPECT_NE(written.find(R"("advertisement_power":"High","advertisement_interval":"Low","max_outgoing":3)"), std::string::npos);
  EXPECT_NE(written.find(R"("identity_provider_signing_key":"sk")"), std::string::npos);
  EXPECT_NE(written.find(R"("ca_key":"ca")"), std::string::npos);
  EXPECT_EQ(read(*camel.to_cbor()), camel);
}

TEST(TransportConfig, KeyFormsTable) {
  struct Case {
    std::string literal;
    std::function<bool(const TransportConfig&)> check;
  };
  const Case cases[] = {
      {R"({"connect": {"webSocketURLs": ["x"]}})", [](const auto& c) { return c.connect.websocket_urls.empty(); }},
      {R"({"connect": {"websocketUrls": ["x"]}})", [](const auto& c) { return c.connect.websocket_urls.size() == 1; }},
      {R"({"listen": {"http": {"identity_provider": True}}})", [](const auto& c) { return c.listen.http.is_identity_provider == true; }},
      {R"({"listen": {"http": {"identity_provider_ca_key": "k"}}})", [](const auto& c) { return c.listen.http.ca_key == "k"; }},
      {R"({"listen": {"http": {"tls_key_path": None}}})", [](const auto& c) { return !c.listen.http.tls_key_path; }},
      {R"({"listen": {"tcp": {2: 99}}})", [](const auto& c) { return c.listen.tcp.port == 99; }},
      {R"({"listen": {"tcp": {7: 99}}})", [](const auto& c) { return c.listen.tcp.port == 4040; }},
      {R"({"listen": {"tcp": {"enabled": True}}})",
       [](const auto& c) { return c.listen.tcp.enabled && c.listen.tcp.interface_ip == "[::]" && c.listen.tcp.port == 4040; }},
      {R"({"listen": {"http": {}}})", [](const auto& c) { return c.listen.http == HttpListenConfig{}; }},
      {R"({"peer_to_peer": {"lan": {"enabled": True}}})",
       [](const auto& c) { return c.peer_to_peer.lan == LanConfig{true, true, true}; }},
      {R"({"global": {"sync_group": 4294967295}})", [](const auto& c) { return c.global.sync_group == 4294967295u; }},
      {R"({"connect": {"retry_interval": 0}})", [](const auto& c) { return c.connect.retry_interval == TransportDuration{}; }},
      {R"({"connect": {"retry_interval": 1500}})",
       [](const auto& c) { return c.connect.retry_interval == TransportDuration{1, 500000000}; }},
      {R"({"connect": {"tcp_servers": ["a", "b", "a"]}})", [](const auto& c) { return c.connect.tcp_servers.size() == 2; }},
      {R"({"cloud": {"sync_url": b"wss://bytes"}})", [](const auto& c) { return c.cloud.sync_url == "wss://bytes"; }},
      {R"({"unknown": {"deep": [1, {"x": [None]}]}, "listen": {"tcp": {"extra": [1, 2]}}})",
       [](const auto& c) { return c == TransportConfig{}; }},
      {R"({"peer_to_peer": {"bluetooth_le": {"advertisement_power": "VERY_LOW"}}})",
       [](const auto& c) { return c.peer_to_peer.bluetooth_le.advertisement_power == ZeltoAdvertisementPower::VeryLow; }},
      {R"({"peer_to_peer": {"bluetooth_le": {"advertisement_power": "VeryLow"}}})",
       [](const auto& c) { return c.peer_to_peer.bluetooth_le.advertisement_power == ZeltoAdvertisementPower::VeryLow; }},
      {R"({"peer_to_peer": {"bluetooth_le": {"advertisement_power": 0}}})",
       [](const auto& c) { return c.peer_to_peer.bluetooth_le.advertisement_power == ZeltoAdvertisementPower::VeryLow; }},
      {R"({"peer_to_peer": {"bluetooth_le": {"advertisement_power": {"MEDIUM": None}}}})",
       [](const auto& c) { return c.peer_to_peer.bluetooth_le.advertisement_power == ZeltoAdvertisementPower::Medium; }},
      {R"({"peer_to_peer": {"bluetooth_le": {"advertisement_interval": 2}}})",
       [](const auto& c) { return c.peer_to_peer.bluetooth_le.advertisement_interval == ZeltoAdvertisementFrequency::High; }},
  };
  for (const auto& c : cases) {
    auto cfg = TransportConfig::from_cbor(py_cbor(c.literal));
    ASSERT_TRUE(cfg.has_value()) << c.literal << ": " << cfg.error().message;
    EXPECT_TRUE(c.check(*cfg)) << c.literal;
  }
  // Null ca_key reads as absent and is left out; null tls_key_path is written as null.
  auto cfg = read(py_cbor(R"({"listen": {"http": {"ca_key": None, "tls_key_path": None}}})"));
  std::string written = py_decode(*cfg.to_cbor());
  EXPECT_EQ(written.find("ca_key"), std::string::npos);
  EXPECT_NE(written.find(R"("tls_key_path":null)"), std::string::npos);
  // The enumeration is written by its name.
  cfg = read(py_cbor(R"({"peer_to_peer": {"bluetooth_le": {"advertisement_power": "VERY_LOW"}}})"));
  EXPECT_NE(py_decode(*cfg.to_cbor()).find(R"("advertisement_power":"VeryLow")"), std::string::npos);
}

TEST(TransportConfig, RefusedInputs) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: any error
  };
  std::vector<std::uint8_t> deep;
  deep.push_back(0xa1);
  deep.push_back(0x61);
  deep.push_back('z');
  for (int i = 0; i < 200; ++i) deep.push_back(0x81);
  deep.push_back(0x00);
  const Case cases[] = {
      {py_cbor(R"({"connect": {"tcp_servers": [], "tcpServers": []}})"), "duplicate field `tcp_servers`"},
      {py_cbor(R"({"peer_to_peer": {"lan": {"mdnsEnabled": True, "mdns_enabled": True}}})"), "duplicate field `mdns_enabled`"},
      {py_cbor(R"({"listen": {"http": {"ca_key": None, "caKey": "x"}}})"), "duplicate field `ca_key`"},
      {py_cbor(R"({"peer_to_peer": {"bluetooth_le": {"advertisement_power": "veryLow"}}})"),
       "unknown variant `veryLow`, expected one of `VERY_LOW`, `VeryLow`, `LOW`, `Low`, `MEDIUM`, `Medium`, `HIGH`, `High`"},
      {py_cbor(R"({"peer_to_peer": {"bluetooth_le": {"advertisement_interval": "VeryLow"}}})"),
       "unknown variant `VeryLow`, expected one of `LOW`, `Low`, `MEDIUM`, `Medium`, `HIGH`, `High`"},
      {py_cbor(R"({"peer_to_peer": {"bluetooth_le": {"advertisement_power": 4}}})"),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {py_cbor(R"({"peer_to_peer": {"bluetooth_le": {"advertisement_interval": 3}}})"),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {py_cbor(R"({"peer_to_peer": {"bluetooth_le": {"advertisement_power": ["Low"]}}})"), ""},
      {py_cbor(R"({"listen": {"tcp": {"port": 70000}}})"), "invalid value: integer `70000`, expected u16"},
      {py_cbor(R"({"global": {"sync_group": 4294967296}})"), ""},
      {py_cbor(R"({"listen": None})"), ""},
      {py_cbor(R"({"listen": []})"), ""},
      {py_cbor(R"({"listen": {"tcp": {"enabled": None}}})"), ""},
      {py_cbor(R"({"connect": {"retry_interval": -1}})"), ""},
      {py_cbor(R"({"connect": {"tcp_servers": [1]}})"), ""},
      {py_cbor(R"({b"cloud": {}})"), ""},
      {py_cbor(R"({-1: {}})"), ""},
      {py_cbor(R"([])"), ""},
      {{0xa0, 0x00}, ""},
      {{0xa1, 0x65, 'c', 'l', 'o', 'u', 'd'}, ""},
      {deep, ""},
  };
  for (const auto& c : cases) {
    std::string e = read_error(c.bytes);
    if (!c.error.empty()) {
      EXPECT_EQ(e, c.error);
    }
  }
}

TEST(TransportConfig, JsonFormIsSortedAndRedacted) {
  TransportConfig c;
  c.listen.http.identity_provider_signing_key = "-----BEGIN PRIVATE KEY-----secret";
  c.listen.http.ca_key = "ca-secret";
  c.listen.http.identity_provider_verifying_keys = std::vector<std::string>{"pub"};
  c.connect.tcp_servers = {"b:1", "a:2"};
  auto json = c.to_json_string();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->find("secret"), std::string::npos);
  EXPECT_NE(json->find(R"("ca_key":"[REDACTED]")"), std::string::npos);
  EXPECT_NE(json->find(R"("identity_provider_signing_key":"[REDACTED]")"), std::string::npos);
  EXPECT_NE(json->find(R"("identity_provider_verifying_keys":["pub"])"), std::string::npos);
  EXPECT_TRUE(json->starts_with(R"({"cloud":)"));
  // jq -S sorts every object's keys: ours must already be in that order.
  test_support::TempDir dir("zelto-tc");
  test_support::write_file(dir.file("tc.json"), *json);
  std::string sorted = test_support::run_checked("jq -S -c . " + dir.file("tc.json").string());
  if (!sorted.empty() && sorted.back() == '\n') sorted.pop_back();
  EXPECT_EQ(sorted, *json);
  // The CBOR form keeps them for the host.
  EXPECT_NE(py_decode(*c.to_cbor()).find("ca-secret"), std::string::npos);
  // The redacted copy, the form that records for other readers take, does not.
  const std::string redacted = py_decode(*c.redacted().to_cbor());
  EXPECT_EQ(redacted.find("secret"), std::string::npos) << redacted;
  EXPECT_NE(redacted.find("[REDACTED]"), std::string::npos) << redacted;
  EXPECT_NE(redacted.find("pub"), std::string::npos) << redacted;
  EXPECT_EQ(TransportConfig{}.redacted(), TransportConfig{});
  // Absent secrets stay absent in JSON.
  auto plain = *TransportConfig{}.to_json_string();
  EXPECT_EQ(plain.find("ca_key"), std::string::npos);
  EXPECT_NE(plain.find(R"("tls_key_path":null)"), std::string::npos);
}

TEST(TransportConfig, DurationsPathsEqualityAndValidation) {
  struct Case {
    TransportDuration d;
    std::optional<std::uint64_t> ms;
  };
  const Case cases[] = {
      {{5, 0}, 5000},
      {{0, 1499900}, 1},
      {{0, 1500000}, 2},
      {{0, 499999}, 0},
      {{std::numeric_limits<std::uint64_t>::max() / 1000, 0}, std::numeric_limits<std::uint64_t>::max() / 1000 * 1000},
      {{std::numeric_limits<std::uint64_t>::max(), 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.to_millis_rounded(), c.ms) << c.d.secs << "." << c.d.nanos;
  TransportConfig big;
  big.connect.retry_interval = {std::numeric_limits<std::uint64_t>::max(), 0};
  EXPECT_EQ(big.to_cbor().error().message, "Failed to serialize value as the value cannot be represented.");
  auto max_ms = TransportDuration::from_millis(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(max_ms.to_millis_rounded(), std::numeric_limits<std::uint64_t>::max());

  TransportConfig bad_path;
  bad_path.listen.http.tls_key_path = std::filesystem::path(std::string("/k\xff"));
  EXPECT_EQ(bad_path.to_cbor().error().message, "path contains invalid UTF-8 characters");
  EXPECT_FALSE(bad_path.to_json().has_value());

  HttpListenConfig a, b;
  a.tls_key_path = "/etc//tls/key.pem";
  b.tls_key_path = "/etc/tls/key.pem";
  EXPECT_EQ(a, b);
  b.tls_key_path = "/etc/tls/other.pem";
  EXPECT_NE(a, b);
  HttpListenConfig x, y;
  y.identity_provider_verifying_keys = std::vector<std::string>{};
  EXPECT_NE(x, y);

  TransportConfig s1, s2;
  s1.connect.tcp_servers = {"a", "b"};
  s2.connect.tcp_servers = {"b", "a"};
  EXPECT_EQ(s1, s2);

  TransportConfig v;
  EXPECT_TRUE(v.validate().has_value());
  v.peer_to_peer.bluetooth_le.enabled = v.peer_to_peer.awdl.enabled = v.listen.http.enabled = true;
  EXPECT_TRUE(v.validate().has_value());
  v.peer_to_peer.wifi_aware.enabled = true;
  EXPECT_EQ(v.validate().error().to_string(),
            "Invalid config: The following P2P transports are enabled in the transport config but are not supported in "
            "the current environment: WiFi Aware");
}

}  // namespace
}  // namespace zelto::types
