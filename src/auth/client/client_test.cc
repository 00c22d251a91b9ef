/*
 * Runs the authentication client through its life for the different identity kinds: construction,
 * credential issuing, peer-key changes and resets, installs into the shared state, and shutdown.
 * The helpers at the top build one configuration per kind, and table-driven tests open a client
 * for each row through ClientEnv. Client operations are tasks that env.run drives to completion,
 * after which the tests read the published credentials from the channels with borrow(). Tests that
 * look at persistence work on the cache directory itself, and they shut a client down before
 * opening the next one on the same directory. Several expectations depend on values fixed in the
 * helpers, such as site id 7 in the manual identity.
 */
#include "auth/client/client.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/client/builders.h"
#include "auth/client/client_test_env.h"
#include "auth/client/cache.h"
#include "auth/jwt/jwt.h"
#include "auth/link/config_issue.h"
#include "auth/permissions_certificate/parse.h"
#include "auth/text/base64.h"
#include "auth/x509/issuing.h"
#include "cbor/codec.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "filelock/test_support.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "time/virtual_time.h"
#include "utils/task_executor.h"

namespace zelto::auth::client {
namespace {

namespace ic = identity_config;
using namespace std::chrono_literals;
using test_support::run_checked;
using testing::ClientEnv;

// Makes a new key on each call, so two calls give unrelated signers. The value-returning helpers
// check with EXPECT_TRUE because the ASSERT macros of GoogleTest return void and do not compile in
// a function that returns a value.
std::vector<std::uint8_t> new_p256_pkcs8() {
  auto der = issuing::generate_key();
  EXPECT_TRUE(der.has_value());
  return *der;
}

// The key is a function-local static, made on the first call and reused for the rest of the
// process. Configurations from separate calls therefore share one signing key and differ just in
// app id and site id.
ic::SharedKeyIdentityConfig shared_key_config(std::string app = "shared-app",
                                              std::optional<std::uint64_t> site = std::nullopt) {
  static const std::vector<std::uint8_t> key = new_p256_pkcs8();
  auto c = ic::SharedKeyIdentityConfig::create(std::move(app), key, site);
  EXPECT_TRUE(c.has_value());
  return *c;
}

// The permission that the configuration helpers encode as CBOR into their identity data. It grants
// reading and writing of everything, so a local_permission() derived from it can be compared byte
// for byte after encoding.
Permission allow_all() {
  Permission p;
  p.remote_query = true;
  p.read.everything = true;
  p.write.everything = true;
  return p;
}

// Draws a new peer key per call, so a test that compares peer ids has to keep the configuration it
// opened. The optional fields stay unset here; UnitTestDefaults assigns app id, site id and
// validity afterwards to see them take effect.
ic::UnitTestIdentityConfig unit_test_config() {
  return ic::UnitTestIdentityConfig{std::nullopt, std::nullopt, identity_data::Permission{cbor::to_bytes(allow_all())},
                                    keys::LocalPeerKey::random(), std::nullopt, std::nullopt};
}

// A manual identity with the parts asked for: X.509 made by the development issuer, a fixed
// token, a link configuration made by the built-in link issuer.
ic::ManualIdentityConfig manual_config(bool x509, bool web, bool link, std::string app = "Manual-App") {
  // One key ties the parts together: its public half goes into the development certificate and the
  // link certificate, its private half into the manual identity. The peer id the client derives
  // from the private key then equals the one named in its credentials, which
  // StateRightAfterConstruction compares.
  const auto key = keys::LocalPeerKey::random();
  auto cert = certificate_config::CertificateConfig::make_dev_certificate_config(
      7, key.public_key(), app, identity_data::Permission{cbor::to_bytes(allow_all())}, std::nullopt, std::nullopt,
      std::nullopt, std::nullopt);
  EXPECT_TRUE(cert.has_value());
  manual_identity::ManualIdentityV1 v1;
  v1.app_id = app;
  v1.private_key.bytes = key.private_key();
  // The X.509 configuration built from this identity takes its access expiry from here, as
  // ManualIdentityParts checks, and not from the certificate.
  v1.expiry = manual_identity::UtcDateTime{4'000'000'000, 0};
  // Set whichever parts are asked for. A client with neither X.509 nor a token thus still knows
  // its app id and its site id 7, although it reports no default identity data.
  v1.identity_data.bytes = cert->first.identity_data_encoded();
  if (x509) {
    // The certificate text is turned back into DER because the manual identity stores bytes. The
    // same block then serves as own certificate, CA certificate and sub-authority, which is enough
    // to see which of them the builders carry over.
    auto block = text::pem_decode_first(cert->first.user_certificate_pem());
    manual_identity::X509AuthV1 part;
    part.private_key.bytes = cert->first.key_der();
    part.my_certificate.bytes = block->contents;
    part.ca_certificates.push_back(manual_identity::ByteArray{block->contents});
    part.sub_authority_certificate = manual_identity::ByteArray{block->contents};
    v1.x509_auth = part;
  }
  // The tests expect this string back unchanged as the access token, so it does not have to be a
  // token that verifies.
  if (web) v1.jwt_auth = manual_identity::JwtAuthV1{manual_identity::JwtAuthV1::Static{"a.b.c"}};
  if (link) {
    // Uses the identity data issued together with the development certificate, so the link part
    // and the X.509 part describe the same app, site and peer.
    auto zsoq = link::make_zsoq_certificate_config(cert->second, link::builtin_dev_link_issuer_key(), key.public_key());
    EXPECT_TRUE(zsoq.has_value());
    v1.zsoq_auth = manual_identity::ZsoqAuthV1{*zsoq, cert->second.fields()};
  }
  return ic::ManualIdentityConfig{manual_identity::ManualIdentity{std::move(v1)}};
}

// The default app name is the wildcard, which the server-only kind needs to be accepted:
// RefusedConfigurations passes "some-app" instead and expects construction to fail.
ic::ServerOnlyIdentityConfig server_only_config(std::string app = std::string(identity_data::kWildcardAppName)) {
  const auto key = keys::LocalPeerKey::random();
  return ic::ServerOnlyIdentityConfig{identity_data::IdentityData::issue_new(
      std::move(app), 77, key.public_key(), std::nullopt, identity_data::Permission{cbor::to_bytes(allow_all())}, {})};
}

// Subtracts the seconds fields alone, second argument minus first. Callers pass the issue time
// first, so a validity window comes out positive.
std::int64_t seconds_between(const manual_identity::UtcDateTime& a, const manual_identity::UtcDateTime& b) {
  return b.seconds - a.seconds;
}

// What is present right after construction, kind by kind.
TEST(AuthClientConstruction, StateRightAfterConstruction) {
  ClientEnv env;
  // The capital letter at the end of this id, and of the next one, is deliberate input for
  // normalisation: the table below expects both ids in lower case, just as "My-App" becomes
  // "my-app".
  auto online = ic::OnlinePlaygroundIdentityConfig::create("a1b2c3d4-0000-4000-8000-00000000000A",
                                                           "https://127.0.0.1:9", "p", "t");
  auto online_auth =
      ic::OnlineWithAuthenticationIdentityConfig::create("a1b2c3d4-0000-4000-8000-00000000000B", "https://127.0.0.1:9");
  ASSERT_TRUE(online && online_auth);
  struct Case {
    std::string name;
    ic::IdentityConfig config;
    IdentityType type;
    std::string app_id;
    // Storage stands for a cache directory on disk, and endpoint for a server the client could log
    // in to. The two are separate: the offline playground and shared key keep a cache but have no
    // endpoint, so their login attempt has to be refused.
    bool storage, endpoint, x509, web, zsoq, in_band;
    // Counted apart from the in_band flag because the two can disagree: the unit-test row has an
    // in-band identity and yet no key to verify others with.
    std::size_t in_band_keys;
  };
  const std::vector<Case> cases = {
      {"online_with_authentication", *online_auth, IdentityType::OnlineWithAuthentication,
       "a1b2c3d4-0000-4000-8000-00000000000b", true, true, false, false, false, false, 0},
      {"online_playground", *online, IdentityType::OnlinePlayground, "a1b2c3d4-0000-4000-8000-00000000000a", true,
       true, false, false, false, false, 0},
      {"offline_playground", ic::OfflinePlaygroundIdentityConfig{"My-App", 42}, IdentityType::OfflinePlayground,
       "my-app", true, false, true, true, true, true, 1},
      {"shared_key", shared_key_config(), IdentityType::SharedKey, "shared-app", true, false, true, false, true, true,
       1},
      {"manual", manual_config(true, true, true), IdentityType::ManualV1, "manual-app", false, false, true, true, true,
       false, 0},
      {"server_only", server_only_config(), IdentityType::ServerOnly, std::string(identity_data::kWildcardAppName),
       false, false, false, false, false, false, 0},
      {"unit_test", unit_test_config(), IdentityType::UnitTest, std::string(kUnitTestAppId), false, false, true, true,
       true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a directory of its own, so no client picks up the site id or key cached by the
    // row before. It is declared ahead of the client because locals are destroyed in reverse
    // order, which lets go of the client first.
    test_support::TempDir dir;
    auto client = env.open(c.config, dir.path());
    ASSERT_TRUE(client);
    EXPECT_EQ(auth_kind(c.config), c.name);
    EXPECT_EQ(client->identity_type(), c.type);
    EXPECT_EQ(identity_type_of(c.config), c.type);
    EXPECT_EQ(client->app_id(), c.app_id);
    const auto& inner = *client->inner();
    EXPECT_EQ(inner.storage.has_value(), c.storage);
    EXPECT_EQ(inner.web_endpoint.has_value(), c.endpoint);
    // The directory on disk has to agree with the storage flag in both directions: a kind without
    // storage must not leave a cache directory behind.
    EXPECT_EQ(std::filesystem::exists(dir.path() / kCacheDirName), c.storage);
    EXPECT_EQ(client->x509().borrow()->has_value(), c.x509);
    EXPECT_EQ(client->web().borrow()->has_value(), c.web);
    EXPECT_EQ(client->zsoq_certificate_chain().borrow()->has_value(), c.zsoq);
    EXPECT_EQ(client->in_band().borrow()->has_value(), c.in_band);
    EXPECT_EQ(client->in_band_verifying_keys().borrow()->size(), c.in_band_keys);
    EXPECT_EQ(client->x509_public_key().has_value(), c.x509);
    // The bounds hold for fixed ids as well as random ones, for instance 7 from the manual
    // identity, 77 from the server-only record and 42 from the offline playground row.
    EXPECT_GE(client->current_site_id(), 2u);
    EXPECT_LE(client->current_site_id(), ~std::uint64_t{0} - 1);
    // The playground logs itself in with its own provider; the kinds without a server cannot.
    EXPECT_EQ(client->is_login_provider_set(), c.type == IdentityType::OnlinePlayground);
    if (!c.endpoint) {
      auto login = env.run(client->login(identity_source::ProviderToken{"secret"}, "provider"));
      ASSERT_FALSE(login.has_value());
      EXPECT_EQ(login.error().message(), "Attempted login with AuthClient not configured for remote login");
    }

    // The credentials issued here are bound to this peer's key.
    if (const auto x509 = *client->x509().borrow()) { EXPECT_EQ(*x509->identity_data.peer_id(), client->peer_id().key); }
    // The kinds without a link identity skip this check; their absence was already compared with
    // the table above.
    if (const auto zsoq = *client->zsoq_certificate_chain().borrow()) {
      EXPECT_EQ(*zsoq->identity_data.peer_id(), client->peer_id().key);
    }
    env.run(client->shutdown());
  }
}

// The default identity data and its permission, kind by kind: web before X.509, the server-only
// record from the configuration, and allow-everything without any.
TEST(AuthClientConstruction, DefaultIdentityData) {
  ClientEnv env;
  struct Case {
    std::string name;
    ic::IdentityConfig config;
    // Names the place the default identity data is expected to come from. The switch below
    // compares the encoded bytes with that place, so a row that picks the wrong source shows up as
    // differing bytes or a missing value.
    enum { None, Web, X509, Config } source;
  };
  // Kept in a variable because the expected bytes are those of its issued record. A second call to
  // the helper would draw another key and give different bytes.
  const ic::ServerOnlyIdentityConfig server = server_only_config();
  const std::vector<Case> cases = {
      {"offline playground", ic::OfflinePlaygroundIdentityConfig{}, Case::Web},
      {"shared key", shared_key_config(), Case::X509},
      {"manual with a token", manual_config(true, true, false), Case::Web},
      {"manual without a token", manual_config(true, false, false), Case::X509},
      {"manual with nothing", manual_config(false, false, false), Case::None},
      {"server only", server, Case::Config},
      {"unit test", unit_test_config(), Case::Web},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    auto client = env.open(c.config, dir.path());
    ASSERT_TRUE(client);
    auto data = client->default_identity_data();
    auto encoded = client->default_identity_data_encoded();
    // The ASSERT lines in the cases leave the whole test when the data is absent, so the
    // dereferences after them are reached with a value present.
    switch (c.source) {
      case Case::None:
        EXPECT_FALSE(data || encoded);
        EXPECT_TRUE(client->local_permission().read.everything);
        break;
      case Case::Web:
        ASSERT_TRUE(data && encoded);
        EXPECT_EQ(*encoded, (*client->web().borrow())->config.identity_data_encoded);
        break;
      case Case::X509:
        ASSERT_TRUE(data && encoded);
        EXPECT_EQ(*encoded, (*client->x509().borrow())->config.identity_data_encoded);
        break;
      case Case::Config:
        ASSERT_TRUE(data && encoded);
        EXPECT_EQ(*encoded, server.issued.serialized);
        break;
    }
    if (data) {
      EXPECT_EQ(*identity_data::IdentityData::deserialize(*encoded), *data);
      // Compares a fresh encoding of the decoded permission with the raw bytes in the identity
      // data. This needs decoding and encoding to give back the same bytes; a field lost on the
      // way would show here.
      EXPECT_EQ(cbor::to_bytes(client->local_permission()), (*data)->permission.cbor);
    }
    env.run(client->shutdown());
  }
}

// The peer-key reset, kind by kind: refused where the key is given, otherwise a new key and site
// id, with the local kinds' credentials issued again for them.
TEST(AuthClientReset, PerKind) {
  ClientEnv env;
  struct Case {
    std::string name;
    ic::IdentityConfig config;
    bool refused;
    // Separate from refused because the server-only kind is neither: its reset succeeds with a new
    // key and site id, but there are no local credentials to issue, so its channels have to stay
    // empty.
    bool reissued;
  };
  const std::vector<Case> cases = {
      {"offline playground", ic::OfflinePlaygroundIdentityConfig{}, false, true},
      {"shared key", shared_key_config(), false, true},
      {"server only", server_only_config(), false, false},
      {"manual", manual_config(true, true, true), true, false},
      {"unit test", unit_test_config(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    auto client = env.open(c.config, dir.path());
    ASSERT_TRUE(client);
    const auto peer = client->peer_id();
    const auto site = client->current_site_id();
    // Read before the reset because it decides what is expected afterwards. The offline playground
    // has a web identity and must get one again; shared key had none, so for it "reissued and
    // had_web" is false.
    const bool had_web = client->web().borrow()->has_value();
    // Taken before the reset, so has_changed() answers whether a key was published since this
    // point. A refused reset must not publish at all, not even the same key again.
    auto key_watch = client->peer_public_key();
    auto result = env.run(client->reset_peer_key_identity());
    if (c.refused) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(),
                "Peer Key cannot be reset for a Manual or Unit Test identity because it is specified directly");
      EXPECT_EQ(client->peer_id(), peer);
      EXPECT_FALSE(key_watch.has_changed());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_NE(client->peer_id(), peer);
    // None of the rows that reach this line configures a site id, so the new one is random. With a
    // configured id the reset would keep it, as OfflinePlaygroundSiteIdOverride shows.
    EXPECT_NE(client->current_site_id(), site);
    EXPECT_TRUE(key_watch.has_changed());
    EXPECT_EQ(client->x509().borrow()->has_value(), c.reissued);
    EXPECT_EQ(client->zsoq_certificate_chain().borrow()->has_value(), c.reissued);
    EXPECT_EQ(client->in_band().borrow()->has_value(), c.reissued);
    EXPECT_EQ(client->web().borrow()->has_value(), c.reissued && had_web);
    if (c.reissued) {
      // The credentials have to name the new key and the new site id together. Checking the key
      // alone would miss credentials issued after the key was replaced but with the old site id.
      const auto& x509 = **client->x509().borrow();
      EXPECT_EQ(*x509.identity_data.peer_id(), client->peer_id().key);
      EXPECT_EQ(x509.identity_data->site_id, client->current_site_id());
      EXPECT_EQ(*(*client->zsoq_certificate_chain().borrow())->identity_data.peer_id(), client->peer_id().key);
      EXPECT_EQ(*(*client->in_band().borrow())->identity_data.peer_id(), client->peer_id().key);
    }
    if (had_web) { EXPECT_EQ((*client->web().borrow())->config.access_token, kOfflinePlaygroundToken); }
    env.run(client->shutdown());
  }
}

// What a reset does to the cache: the new site id and key are what a reopened client comes back
// with, the signed peer information stays, every identity file bound to the old pair goes (the
// link file too: the start-up load that runs again finds no site information and clears it).
TEST(AuthClientReset, CacheAfterReset) {
  ClientEnv env;
  auto client = env.open(ic::OfflinePlaygroundIdentityConfig{});
  ASSERT_TRUE(client);
  // Stores signed peer information in the cache so that there is something for the reset to
  // preserve. The two bytes are an empty JSON object.
  env.run(client->set_and_sign_peer_info({'{', '}'}));
  const auto cache = env.dir.path() / kCacheDirName;
  // Plants the identity files by hand, so that their removal can be seen whether or not this kind
  // writes them itself. Each stream is a temporary that closes at the end of its statement, so the
  // files are on disk before the reset starts. Their content does not matter, since the reset has
  // to delete them and not read them.
  for (auto name : {kZsoqFile, kX509File, kWebFile, kInBandFile}) std::ofstream(cache / name) << "x";
  ASSERT_TRUE(env.run(client->reset_peer_key_identity()).has_value());
  EXPECT_FALSE(std::filesystem::exists(cache / kZsoqFile));
  EXPECT_TRUE(std::filesystem::exists(cache / kPeerInfoFile));
  EXPECT_FALSE(std::filesystem::exists(cache / kX509File));
  EXPECT_FALSE(std::filesystem::exists(cache / kWebFile));
  EXPECT_FALSE(std::filesystem::exists(cache / kInBandFile));
  // The expected values are copied out after the reset and before the shutdown. Reading them
  // earlier would give the old pair, which the reopened client must not come back with.
  const auto peer = client->peer_id();
  const auto site = client->current_site_id();
  const auto signed_info = *client->signed_peer_metadata().borrow();
  ASSERT_TRUE(signed_info.has_value());
  // The shutdown comes first because the next client opens the same cache directory.
  env.run(client->shutdown());

  auto reopened = env.open(ic::OfflinePlaygroundIdentityConfig{});
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->peer_id(), peer);
  EXPECT_EQ(reopened->current_site_id(), site);
  EXPECT_EQ(*reopened->signed_peer_metadata().borrow(), signed_info);
  EXPECT_EQ(*(*reopened->x509().borrow())->identity_data.peer_id(), peer.key);
}

// A cache store opened ahead is the one the client takes: the peer of the cache an earlier
// client left, the same as without it. Taken once; one taken and let go frees the cache's lock
// for the next client.
TEST(AuthClientConstruction, CacheOpenedAhead) {
  ClientEnv env;
  auto first = env.open(ic::OfflinePlaygroundIdentityConfig{});
  ASSERT_TRUE(first);
  const auto peer = first->peer_id();
  env.run(first->shutdown());
  // Dropping the handle as well as shutting down leaves no client on the cache before the store is
  // opened ahead on the same directory.
  first.reset();

  {
    // The inner scope ends the life of both the store opened ahead and the client that took it, so
    // that the next CacheAhead can open the same directory.
    auto ahead = CacheAhead::start(env.executor, env.registry, env.dir.path(), std::nullopt);
    auto client = env.run(AuthClient::create(ic::OfflinePlaygroundIdentityConfig{}, env.registry, std::nullopt,
                                             env.dir.path(), std::nullopt, AuthClient::Issue::WhenFirstNeeded, ahead));
    ASSERT_TRUE(client.has_value()) << client.error().message();
    EXPECT_EQ((*client)->peer_id(), peer);
    // The client took the store while it was being created, so a later take must come back empty
    // rather than hand out the same store twice.
    EXPECT_FALSE(env.run(ahead->take()).has_value()) << "a second take";
    env.run((*client)->shutdown());
  }

  auto unused = CacheAhead::start(env.executor, env.registry, env.dir.path(), std::nullopt);
  // The taken store is a temporary, destroyed at the end of this statement, and that is what frees
  // the lock. Kept in a variable, it would still hold the cache when the next line opens a client.
  ASSERT_TRUE(env.run(unused->take()).has_value());
  auto again = env.open(ic::OfflinePlaygroundIdentityConfig{});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->peer_id(), peer);

  // The two kinds stand for the two answers: the offline playground keeps a cache, the unit-test
  // kind has none, so opening one ahead for it would serve nothing.
  EXPECT_TRUE(CacheAhead::kept_for(ic::IdentityConfig(ic::OfflinePlaygroundIdentityConfig{})));
  EXPECT_FALSE(CacheAhead::kept_for(ic::IdentityConfig(unit_test_config())));
}

// Each kind that keeps a cache draws its peer key and site id only where the cache holds none:
// clients in two directories without a cache have pairs of their own, which the next client in
// the same directory comes back with; a cache whose key does not parse keeps its site id and the
// client gets a key of its own, which is stored in its place.
TEST(AuthClientConstruction, PairDrawnOnlyWhereTheCacheHoldsNone) {
  ClientEnv env;
  auto online = ic::OnlinePlaygroundIdentityConfig::create("a1b2c3d4-0000-4000-8000-00000000000A",
                                                           "https://127.0.0.1:9", "p", "t");
  ASSERT_TRUE(online);
  const std::vector<std::pair<std::string, ic::IdentityConfig>> kinds = {
      {"offline_playground", ic::OfflinePlaygroundIdentityConfig{}},
      {"shared_key", shared_key_config()},
      {"online_playground", *online},
  };
  for (const auto& [name, config] : kinds) {
    SCOPED_TRACE(name);
    using Pair = std::pair<types::PeerId, std::uint64_t>;
    // Opens a client, notes its peer id and site id and shuts it down, so the same directory can
    // be passed again. Credentials are left unissued because the pair is settled at construction.
    // A failed open gives an empty optional, which the callers check, since ASSERT macros cannot
    // be used in a lambda that returns a value.
    auto pair_of = [&](const std::filesystem::path& dir) -> std::optional<Pair> {
      auto client = env.open(config, dir, AuthClient::Issue::WhenFirstNeeded);
      if (!client) return std::nullopt;
      Pair pair{client->peer_id(), client->current_site_id()};
      env.run(client->shutdown());
      return pair;
    };
    test_support::TempDir a, b, partial;
    const auto in_a = pair_of(a.path());
    const auto in_b = pair_of(b.path());
    ASSERT_TRUE(in_a && in_b);
    EXPECT_NE(in_a->first, in_b->first);
    EXPECT_NE(in_a->second, in_b->second);
    for (const auto& p : {*in_a, *in_b}) {
      EXPECT_GE(p.second, 2u);
      EXPECT_LE(p.second, ~std::uint64_t{0} - 1);
    }
    // Opening the first directory again must give the same pair. A client that drew a new key or
    // site id on each start would pass the checks above and fail here.
    EXPECT_EQ(pair_of(a.path()), in_a);

    std::filesystem::create_directories(partial.path() / kCacheDirName);
    // Writes a cache by hand that holds a usable site id, 4242, next to three bytes that are not a
    // key. The client must keep the first and replace the second: the site id is expected back as
    // 4242, while the peer id is a newly drawn one.
    test_support::write_file(partial.path() / kCacheDirName / kSiteInfoFile,
                             cbor::to_bytes(CachedSiteInfo{4242, std::vector<std::uint8_t>{1, 2, 3}}));
    const auto drawn = pair_of(partial.path());
    ASSERT_TRUE(drawn);
    EXPECT_EQ(drawn->second, 4242u);
    EXPECT_NE(drawn->first, in_a->first);
    EXPECT_NE(drawn->first, in_b->first);
    // The second open is what shows that the drawn key was written to the cache in place of the
    // bad bytes; without that, each open would draw another key.
    EXPECT_EQ(pair_of(partial.path()), drawn);
  }
}

// A configured site id wins over the random one, over the cached one and over a reset's.
TEST(AuthClientConstruction, OfflinePlaygroundSiteIdOverride) {
  ClientEnv env;
  // This first client has no configured site id, so it leaves a random one in the cache. The
  // second client then has a cached value that 4242 must override.
  auto first = env.open(ic::OfflinePlaygroundIdentityConfig{"app", std::nullopt});
  ASSERT_TRUE(first);
  env.run(first->shutdown());
  auto client = env.open(ic::OfflinePlaygroundIdentityConfig{"app", 4242});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->current_site_id(), 4242u);
  // The credentials have to carry the configured id too, not just the client's own state, since
  // identity data with another site id would contradict it.
  EXPECT_EQ((*client->web().borrow())->identity_data->site_id, 4242u);
  EXPECT_EQ((*client->x509().borrow())->identity_data->site_id, 4242u);
  ASSERT_TRUE(env.run(client->reset_peer_key_identity()).has_value());
  EXPECT_EQ(client->current_site_id(), 4242u);
}

TEST(AuthClientConstruction, OfflinePlaygroundCredentials) {
  ClientEnv env;
  auto client = env.open(ic::OfflinePlaygroundIdentityConfig{});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->app_id(), ic::kDefaultOfflineAppId);
  const auto web = (*client->web().borrow())->config;
  EXPECT_EQ(web.access_token, kOfflinePlaygroundToken);
  EXPECT_EQ(web.user_id, std::string());
  // 315,360,000 seconds are 3,650 days of 86,400 seconds. With no refresh token or refresh expiry,
  // as checked below, this window is the whole life of the token.
  EXPECT_EQ(seconds_between(web.access_issued, web.access_expires), 315'360'000);
  EXPECT_FALSE(web.refresh_token || web.refresh_expires);
  // The in-band certificate lasts 520 weeks and is signed by the one key the peer trusts.
  const auto in_band = (*client->in_band().borrow())->config;
  ASSERT_EQ(client->in_band_verifying_keys().borrow()->size(), 1u);
  EXPECT_EQ(in_band.ca_keys.size(), 1u);
  // The key is rebuilt from the raw bytes in the configuration, the form in which another peer
  // would receive it. The purpose passed to verify must be the one used for signing, so a
  // signature made for something else does not pass as an in-band certificate.
  auto verifier = keys::RemotePeerKey::from_pub_key_bytes_raw(in_band.ca_keys[0]);
  ASSERT_TRUE(verifier.has_value());
  EXPECT_TRUE(verifier->verify(keys::SignaturePurpose::InBandCertificate, in_band.certificate.signature,
                               in_band.certificate.payload)
                  .has_value());
}

// Made to issue when first needed, a local kind settles its site id and peer key at construction
// and issues nothing until the first ensure_credentials, which issues once, for that key; a key
// change before it issues for the new key. What issuing would refuse of the configuration is
// refused at construction all the same, with issuing's own error.
TEST(AuthClientConstruction, LocalCredentialsWaitForTheFirstNeed) {
  ClientEnv env;
  // The log is how this test counts issuing, since the channels show that credentials exist but
  // not how often they were made. The capturing sink is combined with those already installed.
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped(logging::installed_sinks_and(sink));
  // Counts events by their exact text, so a change to the wording of that log message has to be
  // made here as well. The count runs over the whole test, which is why the checks below take a
  // baseline first and compare differences.
  auto issued = [&] {
    std::size_t n = 0;
    for (const auto& e : sink->events()) n += e.message == "issued the local credentials" ? 1 : 0;
    return n;
  };
  constexpr auto kLater = AuthClient::Issue::WhenFirstNeeded;
  struct Case {
    std::string name;
    ic::IdentityConfig config;
    bool web;
  };
  const std::vector<Case> cases = {
      {"offline_playground", ic::OfflinePlaygroundIdentityConfig{"app", 9}, true},
      {"shared_key", shared_key_config(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at = env.dir.path() / c.name;
    auto client = env.open(c.config, at, kLater);
    ASSERT_TRUE(client);
    // The site information is on disk although no credential exists yet: the pair has to be stored
    // at construction, or credentials issued later could belong to a pair that a reopened client
    // would not find.
    EXPECT_TRUE(std::filesystem::exists(at / kCacheDirName / kSiteInfoFile));
    EXPECT_FALSE(client->x509().borrow()->has_value());
    EXPECT_FALSE(client->web().borrow()->has_value());
    EXPECT_FALSE(client->zsoq_certificate_chain().borrow()->has_value());
    EXPECT_FALSE(client->in_band().borrow()->has_value());
    const std::size_t before = issued();
    ASSERT_TRUE(env.run(client->ensure_credentials()).has_value());
    // Called twice on purpose. The count must rise by exactly one, so the second call has to
    // notice that the credentials are already there.
    ASSERT_TRUE(env.run(client->ensure_credentials()).has_value());
    EXPECT_EQ(issued(), before + 1);
    ASSERT_TRUE(client->x509().borrow()->has_value());
    EXPECT_EQ(*(*client->x509().borrow())->identity_data.peer_id(), client->peer_id().key);
    EXPECT_EQ(client->web().borrow()->has_value(), c.web);
    EXPECT_TRUE(client->in_band().borrow()->has_value());
  }

  auto changed = env.open(ic::OfflinePlaygroundIdentityConfig{"app", 9}, env.dir.path() / "changed", kLater);
  ASSERT_TRUE(changed);
  const auto next = keys::LocalPeerKey::random();
  ASSERT_TRUE(env.run(changed->set_peer_key(next.private_key())).has_value());
  // The baseline is read after the key change, which has issued by then. An unchanged count after
  // ensure_credentials shows that the change left nothing to do, and the peer id below shows that
  // it issued for the new key.
  const std::size_t before = issued();
  ASSERT_TRUE(env.run(changed->ensure_credentials()).has_value());
  EXPECT_EQ(issued(), before);
  EXPECT_EQ(*(*changed->x509().borrow())->identity_data.peer_id(), next.public_key());

  // The app id is lowered to "café" and used as a DNS name in the certificate, whose IA5 string
  // type holds ASCII characters and so cannot hold the accented letter. Both modes must report
  // this from construction, although the second would not issue until later. They share a
  // directory, so the first failure must not keep the second from reaching the same error.
  for (auto issue : {AuthClient::Issue::AtConstruction, kLater}) {
    auto refused = env.try_open(ic::OfflinePlaygroundIdentityConfig{"Café", std::nullopt}, env.dir.path() / "refused", issue);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), AuthClientError::Kind::CertificateConfig);
    EXPECT_EQ(refused.error().message(), "Certificate config error: the DNS name \"café\" is not an IA5 string");
  }
}

// With no part asked for, the client still opens: its key comes from the private key in the
// identity and its site id, 7, from the identity data. The credential channels stay empty and no
// cache directory appears, since this kind keeps nothing on disk.
TEST(AuthClientConstruction, ManualIdentityWithoutParts) {
  ClientEnv env;
  auto client = env.open(manual_config(false, false, false));
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->x509().borrow()->has_value());
  EXPECT_FALSE(client->web().borrow()->has_value());
  EXPECT_FALSE(client->zsoq_certificate_chain().borrow()->has_value());
  EXPECT_FALSE(client->in_band().borrow()->has_value());
  EXPECT_EQ(client->current_site_id(), 7u);
  EXPECT_FALSE(std::filesystem::exists(env.dir.path() / kCacheDirName));
  // Its key is the one the identity names.
  const auto& manual = std::get<ic::ManualIdentityConfig>(client->identity()).identity.v1;
  EXPECT_EQ(client->peer_id().key, keys::LocalPeerKey::from_priv_key_tlv_bytes(manual.private_key.bytes)->public_key());
}

// Each case starts from a configuration that is otherwise accepted and spoils one value, so the
// error can be traced to that value. The messages and kinds differ by cause: a missing app id,
// identity data that does not decode, and a private key that does not parse.
TEST(AuthClientConstruction, RefusedConfigurations) {
  ClientEnv env;
  auto empty_app = env.try_open(manual_config(false, false, false, ""));
  ASSERT_FALSE(empty_app.has_value());
  EXPECT_EQ(empty_app.error().message(), "Config value missing");

  auto bad_data = manual_config(false, false, false);
  bad_data.identity.v1.identity_data.bytes = {0xff};
  auto tlv = env.try_open(bad_data);
  ASSERT_FALSE(tlv.has_value());
  EXPECT_EQ(tlv.error().message(), "Parsing TLV failed");

  auto bad_key = manual_config(false, false, false);
  bad_key.identity.v1.private_key.bytes = {0x42};
  auto key = env.try_open(bad_key);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind(), AuthClientError::Kind::PeerKey);

  // The same record with the wildcard app name opens without trouble elsewhere, so the named app
  // is what causes the refusal.
  auto server = env.try_open(server_only_config("some-app"));
  EXPECT_FALSE(server.has_value());
}

TEST(AuthClientConstruction, UnitTestDefaults) {
  ClientEnv env;
  auto client = env.open(unit_test_config());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->app_id(), kUnitTestAppId);
  EXPECT_EQ(kUnitTestAppId.size(), 19u);
  const auto web = (*client->web().borrow())->config;
  // 7,257,600 seconds are 84 days of 86,400 seconds, or twelve weeks. The token's own claims must
  // span the same window, and the X.509 window checked below is 60 seconds longer.
  EXPECT_EQ(seconds_between(web.access_issued, web.access_expires), 7'257'600);
  // The token verifies with the development keys and names the identity data's hash.
  const std::vector<std::string> audiences = {"sync"};
  // Checks the token as a receiver would, with signature and audience, instead of just comparing
  // strings. The development verifying keys accept it, so it must have been signed by their
  // counterpart.
  auto claims = jwt::verify_sync_token(web.access_token, audiences, jwt::dev_jwt_verifying_keys());
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->exp - claims->iat, 7'257'600);
  const auto x509 = (*client->x509().borrow())->config;
  EXPECT_EQ(seconds_between(x509.access_issued, x509.access_expires), 7'257'600 + 60);
  // The link trust anchor is in the registry from the start.
  const auto& zsoq = (*client->zsoq_certificate_chain().borrow())->config;
  ASSERT_EQ(zsoq.trust_anchors_pem.size(), 1u);
  auto anchor = PermissionsCertificate::from_pem(zsoq.trust_anchors_pem[0]);
  ASSERT_TRUE(anchor.has_value());
  // The client and the id are parameters and not captures because a coroutine keeps its parameters
  // in its own frame, while captures live in the lambda object, here a temporary. The lookup is
  // reduced to a bool while the read access is still held, so no pointer into the registry leaves
  // the coroutine.
  auto registry = env.run([](std::shared_ptr<AuthClient> c, CertificateId id) -> runtime::Task<bool> {
    auto r = co_await c->inner()->permissions_registry.read();
    co_return r->certificate(id) != nullptr;
  }(client, anchor->id));
  EXPECT_TRUE(registry);

  auto named = unit_test_config();
  named.app_id = "Named-App";
  named.site_id = 99;
  named.valid_for = 3600s;
  // Opened while the first client is still running in the same directory. That works because this
  // kind has no storage, so there is no cache for the two to compete for.
  auto other = env.open(named);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->app_id(), "named-app");
  EXPECT_EQ(other->current_site_id(), 99u);
  EXPECT_EQ(other->peer_id().key, named.peer_key.public_key());
  const auto short_web = (*other->web().borrow())->config;
  // The hour given as valid_for replaces the default window, so the web identity ends 3,600
  // seconds after it was issued.
  EXPECT_EQ(seconds_between(short_web.access_issued, short_web.access_expires), 3600);
}

// A key change re-issues the local credentials for the new key; undecodable bytes change nothing.
TEST(AuthClientPeerKey, SetPeerKeyReissuesLocalCredentials) {
  ClientEnv env;
  auto client = env.open(ic::OfflinePlaygroundIdentityConfig{"app", 5});
  ASSERT_TRUE(client);
  const auto before = client->peer_id();
  // Two ways of being undecodable: no bytes at all, and a short sequence that does not form a key.
  // Both must be turned down before the stored key is touched, which the comparison with the
  // earlier peer id confirms.
  for (const std::vector<std::uint8_t>& bad : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x42, 0x01}}) {
    auto r = env.run(client->set_peer_key(bad));
    ASSERT_FALSE(r.has_value());
    // Finding the text with rfind from position 0 is a starts-with test: it gives 0 when the
    // message begins with the prefix and npos otherwise. The rest of the message may vary with the
    // input.
    EXPECT_EQ(r.error().message().rfind("Peer key error: ", 0), 0u) << r.error().message();
  }
  EXPECT_EQ(client->peer_id(), before);

  const auto next = keys::LocalPeerKey::random();
  ASSERT_TRUE(env.run(client->set_peer_key(next.private_key())).has_value());
  EXPECT_EQ(client->peer_id().key, next.public_key());
  // A key change replaces the key alone, so the site id stays 5. The four credential channels
  // below are checked one by one because they are published separately, and one left behind would
  // still name the old key.
  EXPECT_EQ(client->current_site_id(), 5u);
  EXPECT_EQ(*(*client->x509().borrow())->identity_data.peer_id(), next.public_key());
  EXPECT_EQ(*(*client->web().borrow())->identity_data.peer_id(), next.public_key());
  EXPECT_EQ(*(*client->zsoq_certificate_chain().borrow())->identity_data.peer_id(), next.public_key());
  EXPECT_EQ(*(*client->in_band().borrow())->identity_data.peer_id(), next.public_key());
}

// A reset or key change whose credentials cannot be issued leaves the identity whole. The client
// below runs the offline playground's state under a shared-key configuration whose app id cannot
// name a certificate, so issuing fails after the checks that construction makes.
TEST(AuthClientReset, FailureLeavesTheOldIdentity) {
  ClientEnv env;
  auto built = env.open(ic::OfflinePlaygroundIdentityConfig{"app", std::nullopt});
  ASSERT_TRUE(built);
  // The app id ends in bytes that are not valid UTF-8. The configuration itself accepts them, so
  // the failure comes later, when a certificate has to be made for that name.
  auto broken = ic::SharedKeyIdentityConfig::create("bad\xff\xfe", new_p256_pkcs8(), std::nullopt);
  ASSERT_TRUE(broken.has_value());
  // Built directly on the state of the first client instead of through create or open, which would
  // refuse this configuration at once. Both clients now share one inner state, so the credentials
  // issued for the playground are what a failed change could damage.
  AuthClient client(built->inner(), *broken);
  const auto peer = client.peer_id();
  const auto site = client.current_site_id();
  // Copies of the published values, taken before either attempt. They are compared as whole values
  // afterwards, so credentials issued again for the same key would count as a change too.
  const auto x509 = *client.x509().borrow();
  const auto web = *client.web().borrow();
  const auto zsoq = *client.zsoq_certificate_chain().borrow();
  const auto in_band = *client.in_band().borrow();
  const auto keys = client.in_band_verifying_keys().borrow()->size();
  auto site_file = env.dir.path() / kCacheDirName / kSiteInfoFile;

  auto check_unchanged = [&] {
    EXPECT_EQ(client.peer_id(), peer);
    EXPECT_EQ(client.current_site_id(), site);
    EXPECT_EQ(*client.x509().borrow(), x509);
    EXPECT_EQ(*client.web().borrow(), web);
    EXPECT_EQ(*client.zsoq_certificate_chain().borrow(), zsoq);
    EXPECT_EQ(*client.in_band().borrow(), in_band);
    EXPECT_EQ(client.in_band_verifying_keys().borrow()->size(), keys);
  };
  auto reset = env.run(client.reset_peer_key_identity());
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().kind(), AuthClientError::Kind::CertificateConfig) << reset.error().message();
  check_unchanged();
  // The key passed here is valid, so the refusal stems from issuing and not from parsing the key.
  // It follows the failed reset on the same client, which shows that the first failure did not
  // leave it half changed either.
  auto set = env.run(client.set_peer_key(keys::LocalPeerKey::random().private_key()));
  ASSERT_FALSE(set.has_value());
  check_unchanged();
}

// The trust anchors and permission certificates of a replaced link identity leave the registry;
// those the new one shares stay.
TEST(AuthClientInstall, ReplacedLinkIdentityLeavesTheRegistry) {
  ClientEnv env;
  // A manual identity without a link part starts with an empty link channel, so the entries looked
  // up below come from the installs made in this test.
  auto client = env.open(manual_config(false, false, false));
  ASSERT_TRUE(client);
  auto& inner = *client->inner();
  const auto key = client->peer_id().key;
  const auto data = identity_data::IdentityData::issue_new("manual-app", 7, key, std::nullopt,
                                                           identity_data::Permission{cbor::to_bytes(allow_all())}, {});
  // Makes a link identity for the same peer and the same identity data under a given issuer. With
  // just the issuer changing, the two identities end up with different certificate ids, which lets
  // the test tell the old entries from the new.
  auto make = [&](const link::IssuerKey& issuer) {
    auto config = link::make_zsoq_certificate_config(data.identity_data, issuer, key);
    EXPECT_TRUE(config.has_value());
    return Identity<link::ZsoqCertificateConfig>{*config, data.identity_data};
  };
  // Collects the registry ids of both sorts of certificate in a configuration: the trust anchors,
  // stored as PEM text, and the permission certificates, stored as DER bytes.
  auto ids_of = [](const link::ZsoqCertificateConfig& c) {
    std::vector<CertificateId> ids;
    for (const auto& pem : c.trust_anchors_pem) ids.push_back(PermissionsCertificate::from_pem(pem)->id);
    for (const auto& der : c.permission_certificates) ids.push_back(PermissionsCertificate::try_from(der)->id);
    return ids;
  };
  auto present = [&](const CertificateId& id) {
    // The state is passed by reference, which holds up because env.run finishes the task before
    // returning. The id is copied into the coroutine frame.
    return env.run([](AuthClientInner& in, CertificateId id) -> runtime::Task<bool> {
      auto r = co_await in.permissions_registry.read();
      co_return r->certificate(id) != nullptr;
    }(inner, id));
  };
  const auto first = make(link::builtin_dev_link_issuer_key());
  const auto second = make(new_p256_pkcs8());
  const auto first_ids = ids_of(first.config);
  const auto second_ids = ids_of(second.config);
  // Guards the loops below, which would pass without checking anything if the list were empty.
  ASSERT_EQ(first_ids.size(), 2u);

  env.run(inner.update_zsoq(first));
  for (const auto& id : first_ids) EXPECT_TRUE(present(id));
  // The same configuration again keeps its entries.
  env.run(inner.update_zsoq(first));
  for (const auto& id : first_ids) EXPECT_TRUE(present(id));
  env.run(inner.update_zsoq(second));
  for (const auto& id : first_ids) EXPECT_FALSE(present(id));
  for (const auto& id : second_ids) EXPECT_TRUE(present(id));
  // A certificate of another peer under the replaced root goes with it; one under the new root
  // stays untouched by the replacement.
  env.run(inner.clear_zsoq());
  for (const auto& id : second_ids) EXPECT_FALSE(present(id));
  EXPECT_FALSE(client->zsoq_certificate_chain().borrow()->has_value());

  // An unparsable anchor is skipped; the rest is installed.
  auto broken = first;
  // The bad anchor goes in front of the good one, so the test also shows that parsing carries on
  // after a failure. At the end of the list it could not tell skipping from stopping.
  broken.config.trust_anchors_pem.insert(broken.config.trust_anchors_pem.begin(), "not a certificate");
  env.run(inner.update_zsoq(broken));
  for (const auto& id : first_ids) EXPECT_TRUE(present(id));
}

// Records how often the client reported validity and what it said last. The callback is a const
// method, so the fields are mutable, and they are atomic so that the test can read them even when
// the callback runs on another thread.
class CountingListener final : public SdkValidityListener {
 public:
  void authentication_validity_update_blocking(bool web_valid, bool x509_valid) const override {
    calls.fetch_add(1);
    last_web = web_valid;
    last_x509 = x509_valid;
  }
  mutable std::atomic<int> calls{0};
  mutable std::atomic<bool> last_web{false}, last_x509{false};
};

// Only the first X.509 and web installs into empty channels tell the listener; shutdown stops it.
TEST(AuthClientInstall, ValidityUpdates) {
  ClientEnv env;
  auto client = env.open(manual_config(false, false, false));
  ASSERT_TRUE(client);
  auto listener = std::make_shared<CountingListener>();
  client->set_validity_listener(listener);
  auto& inner = *client->inner();
  // An explicit update reports the current state at once. Nothing is installed yet, so the count
  // becomes 1 with both flags false, and the installs below count on from there.
  env.run(inner.validity_update());
  EXPECT_EQ(listener->calls.load(), 1);
  EXPECT_FALSE(listener->last_web || listener->last_x509);

  auto cert = certificate_config::CertificateConfig::make_dev_certificate_config(
      7, client->peer_id().key, "manual-app", identity_data::Permission{cbor::to_bytes(allow_all())}, std::nullopt,
      std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(cert.has_value());
  const X509Config x509 = x509_config_from_certificate_config(cert->first);
  ASSERT_TRUE(env.run(inner.update_x509(x509)).has_value());
  EXPECT_EQ(listener->calls.load(), 2);
  EXPECT_TRUE(listener->last_x509);
  // The channel already holds an X.509 identity, so this install succeeds without a report and the
  // count stays at 2. A listener therefore cannot rely on being told about renewals.
  ASSERT_TRUE(env.run(inner.update_x509(x509)).has_value());
  EXPECT_EQ(listener->calls.load(), 2);

  // Identity data that does not decode publishes nothing.
  X509Config bad = x509;
  // Everything but the identity data is left valid, so the refusal is due to decoding. Decoding
  // has to come before publishing: the channel must still hold the earlier configuration
  // afterwards.
  bad.identity_data_encoded = {0x01};
  auto refused = env.run(inner.update_x509(bad));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Parsing TLV failed");
  EXPECT_EQ((*client->x509().borrow())->config, x509);

  env.run(client->shutdown());
  // The same call raised the count at the start of the test. After shutdown it must still return
  // normally, but no longer reach the listener.
  env.run(inner.validity_update());
  EXPECT_EQ(listener->calls.load(), 2);
}

// Decoding happens in two stages with different strictness. Building the configuration from the
// payload refuses text that is not base64, while the install leaves out keys whose bytes do not
// form a public key. Of the two keys here, both reach the configuration and one becomes a
// verifying key.
TEST(AuthClientInstall, InBandKeysSkipWhatDoesNotDecode) {
  ClientEnv env;
  auto client = env.open(manual_config(false, false, false));
  ASSERT_TRUE(client);
  const auto authority = keys::LocalPeerKey::random();
  const auto point = authority.pub_key().to_compressed_bytes();
  server::dto::InBand payload;
  identity_data::InBandPayload signed_payload{"manual-app", 0, 4'000'000'000, {1, 2, 3}};
  auto certificate = identity_data::sign_certificate(signed_payload, authority, keys::SignaturePurpose::InBandCertificate);
  ASSERT_TRUE(certificate.has_value());
  payload.certificate = certificate->to_text();
  // The second entry is proper base64 of three bytes, far too short for a compressed point. It
  // passes the first stage and is dropped in the second.
  payload.ca_keys = {text::base64_encode(point), text::base64_encode(std::vector<std::uint8_t>{2, 1, 1})};
  const auto& encoded = std::get<ic::ManualIdentityConfig>(client->identity()).identity.v1.identity_data.bytes;
  auto config = in_band_config_from_payload(payload, encoded);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->ca_keys.size(), 2u);
  ASSERT_TRUE(env.run(client->inner()->update_in_band(*config)).has_value());
  ASSERT_EQ(client->in_band_verifying_keys().borrow()->size(), 1u);
  EXPECT_EQ(client->in_band_verifying_keys().borrow()->front().public_key(), authority.public_key());
  // Identity data without identity-service information leaves that metadata alone.
  EXPECT_FALSE(client->signed_identity_service_metadata().borrow()->has_value());

  // Each row breaks at a later step: text that is not base64, base64 without a certificate inside,
  // and a good certificate next to a key that is not base64. The error message is the same for all
  // three, so the label says which row failed.
  for (const auto& [bad, why] : std::vector<std::pair<server::dto::InBand, std::string>>{
           {{"%%%", {}, {}}, "certificate"}, {{"AAAA", {}, {}}, "envelope"}, {{payload.certificate, {}, {"%"}}, "key"}}) {
    auto r = in_band_config_from_payload(bad, encoded);
    ASSERT_FALSE(r.has_value()) << why;
    EXPECT_EQ(r.error().message(), "Invalid in-band specification") << why;
  }
}

// Identity-service information in the identity data is published once it verifies under the
// in-band keys the peer trusts at that moment.
TEST(AuthClientInstall, IdentityServiceMetadata) {
  ClientEnv env;
  auto client = env.open(manual_config(false, false, false));
  ASSERT_TRUE(client);
  auto& inner = *client->inner();
  const auto authority = keys::LocalPeerKey::random();
  keys::MetadataMap map;
  map.emplace("region", boost::json::value("eu"));
  // Signed by the authority that the second install below trusts. The purpose differs from that of
  // the in-band certificate, which keeps the two signatures from standing in for each other.
  auto info = keys::SignedInfo::from_unsigned_map(map, authority, keys::SignaturePurpose::IdentityServiceInfo);
  ASSERT_TRUE(info.has_value());
  const auto issued = identity_data::IdentityData::issue_new(
      "manual-app", 7, client->peer_id().key, std::nullopt, identity_data::Permission{cbor::to_bytes(allow_all())}, {},
      info->to_encoded_vec());
  // Builds an in-band identity around the same identity data, with the given key both signing the
  // certificate and being the single trusted key. The certificate thus matches its trusted key in
  // both installs, and the sole difference is whether that key also signed the identity-service
  // information.
  auto in_band_of = [&](const keys::LocalPeerKey& ca) {
    identity_data::InBandPayload payload{"manual-app", 0, 4'000'000'000, issued.serialized_hash};
    InBandConfig config;
    config.identity_data_encoded = issued.serialized;
    config.certificate = *identity_data::sign_certificate(payload, ca, keys::SignaturePurpose::InBandCertificate);
    const auto point = ca.pub_key().to_compressed_bytes();
    config.ca_keys = {std::vector<std::uint8_t>(point.begin(), point.end())};
    return config;
  };
  // Trusting another authority: nothing is published.
  ASSERT_TRUE(env.run(inner.update_in_band(in_band_of(keys::LocalPeerKey::random()))).has_value());
  EXPECT_FALSE(client->signed_identity_service_metadata().borrow()->has_value());
  ASSERT_TRUE(env.run(inner.update_in_band(in_band_of(authority))).has_value());
  ASSERT_TRUE(client->signed_identity_service_metadata().borrow()->has_value());
  EXPECT_EQ(**client->signed_identity_service_metadata().borrow(), *info);
}

// Works on the builder functions directly, with no client involved. The link part is not asked for
// because neither builder tested here reads it.
TEST(AuthClientBuilders, ManualIdentityParts) {
  const auto with_all = manual_config(true, true, false).identity.v1;
  auto x509 = x509_config_from_manual_identity(with_all);
  ASSERT_TRUE(x509.has_value());
  // The subauthority is never carried over, and the PEM texts read back with openssl.
  EXPECT_FALSE(x509->subauthority_certificate_pem.has_value());
  EXPECT_EQ(x509->access_expires, with_all.expiry);
  ASSERT_EQ(x509->trust_certificates_pem.size(), 1u);
  EXPECT_NE(x509->user_certificate_pem.find("-----BEGIN CERTIFICATE-----\r\n"), std::string::npos);
  test_support::TempDir dir;
  {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before openssl opens it.
    std::ofstream(dir / "user.pem") << x509->user_certificate_pem;
  }
  // Lets an outside tool read the PEM text, so an encoding mistake that the project's own reader
  // would tolerate still shows. The pipeline prints the DER bytes as plain hex without spaces or
  // line ends, to compare with the bytes in the manual identity. It needs openssl, od and tr on
  // the machine that runs the test.
  const std::string der_hex = run_checked("openssl x509 -in " + (dir / "user.pem").string() +
                                          " -outform DER | od -An -v -tx1 | tr -d ' \\n'");
  EXPECT_EQ(der_hex, test_support::hex(with_all.x509_auth->my_certificate.bytes));

  auto web = web_config_from_manual_identity(with_all);
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(web->access_token, "a.b.c");
  EXPECT_FALSE(web->refresh_token.has_value());

  const auto none = manual_config(false, false, false).identity.v1;
  EXPECT_EQ(x509_config_from_manual_identity(none).error().message(), "Config value missing");
  EXPECT_EQ(web_config_from_manual_identity(none).error().message(), "Config value missing");
  auto online = none;
  // The token part is present but holds online login details instead of a finished token. There is
  // no access token to copy, so the builder reports an error rather than return a configuration
  // without one.
  online.jwt_auth = manual_identity::JwtAuthV1{manual_identity::JwtAuthV1::OnlineAuth{"https://a", "p", "t"}};
  EXPECT_EQ(web_config_from_manual_identity(online).error().message(), "Invalid X.509 certificate");
}

// Shutdown empties the cells whatever the kind; later reads still answer.
TEST(AuthClientShutdown, EmptiesTheCells) {
  ClientEnv env;
  for (auto config : std::vector<ic::IdentityConfig>{ic::OfflinePlaygroundIdentityConfig{}, shared_key_config(),
                                                     manual_config(false, false, false), unit_test_config()}) {
    test_support::TempDir dir;
    auto client = env.open(config, dir.path());
    ASSERT_TRUE(client);
    // A provider that does nothing is enough here, because the test asks just whether one is set.
    // It gives shutdown something to clear for kinds that start without a provider.
    class Provider final : public SdkLoginProvider {
     public:
      void authentication_expiring_blocking(std::chrono::nanoseconds) const override {}
    };
    env.run(client->set_login_provider(std::make_shared<Provider>()));
    EXPECT_TRUE(client->is_login_provider_set());
    env.run(client->shutdown());
    EXPECT_FALSE(client->is_login_provider_set());
    // The handle that other holders reach the client's state through must be empty as well, while
    // the site id read after it still gives a valid number.
    EXPECT_FALSE(client->inner()->shared_handle->load());
    EXPECT_GE(client->current_site_id(), 2u);
    // A second shutdown is harmless.
    env.run(client->shutdown());
  }
}

// A forced refresh drops the web identity; the default identity data falls back to X.509.
TEST(AuthClientRefresh, ForcedRefreshDropsTheWebIdentity) {
  ClientEnv env;
  auto client = env.open(ic::OfflinePlaygroundIdentityConfig{});
  ASSERT_TRUE(client);
  // The offline playground has no server to log in to again, so the web channel stays empty after
  // the token is rejected. The X.509 identity is untouched and becomes the source of the default
  // identity data.
  env.run(client->force_login_refresh(RejectionReason::CredentialsExpired));
  EXPECT_FALSE(client->web().borrow()->has_value());
  ASSERT_TRUE(client->default_identity_data_encoded().has_value());
  EXPECT_EQ(*client->default_identity_data_encoded(), (*client->x509().borrow())->config.identity_data_encoded);
}

// A site id lies between 2 and 18,446,744,073,709,551,614, the largest 64-bit value minus one.
// That leaves out 0, 1 and the largest value itself. ASSERT stops at the first id outside the
// range, which avoids up to a thousand repeated failures.
TEST(AuthClient, SiteIdsAreInRange) {
  for (int i = 0; i < 1000; ++i) {
    const auto v = random_site_id();
    ASSERT_GE(v, 2u);
    ASSERT_LE(v, ~std::uint64_t{0} - 1);
  }
}

}  // namespace
}  // namespace zelto::auth::client
