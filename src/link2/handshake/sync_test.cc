/*
 * Drives the client and server sync cores without a network, using certificates made for each
 * test. Exchange passes frames between two real cores until both fall silent, then keeps the
 * frames, errors and final steps for checking; ServerScript feeds a server by hand with frames a
 * regular client would not send. The tests go from a full first contact through what partial
 * knowledge saves, then refusals and the stage each reports, to frames that come early, twice,
 * malformed or at the wrong step. Two last tests cover the address rules, which need no sync.
 */
#include "link2/handshake/sync.h"

#include <gtest/gtest.h>

#include <functional>

#include "auth/link/peer_address.h"
#include "link2/handshake/test_certs.h"
#include "test_support/hex.h"

namespace zelto::link2::handshake {
namespace {

using namespace testing;
using auth::link::testing::at;
using auth::link::testing::ClockAt;
using test_support::hex;
using test_support::unhex;

// Serialized with the same codec the first-contact test uses to read the value back, so the
// expected list can be written as plain texts.
std::vector<std::uint8_t> permissions_value(std::initializer_list<std::string_view> certs) {
  std::vector<std::vector<std::uint8_t>> list;
  for (auto c : certs) list.push_back(bytes(c));
  std::vector<std::uint8_t> out;
  PermissionsCodec::serialize(list, out);
  return out;
}

// The arguments are regrouped on the way: LinkFields::local takes user, permissions, peer
// metadata, identity metadata and block, while callers here give both identity values first.
LinkFields own_fields(std::string_view user, std::string_view ism, std::vector<std::uint8_t> perms,
                      std::string_view peer_md, std::string_view block) {
  return LinkFields::local(text(user), FieldValue(std::move(perms)), text(peer_md), text(ism), text(block));
}

// Both ends of one field sync, fed to each other until neither has anything left to say.
struct Exchange {
  TestPeer client, server;
  LinkFields client_remote, server_remote;
  std::optional<std::array<std::uint8_t, 16>> claimed{};  // the server sees the client at this address
  bool client_has_salt = true;
  std::optional<PeerCertificate> server_presents{};  // defaults to the server's own certificate
  std::optional<base::PeerPubkey> dialled{};       // defaults to the server's key

  // Results are copied here because the two cores live only inside run().
  std::expected<std::vector<std::uint8_t>, SyncError> hello{};
  std::optional<SyncError> client_error{}, server_error{};
  std::vector<RawFrame> to_server{}, to_client{};
  ClientFieldSync::Step client_step{};
  ServerFieldSync::Step server_step{};
  TlvCounts server_counts{};

  void run() {
    ClientFieldSync c(dialled.value_or(server.key),
                      client_has_salt ? std::optional(client.salt) : std::nullopt);
    // The certificate is produced when the Hello is handled, from the `client` member as it is
    // then, so a setup step that replaces its bytes takes effect.
    ServerFieldSync s([this] { return std::optional(client.certificate()); }, claimed);
    hello = c.on_connected(server_presents ? server_presents : std::optional(server.certificate()), client.local,
                           client_remote);
    if (!hello) {
      client_error = hello.error();
      return;
    }
    // on_connected() returns a bare payload, so the frame type is added here as the stream's first
    // frame.
    std::vector<RawFrame> c2s{{kHelloType, *hello}}, s2c;
    // The round limit stops an exchange that never settles; it then shows up as a step short of
    // Done rather than as a hanging test.
    for (int round = 0; round < 8 && (!c2s.empty() || !s2c.empty()); ++round) {
      // The batch is taken out and the queue left empty before the loop starts, so answers collect
      // for the other side without disturbing the iteration.
      for (const RawFrame& f : std::exchange(c2s, {})) {
        // Recorded before the check below, so frames that reach a finished or failed side still
        // appear in the log of what was sent.
        to_server.push_back(f);
        if (server_error || s.step() == ServerFieldSync::Step::Done) continue;
        std::vector<Outgoing> out;
        auto r = s.on_frame(f, server.local, server_remote, out);
        if (!r) server_error = r.error();
        // Answers are passed on even when the call failed: a server can queue its Ihu and then
        // fail the final check in the same call.
        for (auto& o : out) s2c.push_back(o.frame);
      }
      for (const RawFrame& f : std::exchange(s2c, {})) {
        to_client.push_back(f);
        if (client_error || c.step() == ClientFieldSync::Step::Done) continue;
        std::vector<Outgoing> out;
        auto r = c.on_frame(f, client.local, client_remote, out);
        if (!r) client_error = r.error();
        for (auto& o : out) c2s.push_back(o.frame);
      }
    }
    client_step = c.step();
    server_step = s.step();
    server_counts = s.counts();
    if (client_step == ClientFieldSync::Step::Done) {
      EXPECT_EQ(c.peer_key(), server.key);
    }
    if (server_step == ServerFieldSync::Step::Done) {
      EXPECT_EQ(s.peer_key(), client.key);
    }
  }

  bool both_done() const {
    return client_step == ClientFieldSync::Step::Done && server_step == ServerFieldSync::Step::Done;
  }
  // The kinds of the field updates one side sent, in order.
  static std::vector<std::uint8_t> update_kinds(const std::vector<RawFrame>& frames) {
    std::vector<std::uint8_t> out;
    // The low five bits of the first payload byte are the kind; at() throws if an update has no
    // payload at all.
    for (const auto& f : frames)
      if (f.ty == kFieldUpdateType) out.push_back(f.payload.at(0) & 0x1F);
    return out;
  }
};

}  // namespace

// Stands in RawFrame's own namespace, outside the unnamed one, because GoogleTest finds it by
// argument-dependent lookup, which does not look into the unnamed namespace.
void PrintTo(const RawFrame& f, std::ostream* os) { *os << "RawFrame{" << int(f.ty) << ", " << hex(f.payload) << "}"; }

namespace {

class FieldSyncTest : public ::testing::Test {
 protected:
  // Declared ahead of `issuer`, so it is constructed first and destroyed last.
  ClockAt clock{at(2031, 5, 6)};
  auth::link::Issuer issuer = auth::link::testing::new_issuer("app");

  // A pair that has never met but holds equal blocks. Test cases start from it and change one
  // thing, so the unchanged exchange is the baseline: the server sends 0, 3, 1, 2 and the client
  // 0, 3, 1.
  Exchange fresh(bool client_tracks_peer_metadata = true) {
    auto client_local = own_fields("alice", "ism-a", permissions_value({"perm-1", "perm-2"}), "{\"n\":\"a\"}", "block");
    auto server_local = own_fields("bob", "ism-b", permissions_value({"perm-b"}), "{\"n\":\"b\"}", "block");
    Exchange x{.client = issued_peer(issuer, "alice", "ism-a", client_local),
               .server = issued_peer(issuer, "bob", "ism-b", server_local),
               .client_remote = LinkFields::remote_initial(text("block"), client_tracks_peer_metadata),
               .server_remote = LinkFields::remote_initial(text("block"), false)};
    // The client's true address, so the address check passes unless a case replaces it.
    x.claimed = auth::link::PeerAddress::from(x.client.key).octets();
    return x;
  }
};

TEST_F(FieldSyncTest, FirstContactTransfersWhatIsNotEmptyAndLeavesAnEqualBlockAlone) {
  Exchange x = fresh();
  x.run();
  ASSERT_FALSE(x.client_error) << x.client_error->stage;
  ASSERT_FALSE(x.server_error) << x.server_error->stage;
  ASSERT_TRUE(x.both_done());

  // The server knew none of the client's fields; it sends all of its own but the equal block.
  ASSERT_GE(x.to_client.size(), 1u);
  // Read as three lists: 00 unknown kinds; 03 requested kinds, namely 0, 3 and 1; the remaining
  // bytes 0, 3, 1 and 2 are the kinds the server is about to send, with no count before them.
  EXPECT_EQ(x.to_client[0], (RawFrame{kIhuType, unhex("00 03 00 03 01 00 03 01 02")}));
  EXPECT_EQ(Exchange::update_kinds(x.to_client), (std::vector<std::uint8_t>{0, 3, 1, 2}));
  // The client answers in the order in which the server asked.
  EXPECT_EQ(Exchange::update_kinds(x.to_server), (std::vector<std::uint8_t>{0, 3, 1}));
  // A Hello of four entries fits the 61-byte bound.
  EXPECT_LE(x.hello->size(), 61u);

  for (FieldKind k : {FieldKind::UserId, FieldKind::IdentityServiceMetadata, FieldKind::Permissions,
                      FieldKind::PeerMetadata}) {
    EXPECT_EQ(x.client_remote.slot(k), (FieldSlot{x.server.local.value(k), FieldState::Confirmed}));
  }
  for (FieldKind k : {FieldKind::UserId, FieldKind::IdentityServiceMetadata, FieldKind::Permissions}) {
    EXPECT_EQ(x.server_remote.slot(k), (FieldSlot{x.client.local.value(k), FieldState::Confirmed}));
  }
  // The server installed no connecting callback: the peer metadata is never asked for.
  EXPECT_EQ(x.server_remote.slot(FieldKind::PeerMetadata), (FieldSlot{{}, FieldState::Untracked}));
  // No block crossed the wire: the hash in the Hello matched, and that alone turned the slot into
  // a confirmed one. The next line shows the same for the server's own copy, through the client's
  // known hash.
  EXPECT_EQ(x.server_remote.slot(FieldKind::ZeltoMetadata), (FieldSlot{text("block"), FieldState::Confirmed}));
  EXPECT_EQ(x.server.local.slot(FieldKind::ZeltoMetadata).state, FieldState::Confirmed);
  EXPECT_EQ(PermissionsCodec::deserialize(x.server_remote.value(FieldKind::Permissions).bytes()),
            (std::vector<std::vector<std::uint8_t>>{bytes("perm-1"), bytes("perm-2")}));
}

TEST_F(FieldSyncTest, WhatTheClientAlreadyHoldsDecidesTheHelloAndWhatCrosses) {
  struct Case {
    const char* name;
    std::function<void(Exchange&)> setup;
    // In the last byte of an entry 80 ends the sequence, 20 announces the own hash, 40 the known
    // hash, and the low five bits are a kind. So e1 is kind 1 with both hashes, a1 is kind 1 with
    // its own hash only, and 00c3 covers kinds 0 and 3 with a known hash. A first-contact Hello
    // thus takes 2+8 bytes and three times 1+16, together 61.
    const char* hello_hex;  // with XX standing for each 8-byte hash
    std::vector<std::uint8_t> server_sends;
    std::vector<std::uint8_t> client_sends;
  };
  // Makes the client hold the server's true value as if an earlier sync had confirmed it.
  auto confirmed = [](Exchange& x, FieldKind k) {
    x.client_remote.slot(k) = {x.server.local.value(k), FieldState::Confirmed};
  };
  // A kind is left out of the server's updates for one of two reasons: the client sent no known
  // hash for it, as with confirmed permissions, or the hash it sent matches, as with stale but
  // current ones. The identity entry goes by value and not by state, so the confirmed and the
  // assumed case give the same Hello. Empty permissions need no transfer, since an empty slot
  // already hashes the same.
  const Case cases[] = {
      {"first contact", [](Exchange&) {}, "00c3XX e1XXXX e4XXXX e2XXXX", {0, 3, 1, 2}, {0, 3, 1}},
      {"holds the certified identity",
       [&](Exchange& x) {
         confirmed(x, FieldKind::UserId);
         confirmed(x, FieldKind::IdentityServiceMetadata);
       },
       "0083 e1XXXX e4XXXX e2XXXX", {1, 2}, {0, 3, 1}},
      {"holds the certified identity as still assumed",
       [&](Exchange& x) {
         x.client_remote.slot(FieldKind::UserId).value = x.server.local.value(FieldKind::UserId);
         x.client_remote.slot(FieldKind::IdentityServiceMetadata).value =
             x.server.local.value(FieldKind::IdentityServiceMetadata);
       },
       "0083 e1XXXX e4XXXX e2XXXX", {1, 2}, {0, 3, 1}},
      {"peer metadata untracked", [](Exchange& x) { x.client_remote.slot(FieldKind::PeerMetadata).state = FieldState::Untracked; },
       "00c3XX e1XXXX e4XXXX a2XX", {0, 3, 1}, {0, 3, 1}},
      {"permissions confirmed", [&](Exchange& x) { confirmed(x, FieldKind::Permissions); },
       "00c3XX a1XX e4XXXX e2XXXX", {0, 3, 2}, {0, 3, 1}},
      {"permissions stale",
       [](Exchange& x) { x.client_remote.slot(FieldKind::Permissions) = {text("old"), FieldState::Stale}; },
       "00c3XX e1XXXX e4XXXX e2XXXX", {0, 3, 1, 2}, {0, 3, 1}},
      {"stale but in fact current",
       [&](Exchange& x) {
         x.client_remote.slot(FieldKind::Permissions) = {x.server.local.value(FieldKind::Permissions), FieldState::Stale};
       },
       "00c3XX e1XXXX e4XXXX e2XXXX", {0, 3, 2}, {0, 3, 1}},
      {"blocks differ",
       [](Exchange& x) {
         // The server's own block and its idea of the client's block both change, so kind 4 is
         // sent in both directions.
         x.server.local.slot(FieldKind::ZeltoMetadata).value = text("block v2");
         x.server_remote.slot(FieldKind::ZeltoMetadata).value = text("block v2");
       },
       "00c3XX e1XXXX e4XXXX e2XXXX", {0, 3, 1, 2, 4}, {0, 3, 1, 4}},
      {"server holds the client's permissions already",
       [](Exchange& x) { x.server_remote.slot(FieldKind::Permissions) = {x.client.local.value(FieldKind::Permissions), FieldState::Assumed}; },
       "00c3XX e1XXXX e4XXXX e2XXXX", {0, 3, 1, 2}, {0, 3}},
      {"server has empty permissions", [](Exchange& x) { x.server.local.slot(FieldKind::Permissions).value = {}; },
       "00c3XX e1XXXX e4XXXX e2XXXX", {0, 3, 2}, {0, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x = fresh();
    c.setup(x);
    x.run();
    ASSERT_FALSE(x.client_error) << x.client_error->stage;
    ASSERT_FALSE(x.server_error) << x.server_error->stage;
    EXPECT_TRUE(x.both_done());
    std::string shape;
    // Walks the Hello byte by byte; the index moves inside the body because hashes are jumped
    // over.
    for (std::size_t i = 0; i < x.hello->size();) {
      std::uint8_t b = (*x.hello)[i++];
      shape += hex(std::span(&b, 1));
      if (b & 0x80) {
        // Each flag that is set stands for one hash of eight bytes: e1 adds XXXX and skips 16, a1
        // adds XX and skips 8.
        for (int flag : {0x20, 0x40})
          if (b & flag) shape += "XX", i += 8;
        shape += " ";
      }
    }
    // Removes the space after the last entry. The string is not empty here, as a built Hello has
    // at least the identity entry.
    shape.pop_back();
    EXPECT_EQ(shape, c.hello_hex);
    EXPECT_EQ(Exchange::update_kinds(x.to_client), c.server_sends);
    EXPECT_EQ(Exchange::update_kinds(x.to_server), c.client_sends);
    for (FieldKind k : kSlotOrder) {
      // An untracked slot gets no value from the sync, so there is nothing to compare.
      if (x.client_remote.slot(k).state == FieldState::Untracked) continue;
      EXPECT_EQ(x.client_remote.value(k), x.server.local.value(k)) << static_cast<int>(k);
    }
  }
}

TEST_F(FieldSyncTest, RefusalsNameTheStage) {
  // This certificate has a salt but no hash for the identity pair; the next one has no salt. They
  // make the client fail at two different checks, both reported under its first stage.
  auto foreign_salted = peer_from_der(
      openssl_certificate({"2.33.46281.2=DER:0011223344556677889900112233445566778899001122334455667788990011"}), {});
  auto foreign_unsalted = peer_from_der(openssl_certificate({"2.33.46282.768=DER:0102030405060708"}), {});
  struct Case {
    const char* name;
    std::function<void(Exchange&)> setup;
    // An empty stage means that no claim is made about that side: it may have finished, or may
    // just have been left waiting.
    std::optional<std::string_view> client_stage, server_stage;
  };
  // Dialling uses a second peer issued under the same names, which shows that the key is compared
  // and not the identity. In the two cases with a forged value the certificate stays as it was, so
  // the transfer itself succeeds and only the last check refuses.
  const Case cases[] = {
      {"dialled another peer", [&](Exchange& x) { x.dialled = issued_peer(issuer, "bob", "ism-b", {}).key; },
       kClientFieldSync1, std::nullopt},
      {"no server certificate", [](Exchange& x) { x.server_presents = PeerCertificate{}; }, kTlsHandshakeStage,
       std::nullopt},
      {"own certificate without salt", [](Exchange& x) { x.client_has_salt = false; }, kClientFieldSync1, std::nullopt},
      {"server certificate without salt",
       [&](Exchange& x) {
         // run() dials `server.key` unless told otherwise, so replacing the key together with the
         // certificate keeps the dialled key in step.
         x.server.der = foreign_unsalted.der;
         x.server.key = foreign_unsalted.key;
       },
       kClientFieldSync1, std::nullopt},
      {"server certifies no identity pair",
       [&](Exchange& x) {
         x.server.der = foreign_salted.der;
         x.server.key = foreign_salted.key;
       },
       kClientFieldSync1, std::nullopt},
      {"server's user id is not the certified one",
       [](Exchange& x) { x.server.local.slot(FieldKind::UserId).value = text("mallory"); }, kClientFieldSync3,
       std::nullopt},
      {"client's identity metadata is not the certified one",
       [](Exchange& x) { x.client.local.slot(FieldKind::IdentityServiceMetadata).value = text("forged"); },
       std::nullopt, kServerFieldSync2},
      {"client claims another peer's overlay address",
       [&](Exchange& x) { x.claimed = auth::link::PeerAddress::from(x.server.key).octets(); }, std::nullopt,
       kServerFieldSync1},
      {"client claims a non-overlay address", [](Exchange& x) { x.claimed = std::array<std::uint8_t, 16>{0xFE, 0x80}; },
       std::nullopt, kServerFieldSync1},
      {"client certificate does not parse", [](Exchange& x) { x.client.der = unhex("3003020101"); }, std::nullopt,
       kTlsHandshakeStage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x = fresh();
    c.setup(x);
    x.run();
    // One side may well be done: a client that rejects the server's user id does not stop the
    // server from completing its own check.
    EXPECT_FALSE(x.both_done());
    if (c.client_stage) {
      ASSERT_TRUE(x.client_error);
      EXPECT_EQ(*x.client_error, SyncError::auth(*c.client_stage));
    }
    if (c.server_stage) {
      ASSERT_TRUE(x.server_error);
      EXPECT_EQ(*x.server_error, SyncError::auth(*c.server_stage));
      EXPECT_NE(x.server_step, ServerFieldSync::Step::Done);
    }
  }
}

// The server fed frames by hand, as a client that may misbehave would send them.
struct ServerScript {
  TestPeer client;
  LinkFields local, remote;
  std::vector<RawFrame> sent;
  // Declared last, since its constructor arguments use `client`. The callback holds `this`, so a
  // script must stay where it was built.
  ServerFieldSync sync;

  ServerScript(TestPeer c, LinkFields local_fields)
      : client(std::move(c)),
        local(std::move(local_fields)),
        remote(LinkFields::remote_initial(text("block"), false)),
        sync([this] { return std::optional(client.certificate()); },
             auth::link::PeerAddress::from(client.key).octets()) {}

  std::expected<SyncProgress, SyncError> feed(std::uint8_t ty, std::string_view payload_hex) {
    std::vector<Outgoing> out;
    auto r = sync.on_frame(RawFrame{ty, unhex(payload_hex)}, local, remote, out);
    // Collected over all calls and also after an error, so sent.at(0) is the Ihu from the Hello
    // whatever followed.
    for (auto& o : out) sent.push_back(o.frame);
    return r;
  }
};

TEST_F(FieldSyncTest, ServerTakesEarlyUpdatesSkipsOptionalFramesAndRefusesTheRest) {
  auto server_local = own_fields("bob", "ism-b", {}, "", "block");
  // Certified with an empty user id and empty identity metadata, which is what a fresh remote set
  // holds, so this client passes the final check without sending anything.
  auto anonymous = issued_peer(issuer, "", "", own_fields("", "", {}, "", "block"));
  auto alice = issued_peer(issuer, "alice", "ism-a", own_fields("alice", "ism-a", {}, "", "block"));

  {
    SCOPED_TRACE("an empty Hello: nothing asked, verified at once");
    ServerScript empty_ok(anonymous, server_local);
    EXPECT_EQ(empty_ok.feed(kHelloType, ""), SyncProgress::Done);
    EXPECT_EQ(empty_ok.sent, (std::vector<RawFrame>{{kIhuType, unhex("0000")}}));
    // Same empty Hello, but this certificate covers a non-empty identity. Nothing is requested,
    // the remote slots stay empty, and the final check fails.
    ServerScript empty_bad(alice, server_local);
    EXPECT_EQ(empty_bad.feed(kHelloType, ""), std::unexpected(SyncError::auth(kServerFieldSync2)));
  }
  {
    SCOPED_TRACE("unknown kinds are reported and change nothing");
    ServerScript s(anonymous, server_local);
    const LinkFields before = s.remote;
    // Three entries: kind 6 alone; kinds 1 and 6 with an own hash; kinds 0, 1f and 8. The Ihu
    // therefore lists four unknown kinds, 06 06 1f 08, with the duplicate kept. Kinds 1 and 0
    // share entries with unknown ones and are not compared, so the remote set stays as it was.
    EXPECT_EQ(s.feed(kHelloType, "86 01 a6 0000000000000000 00 1f 88"), SyncProgress::Done);
    EXPECT_EQ(s.sent.at(0), (RawFrame{kIhuType, unhex("04 06 06 1f 08 00")}));
    EXPECT_EQ(s.remote, before);
  }
  {
    SCOPED_TRACE("identity entry without hashes is compared with the certificate");
    ServerScript s(alice, server_local);
    // With these two values in place the certified hash matches, so nothing is requested and the
    // sync ends with the Hello.
    s.remote.slot(FieldKind::UserId).value = text("alice");
    s.remote.slot(FieldKind::IdentityServiceMetadata).value = text("ism-a");
    EXPECT_EQ(s.feed(kHelloType, "0083"), SyncProgress::Done);
    EXPECT_EQ(s.sent.at(0), (RawFrame{kIhuType, unhex("0000")}));
    EXPECT_EQ(s.remote.slot(FieldKind::UserId).state, FieldState::Confirmed);
  }
  {
    SCOPED_TRACE("early permissions update confirms the slot; optional frames are skipped");
    ServerScript s(anonymous, server_local);
    // Arrives before the Hello and is stored at once, leaving the permissions slot confirmed.
    EXPECT_EQ(s.feed(kFieldUpdateType, "01 0570657231"), SyncProgress::Continue);
    // 0x85 has the high bit, so it is skipped without a look at its payload and appears only in
    // the third counter.
    EXPECT_EQ(s.feed(0x85, "ffff"), SyncProgress::Continue);
    // own hash of some other permissions: no longer asked for
    EXPECT_EQ(s.feed(kHelloType, "a1 1122334455667788"), SyncProgress::Done);
    EXPECT_EQ(s.sent.at(0), (RawFrame{kIhuType, unhex("0000")}));
    EXPECT_EQ(s.remote.slot(FieldKind::Permissions), (FieldSlot{FieldValue(unhex("0570657231")), FieldState::Confirmed}));
    EXPECT_EQ(s.sync.counts(), (TlvCounts{0, 0, 1}));
  }
  {
    SCOPED_TRACE("requested fields arrive, an unknown kind among them is dropped");
    ServerScript s(alice, server_local);
    // Identity without hashes is measured against the certificate and fails on the empty slots,
    // which makes 0 and 3 stale; the permissions hash does not match either and adds 1. No entry
    // has a known hash, so the Ihu announces no updates.
    auto r = s.feed(kHelloType, "0083 a1 1122334455667788");
    EXPECT_EQ(r, SyncProgress::Continue);
    EXPECT_EQ(s.sent.at(0), (RawFrame{kIhuType, unhex("00 03 00 03 01")}));
    EXPECT_EQ(s.sync.requested_updates(), (std::vector<std::uint8_t>{0, 3, 1}));
    // Kind 7 is neither awaited nor known: the value is dropped and the list keeps its three
    // kinds.
    EXPECT_EQ(s.feed(kFieldUpdateType, "07 aa"), SyncProgress::Continue);
    EXPECT_EQ(s.feed(kFieldUpdateType, "00 616c696365"), SyncProgress::Continue);
    EXPECT_EQ(s.sync.requested_updates(), (std::vector<std::uint8_t>{1, 3}));  // the last took the first's place
    // A kind byte with nothing behind it is a valid update with an empty value.
    EXPECT_EQ(s.feed(kFieldUpdateType, "01"), SyncProgress::Continue);
    EXPECT_EQ(s.feed(kFieldUpdateType, "03 69736d2d61"), SyncProgress::Done);
  }
  struct Bad {
    const char* name;
    std::vector<std::pair<std::uint8_t, const char*>> frames;
    SyncError::Kind kind;
    std::string_view stage;
    TlvCounts counts;
  };
  // The counters read invalid, fatal, optional. The cases for the second step first send a Hello
  // whose permissions hash cannot match, so the server has something to wait for and is still
  // listening when the bad frame comes. An entry 81 names kind 1 without a hash and the
  // certificate has none for it alone, which is an authentication failure and moves no counter.
  const Bad bad[] = {
      {"mandatory unknown type", {{0x05, "00"}}, SyncError::Kind::UnknownType, kServerFieldSync1, {0, 1, 0}},
      {"an Ihu from the client", {{kIhuType, "0000"}}, SyncError::Kind::UnknownType, kServerFieldSync1, {0, 1, 0}},
      {"malformed Hello", {{kHelloType, "40"}}, SyncError::Kind::InvalidMessage, kServerFieldSync1, {1, 0, 0}},
      {"malformed early update", {{kFieldUpdateType, ""}}, SyncError::Kind::InvalidMessage, kServerFieldSync1, {1, 0, 0}},
      {"known entry without any hash",
       {{kHelloType, "81"}}, SyncError::Kind::AuthenticationFailed, kServerFieldSync1, {}},
      {"second Hello", {{kHelloType, "a1 1122334455667788"}, {kHelloType, ""}}, SyncError::Kind::UnknownType,
       kServerFieldSync2, {0, 1, 0}},
      {"malformed requested update", {{kHelloType, "a1 1122334455667788"}, {kFieldUpdateType, ""}},
       SyncError::Kind::InvalidMessage, kServerFieldSync2, {1, 0, 0}},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, as both the step and the counters carry over from frame to
    // frame.
    ServerScript s(alice, server_local);
    std::expected<SyncProgress, SyncError> r = SyncProgress::Continue;
    // Only the last result is kept: earlier frames just bring the server to the step under test.
    for (auto [ty, payload] : c.frames) r = s.feed(ty, payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().stage, c.stage);
    // An authentication error names no frame, so the type is compared only for the two decode
    // kinds.
    if (c.kind != SyncError::Kind::AuthenticationFailed) {
      EXPECT_EQ(r.error().frame.ty, c.frames.back().first);
    }
    EXPECT_EQ(s.sync.counts(), c.counts);
  }
}

TEST_F(FieldSyncTest, ClientAnswersTheIhuAndWaitsForEveryAnnouncedUpdate) {
  // Its certified identity is empty and so equals a fresh remote set; the client's final check can
  // pass without any update.
  auto server = issued_peer(issuer, "", "", own_fields("", "", {}, "", "block"));
  auto client_local = own_fields("alice", "ism-a", permissions_value({"p"}), "md", "block");
  auto start = [&](ClientFieldSync& c, LinkFields& remote) {
    // The Hello is dropped: these cases begin with what the server answers.
    auto hello = c.on_connected(server.certificate(), client_local, remote);
    ASSERT_TRUE(hello);
  };
  auto feed = [&](ClientFieldSync& c, LinkFields& remote, std::uint8_t ty, std::string_view payload,
                  std::vector<RawFrame>* sent = nullptr) {
    std::vector<Outgoing> out;
    auto r = c.on_frame(RawFrame{ty, unhex(payload)}, client_local, remote, out);
    for (auto& o : out) {
      // Every frame the client queues must be a checked one.
      EXPECT_TRUE(o.checked);
      if (sent) sent->push_back(o.frame);
    }
    return r;
  };
  {
    SCOPED_TRACE("nothing asked, nothing announced: verified at once");
    // The content of the salt does not matter here: the client uses it only for hashes in the
    // Hello, which this test does not look at.
    ClientFieldSync c(server.key, std::vector<std::uint8_t>(32, 1));
    LinkFields remote = LinkFields::remote_initial(text("block"), true);
    start(c, remote);
    EXPECT_EQ(feed(c, remote, kIhuType, "0000"), SyncProgress::Done);
  }
  {
    SCOPED_TRACE("requested kinds answered in order, unknown ones skipped; a kind announced twice is awaited twice");
    ClientFieldSync c(server.key, std::vector<std::uint8_t>(32, 1));
    LinkFields remote = LinkFields::remote_initial(text("block"), true);
    start(c, remote);
    std::vector<RawFrame> sent;
    EXPECT_EQ(feed(c, remote, 0x85, ""), SyncProgress::Continue);  // optional, skipped
    // Read as 01 09, one kind the server did not know; 03 00 07 02, three requested kinds; 04 04,
    // kind 4 announced twice. Kinds 0 and 2 are answered and 7 is passed over because the client
    // has no slot for it.
    EXPECT_EQ(feed(c, remote, kIhuType, "01 09 03 00 07 02 04 04", &sent), SyncProgress::Continue);
    EXPECT_EQ(sent, (std::vector<RawFrame>{{kFieldUpdateType, unhex("00 616c696365")},
                                           {kFieldUpdateType, unhex("02 6d64")}}));
    EXPECT_EQ(c.stage(), kClientFieldSync3);
    // The first update strikes off one of the two fours, so the client keeps waiting; the second
    // empties the list, and its value is the one that stays.
    EXPECT_EQ(feed(c, remote, kFieldUpdateType, "04 7631"), SyncProgress::Continue);
    EXPECT_EQ(feed(c, remote, kFieldUpdateType, "04 7632"), SyncProgress::Done);
    EXPECT_EQ(remote.slot(FieldKind::ZeltoMetadata), (FieldSlot{text("v2"), FieldState::Confirmed}));
    EXPECT_EQ(c.counts(), (TlvCounts{0, 0, 1}));
  }
  {
    SCOPED_TRACE("an unannounced server with a certified identity fails the check");
    // The certificate covers a user id, yet the Ihu below announces no update. The slot stays
    // empty and the final check fails at once, instead of leaving the client waiting.
    auto bob = issued_peer(issuer, "bob", "", {});
    ClientFieldSync c(bob.key, std::vector<std::uint8_t>(32, 1));
    LinkFields remote = LinkFields::remote_initial(text("block"), true);
    ASSERT_TRUE(c.on_connected(bob.certificate(), client_local, remote));
    EXPECT_EQ(feed(c, remote, kIhuType, "0000"), std::unexpected(SyncError::auth(kClientFieldSync3)));
  }
  struct Bad {
    const char* name;
    std::vector<std::pair<std::uint8_t, const char*>> frames;
    SyncError::Kind kind;
    std::string_view stage;
  };
  // The Ihu 0000 01 announces kind 1 and so holds the client in its third stage for the next
  // frame. The lone 01 promises one unknown kind and ends before naming it.
  const Bad bad[] = {
      {"Hello instead of Ihu", {{kHelloType, ""}}, SyncError::Kind::UnknownType, kClientFieldSync2},
      {"malformed Ihu", {{kIhuType, "01"}}, SyncError::Kind::InvalidMessage, kClientFieldSync2},
      {"malformed update before the Ihu", {{kFieldUpdateType, ""}}, SyncError::Kind::InvalidMessage, kClientFieldSync2},
      {"Ihu after the Ihu", {{kIhuType, "0000 01"}, {kIhuType, "0000"}}, SyncError::Kind::UnknownType, kClientFieldSync3},
      {"malformed update", {{kIhuType, "0000 01"}, {kFieldUpdateType, "80"}}, SyncError::Kind::InvalidMessage,
       kClientFieldSync3},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    ClientFieldSync c(server.key, std::vector<std::uint8_t>(32, 1));
    LinkFields remote = LinkFields::remote_initial(text("block"), true);
    start(c, remote);
    std::expected<SyncProgress, SyncError> r = SyncProgress::Continue;
    for (auto [ty, payload] : b.frames) r = feed(c, remote, ty, payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, b.kind);
    EXPECT_EQ(r.error().stage, b.stage);
  }
}

TEST(LinkImplicitMigration, OnlyAClientFollowsItsPeerToAnotherLinkLocalAddress) {
  using A = std::array<std::uint8_t, 16>;
  const A intended{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const A other_link_local{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  // Does not begin with FE 80, so a client refuses it as a new address.
  const A overlay{0xB4, 0xC9, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    bool server;
    std::optional<A> intended;
    A now;
    std::optional<std::string_view> refusal;
  };
  // A server gives the same reason for either new address, because its role is looked at before
  // the address. With no intended address even the overlay one passes.
  const Case cases[] = {
      {false, intended, intended, std::nullopt},
      {true, intended, intended, std::nullopt},
      {false, intended, other_link_local, std::nullopt},
      {false, intended, overlay, "remote claimed a non link-local IP"},
      {true, intended, other_link_local, "servers never allow migration"},
      {true, intended, overlay, "servers never allow migration"},
      {true, std::nullopt, overlay, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(implicit_migration_refusal(c.server, c.intended, c.now), c.refusal)
        << c.server << " " << hex(c.now);
  }
}

TEST(LinkOverlayClaim, AnAddressBelongsToTheKeyItIsDerivedFrom) {
  // The two keys differ only in their last byte, 20 against 21, and that must be enough to give
  // them different addresses.
  const base::PeerPubkey a(unhex("04 0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"));
  const base::PeerPubkey b(unhex("04 0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f21"));
  EXPECT_TRUE(claims_own_address(a, auth::link::PeerAddress::from(a).octets()));
  EXPECT_FALSE(claims_own_address(a, auth::link::PeerAddress::from(b).octets()));
}

}  // namespace
}  // namespace zelto::link2::handshake
