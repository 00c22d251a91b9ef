// The endpoint's and the driver's parts that need no running connection: the connection table,
// the classification of incoming attempts, the address-claim check, the link error texts, the
// recovery from optional frame types, the snapshot row and the fail-on-drop wrapper.
#include <gtest/gtest.h>


#include "auth/link/peer_address.h"
#include "link2/connection/driver.h"
#include "link2/connection/stage.h"
#include "link2/endpoint/connection_table.h"
#include "link2/endpoint/davu_ruv.h"
#include "link2/endpoint/fail_on_drop.h"
#include "link2/endpoint/snapshot.h"

namespace endpoint_parts_test {

using namespace zelto;
using namespace zelto::link2;
using boost::asio::ip::make_address_v6;

transports::InterfaceAddress ia(const char* text) { return {make_address_v6(text).to_bytes()}; }
transports::InterfaceAddressPair pair(const char* local, const char* remote) { return {ia(local), ia(remote)}; }
base::PeerPubkey key(std::uint8_t fill) { return base::PeerPubkey::from_bytes(std::vector<std::uint8_t>(33, fill)); }

TEST(ConnectionTable, KeepsEveryHandleOfAPairAndUsesTheFirst) {
  endpoint::ConnectionTable table;
  const auto p = pair("b4c9::1", "b4c9::2");
  table.register_connection({1}, {}, p);
  table.register_connection({2}, {}, p);
  ASSERT_NE(table.handles_for(p), nullptr);
  EXPECT_EQ(table.handles_for(p)->size(), 2u);
  EXPECT_EQ(table.first_handle(p), (quic::ConnectionHandle{1}));

  ASSERT_TRUE(table.remove({1}));
  EXPECT_EQ(table.first_handle(p), (quic::ConnectionHandle{2}));
  EXPECT_FALSE(table.remove({1})) << "removing an unknown handle changes nothing";
  ASSERT_TRUE(table.remove({2}));
  EXPECT_EQ(table.identifier_count(), 0u) << "an emptied pair leaves the map";
}

TEST(ConnectionTable, AddsEachIdentifierOnceAndOnlyForKnownHandles) {
  endpoint::ConnectionTable table;
  const auto first = pair("fe80::1", "fe80::2");
  const auto second = pair("b4c9::1", "b4c9::2");
  table.register_connection({7}, {}, first);
  EXPECT_TRUE(table.add_identifier({7}, second));
  EXPECT_TRUE(table.add_identifier({7}, second));
  EXPECT_EQ(table.find({7})->identifiers.size(), 2u);
  EXPECT_EQ(table.handles_for(second)->size(), 1u);
  EXPECT_FALSE(table.add_identifier({8}, second));
  EXPECT_EQ(table.handles_for(second)->size(), 1u);

  table.remove({7});
  EXPECT_EQ(table.identifier_count(), 0u) << "removal clears every identifier of the connection";
}

TEST(ConnectionTable, ReRegisteringAHandleReplacesItsIdentifiers) {
  endpoint::ConnectionTable table;
  table.register_connection({3}, {}, pair("b4c9::1", "b4c9::2"));
  table.register_connection({3}, {}, pair("b4c9::1", "b4c9::3"));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.first_handle(pair("b4c9::1", "b4c9::2")));
  EXPECT_EQ(table.first_handle(pair("b4c9::1", "b4c9::3")), (quic::ConnectionHandle{3}));
}

TEST(ClassifyIncoming, TakesLinkLocalAndOverlayAttemptsOnly) {
  enum Want { Link, Server, Ignored };
  struct Case {
    const char* local;
    const char* remote;
    Want want;
  } cases[] = {
      {"fe80::1", "fe80::2", Link},
      {"fe90::1", "fe80::2", Ignored},  // inside fe80::/10 but not fe80 in its first 16 bits
      {"b4c9::1", "b4c9::aa", Server},
      {"2001:db8::1", "2001:db8::2", Ignored},
      {"::1", "::1", Ignored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    auto kind = endpoint::classify_incoming(quic::SocketAddress(make_address_v6(c.remote), 46281),
                                            boost::asio::ip::address(make_address_v6(c.local)));
    switch (c.want) {
      case Link: {
        ASSERT_TRUE(kind && std::holds_alternative<connection::LinkKind>(*kind));
        const auto& l = std::get<connection::LinkKind>(*kind);
        EXPECT_EQ(l.local_address, make_address_v6(c.local).to_bytes());
        EXPECT_EQ(l.remote_address, make_address_v6(c.remote).to_bytes());
        break;
      }
      case Server:
        ASSERT_TRUE(kind && std::holds_alternative<connection::ServerKind>(*kind));
        EXPECT_EQ(std::get<connection::ServerKind>(*kind).remote_overlay_address, make_address_v6(c.remote).to_bytes());
        break;
      case Ignored:
        EXPECT_FALSE(kind);
    }
  }
  EXPECT_FALSE(endpoint::classify_incoming(quic::SocketAddress(make_address_v6("fe80::2"), 1),
                                           boost::asio::ip::address(boost::asio::ip::make_address_v4("127.0.0.1"))));
  EXPECT_FALSE(endpoint::classify_incoming(
      quic::SocketAddress(boost::asio::ip::make_address_v4("127.0.0.1"), 1),
      boost::asio::ip::address(make_address_v6("fe80::1"))));
}

TEST(PeerMatchesKind, AcceptedOverlayLinksMustComeFromTheirKeysAddress) {
  const auto a = key(0xA1), b = key(0xB2);
  const auto a_addr = auth::link::PeerAddress::from(a).octets();
  struct Case {
    connection::ConnectionKind kind;
    base::PeerPubkey verified;
    bool ok;
  } cases[] = {
      {connection::ServerKind{a_addr}, a, true},
      {connection::ServerKind{a_addr}, b, false},  // b's certificate claiming a's address
      {connection::ClientKind{a}, a, true},
      {connection::ClientKind{a}, b, false},  // dialled a, reached b
      {connection::LinkKind{}, b, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(connection::peer_matches_kind(cases[i].kind, cases[i].verified), cases[i].ok) << "case " << i;
  }
}

TEST(KindAddressPair, NamesTheRegisteredPair) {
  const auto local = key(0x01), remote = key(0x02);
  const auto lo = auth::link::PeerAddress::from(local).octets();
  const auto ro = auth::link::PeerAddress::from(remote).octets();
  EXPECT_EQ(connection::kind_address_pair(connection::ClientKind{remote}, local),
            (transports::InterfaceAddressPair{{lo}, {ro}}));
  EXPECT_EQ(connection::kind_address_pair(connection::ServerKind{ro}, local),
            (transports::InterfaceAddressPair{{lo}, {ro}}));
  const auto l = make_address_v6("fe80::1").to_bytes(), r = make_address_v6("fe80::2").to_bytes();
  EXPECT_EQ(connection::kind_address_pair(connection::LinkKind{l, r}, local),
            (transports::InterfaceAddressPair{{l}, {r}}));
}

TEST(LinkConnectionError, DisplaysEachVariant) {
  using E = connection::ConnectionError;
  const std::string stage = "zelto_link2::connection::stages::authenticated::Authenticated";
  struct Case {
    E error;
    std::string display;
  } cases[] = {
      {E::unexpected_event(quic::Event{quic::Event::StreamReadable{quic::StreamId{4}}}, stage),
       "Unexpected QUIC event Stream(Readable { id: 4 }) at stage " + stage},
      {E::decode(stage, "unknown frame type 5"), "Decode error at stage " + stage + ": unknown frame type 5"},
      {E::dead_endpoint(stage), "The endpoint this connection depended on has been destroyed (stage: " + stage +
                                    "). This is likely due to the Datastreams Endpoint being dropped."},
      {E::authentication_failed(stage), "Couldn't validate the peer's identity (stage: " + stage + ")."},
      {E::control_stream_unwriteable(stage), "Control stream became unwritable (stage: " + stage + ")."},
      {E::invalid_datagram({1, 2}), "Received an invalid datagram: [1, 2]"},
      {E::certificate_parse_failed(), "Couldn't validate the peer's identity (stage: TLS Handshake)."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
  EXPECT_EQ(E::dead_endpoint("S").debug(), "DeadEndpoint { stage: \"S\" }");
}

TEST(DecodeError, SkipsOnlyUnknownTypesWithTheHighBit) {
  struct Case {
    std::optional<std::uint8_t> type;
    bool recovered;
  } cases[] = {{0x85, true}, {0x80, true}, {0xFF, true}, {0x05, false}, {0x7F, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    auto r = connection::decode_error("Stage", c.type, "bad frame");
    EXPECT_EQ(r.has_value(), c.recovered) << (c.type ? int(*c.type) : -1);
    if (!r) {
      EXPECT_TRUE(r.error().is<connection::ConnectionError::DecodeError>());
    }
  }
}

TEST(QuicConnectionSnapshot, RowKeepsItsKeyOrderAndSecondsWithFractions) {
  endpoint::QuicConnectionSnapshot row;
  row.remote_peer = key(0x11);
  row.local_address = make_address_v6("fe80::1");
  row.remote_address = make_address_v6("fe80::2");
  row.layer = endpoint::Layer::L2;
  row.side = endpoint::SnapshotSide::Server;
  const auto json = row.to_json();
  std::vector<std::string> keys;
  for (const auto& kv : json) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"remote_peer", "local_address", "remote_address", "layer", "side", "max_mtu",
                                            "max_idle_timeout", "keep_alive_interval", "responsive"}));
  EXPECT_EQ(json.at("remote_peer").as_string(), key(0x11).to_string());
  EXPECT_EQ(json.at("local_address").as_string(), "fe80::1");
  EXPECT_EQ(json.at("layer").as_string(), "l2");
  EXPECT_EQ(json.at("side").as_string(), "server");
  EXPECT_EQ(json.at("max_mtu").to_number<std::uint64_t>(), 1452u);
  EXPECT_EQ(json.at("max_idle_timeout").as_double(), 15.0);
  EXPECT_EQ(json.at("keep_alive_interval").as_double(), 5.0);
  row.layer = endpoint::Layer::L3;
  row.max_idle_timeout = std::chrono::milliseconds(1500);
  auto o = row.to_json();
  EXPECT_EQ(o["layer"].as_string(), "l3");
  EXPECT_DOUBLE_EQ(o["max_idle_timeout"].as_double(), 1.5);
  row.remote_peer.reset();
  row.responsive = false;
  o = row.to_json();
  EXPECT_TRUE(o["remote_peer"].is_null());
  EXPECT_FALSE(o["responsive"].as_bool());
}

TEST(FailOnDrop, FailsAnUnansweredContinuationOnce) {
  int calls = 0;
  std::optional<streams::ConnectionError> reason;
  auto continuation = [&] {
    return streams::Continuation([&](streams::ConnectionResult r) {
      ++calls;
      if (auto* rej = std::get_if<streams::Rejected>(&r)) reason = rej->reason;
    });
  };
  { endpoint::FailOnDrop<streams::Continuation> dropped(continuation()); }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reason, streams::ConnectionError::HandshakeFailed);

  calls = 0;
  {
    endpoint::FailOnDrop<streams::Continuation> taken(continuation());
    auto c = taken.take();
    ASSERT_TRUE(c);
    (*c)(streams::Accepted{});
  }
  EXPECT_EQ(calls, 1) << "a completed value is not failed again";

  calls = 0;
  {
    endpoint::FailOnDrop<streams::Continuation> a(continuation());
    endpoint::FailOnDrop<streams::Continuation> b(std::move(a));
  }
  EXPECT_EQ(calls, 1) << "moving hands the duty on instead of doubling it";
}

}  // namespace endpoint_parts_test
