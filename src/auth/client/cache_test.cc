/*
 * Tests the on-disk identity cache through its two entry points: store_to_file writes one kind of
 * record, and load_from_cache_and_ensure_valid_site_info reads the directory back. A fake host
 * stands in for the client. It holds site id, peer key and identities in watch channels, which the
 * stores read from, and counts the installs that a load makes. The usual path is to publish
 * credentials, store them, clear or replace the host, load, and then compare channels, counters,
 * log events and raw file bytes. Site information has to be stored before a load if credential
 * files are to survive, since a load that finds no complete pair removes them. Python's cbor2
 * serves as an independent reader and writer of the format, and a child process killed in
 * mid-write checks that files are replaced whole.
 */
#include "auth/client/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "auth/keys/byte_array.h"
#include "blob_storage/test_env.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "test_support/threads.h"


namespace zelto::auth::client {
namespace {

using manual_identity::UtcDateTime;
using test_support::hex;
using test_support::unhex;

// Default app id of a host, and the app credentials_for issues for whatever app the host was made
// with.
constexpr std::string_view kApp = "c5b0a3c8-63a4-4a58-8f59-2a3a1cf0c0de";
constexpr std::string_view kUrl = "https://auth.example/";

// The client's state as the cache sees it; the installs publish like the client's do and count.
class FakeHost final : public IdentityCacheHost {
 public:
  // The site id falls between 1000 and 100999, so it differs from the ids 100, 101 and so on that
  // the crash child writes. Each channel keeps just its sender; the receiver half is dropped at
  // once, and the tests publish and read back through the sender alone.
  FakeHost(IdentityType type, std::optional<std::string> url, std::string app = std::string(kApp))
      : type_(type),
        url_(std::move(url)),
        app_(std::move(app)),
        key_(keys::LocalPeerKey::random()),
        site_id(runtime::watch::channel<std::uint64_t>(1000 + (std::rand() % 100000)).first),
        peer_public_key(runtime::watch::channel(key_.public_key()).first),
        peer_key(runtime::watch::channel(key_).first) {}

  IdentityType cache_identity_type() const override { return type_; }
  std::string cache_app_id() const override { return app_; }
  std::optional<std::string> cache_auth_url() const override { return url_; }
  // Null stands for a client without a cache. Otherwise the pointer leads into the optional, so it
  // is good only until storage is reset or filled again.
  const blob_storage::DynamicBlobStore* cache_storage() const override { return storage ? &*storage : nullptr; }
  CacheFileLocks& cache_file_locks() override { return locks_; }
  const runtime::watch::Sender<std::uint64_t>& cache_site_id() const override { return site_id; }
  const runtime::watch::Sender<base::PeerPubkey>& cache_peer_public_key() const override { return peer_public_key; }
  const runtime::watch::Sender<keys::LocalPeerKey>& cache_peer_key() const override { return peer_key; }
  const runtime::watch::Sender<std::optional<Identity<WebConfig>>>& cache_web() const override { return web; }
  const runtime::watch::Sender<std::optional<Identity<X509Config>>>& cache_x509() const override { return x509; }
  const runtime::watch::Sender<std::optional<Identity<ZsoqCertificateConfig>>>& cache_zsoq() const override {
    return zsoq;
  }
  const runtime::watch::Sender<std::optional<Identity<InBandConfig>>>& cache_in_band() const override { return in_band; }
  const runtime::watch::Sender<std::optional<keys::SignedInfo>>& cache_signed_peer_metadata() const override {
    return signed_peer_metadata;
  }

  // Takes a finished identity, configuration and identity data together, so unlike the three
  // updates below it has nothing to derive and no way to report an error.
  runtime::Task<void> cache_update_zsoq(Identity<ZsoqCertificateConfig> identity) override {
    ++zsoq_updates;
    zsoq.send_replace(std::move(identity));
    co_return;
  }
  runtime::Task<std::expected<void, AuthClientError>> cache_update_x509(X509Config config) override {
    ++x509_updates;
    // The counter has already gone up by now, so a refused install still counts as an attempt,
    // while the x509 channel keeps its earlier value.
    if (fail_x509) co_return std::unexpected(AuthClientError(AuthClientError::Kind::NoX509Identity));
    co_return publish(x509, std::move(config));
  }
  runtime::Task<std::expected<void, AuthClientError>> cache_update_web(WebConfig config) override {
    ++web_updates;
    co_return publish(web, std::move(config));
  }
  runtime::Task<std::expected<void, AuthClientError>> cache_update_in_band(InBandConfig config) override {
    ++in_band_updates;
    co_return publish(in_band, std::move(config));
  }
  void cache_update_peer_metadata(keys::SignedInfo info) override {
    ++peer_metadata_updates;
    signed_peer_metadata.send_replace(std::move(info));
  }

  std::uint64_t current_site_id() const { return *site_id.borrow(); }
  // Reads the channel and not key_, because a load or a test may have replaced the key the host
  // was constructed with.
  keys::LocalPeerKey current_key() const { return *peer_key.borrow(); }

  // Empty until a test fills it. Resetting it closes this host's store, which the tests do before
  // another host opens the same directory.
  std::optional<blob_storage::DynamicBlobStore> storage;
  bool fail_x509 = false;
  // Raised by the cache_update_ methods alone. Values that a test sends straight into a channel
  // are not counted, so after a load the counters show what the load itself installed.
  int zsoq_updates = 0, x509_updates = 0, web_updates = 0, in_band_updates = 0, peer_metadata_updates = 0;

 private:
  template <class C>
  static std::expected<void, AuthClientError> publish(const runtime::watch::Sender<std::optional<Identity<C>>>& channel,
                                                      C config) {
    // The identity data must be derived before config is moved into the identity. On an error the
    // channel is left as it was and the error goes back to the caller.
    auto data = config.identity_data();
    if (!data) return std::unexpected(data.error());
    channel.send_replace(Identity<C>{std::move(config), std::move(*data)});
    return {};
  }

  IdentityType type_;
  std::optional<std::string> url_;
  std::string app_;
  // Declared ahead of the channels below because members are initialised in declaration order:
  // peer_public_key and peer_key take their first values from it. Moving it after them would make
  // them read an unconstructed key.
  keys::LocalPeerKey key_;
  CacheFileLocks locks_;

 public:
  runtime::watch::Sender<std::uint64_t> site_id;
  runtime::watch::Sender<base::PeerPubkey> peer_public_key;
  runtime::watch::Sender<keys::LocalPeerKey> peer_key;
  runtime::watch::Sender<std::optional<Identity<WebConfig>>> web{runtime::watch::channel<std::optional<Identity<WebConfig>>>(std::nullopt).first};
  runtime::watch::Sender<std::optional<Identity<X509Config>>> x509{runtime::watch::channel<std::optional<Identity<X509Config>>>(std::nullopt).first};
  runtime::watch::Sender<std::optional<Identity<ZsoqCertificateConfig>>> zsoq{
      runtime::watch::channel<std::optional<Identity<ZsoqCertificateConfig>>>(std::nullopt).first};
  runtime::watch::Sender<std::optional<Identity<InBandConfig>>> in_band{runtime::watch::channel<std::optional<Identity<InBandConfig>>>(std::nullopt).first};
  runtime::watch::Sender<std::optional<keys::SignedInfo>> signed_peer_metadata{
      runtime::watch::channel<std::optional<keys::SignedInfo>>(std::nullopt).first};
};

// A full set of credentials for the host's key and site id.
struct Credentials {
  // The first three configurations carry their identity data in encoded form, so an Identity can
  // be built from them on demand. The fourth has no such field and is therefore kept already
  // paired with its data.
  WebConfig web;
  X509Config x509;
  InBandConfig in_band;
  Identity<ZsoqCertificateConfig> zsoq;
};

// Issues one identity for the site id and key the host has at the time of the call, and puts it in
// all four credentials. Call it after changing either of them, or the result is bound to the old
// pair.
Credentials credentials_for(const FakeHost& host) {
  const auto issued = identity_data::IdentityData::issue_new(
      std::string(kApp), host.current_site_id(), host.current_key().public_key(), "user-1",
      identity_data::Permission{cbor::to_bytes(Permission{})}, {});
  Credentials c;
  // The times are seconds since 1970 plus nanoseconds. 1714564800 is 2024-05-01T12:00:00Z, and the
  // 250'000'000 ns on the access expiry come out in the file as 13:00:00.250Z, which shows that
  // fractions of a second survive.
  c.web = WebConfig{issued.serialized, "user-1",         "header.claims.signature", UtcDateTime{1714564800, 0},
                    UtcDateTime{1714568400, 250'000'000}, "refresh", UtcDateTime{1717243200, 0}};
  c.x509.identity_data_encoded = issued.serialized;
  c.x509.key_der = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00};
  c.x509.user_certificate_pem = "-----BEGIN CERTIFICATE-----\r\nAA==\r\n-----END CERTIFICATE-----\r\n";
  // Two entries, so that a round trip also shows the order of the list. The X.509 normalisation
  // test replaces this list with its own.
  c.x509.trust_certificates_pem = {"ca-1", "ca-2"};
  c.x509.access_issued = UtcDateTime{1714564800, 0};
  c.x509.access_expires = UtcDateTime{1714651200, 0};
  c.in_band.identity_data_encoded = issued.serialized;
  c.in_band.certificate = identity_data::InBandCertificate{1, {0xa1, 0x01}, std::vector<std::uint8_t>(33, 0x02),
                                                           std::vector<std::uint8_t>(64, 0x11)};
  c.in_band.ca_keys = {std::vector<std::uint8_t>(33, 0x03)};
  c.zsoq = Identity<ZsoqCertificateConfig>{
      ZsoqCertificateConfig{{{0x30, 0x03, 0x01, 0x00, 0xff}}, {"anchor-pem"}, {{0x30, 0x02, 0x05, 0x00}}},
      issued.identity_data};
  return c;
}

// Sends straight into the channels and passes by the cache_update_ methods, so the counters stay
// at zero. value() throws if the encoded identity data cannot be decoded, which ends the test at
// the faulty set-up.
void publish(FakeHost& host, const Credentials& c) {
  host.web.send_replace(Identity<WebConfig>{c.web, c.web.identity_data().value()});
  host.x509.send_replace(Identity<X509Config>{c.x509, c.x509.identity_data().value()});
  host.in_band.send_replace(Identity<InBandConfig>{c.in_band, c.in_band.identity_data().value()});
  host.zsoq.send_replace(c.zsoq);
}

// Decodes a file with cbor2, checks that cbor2 writes it back byte for byte (shortest heads, our
// field order) and prints the document.
const char* const kCacheEcho = R"PY(
import sys, cbor2
data = open(sys.argv[1], 'rb').read()
doc = cbor2.loads(data)
assert cbor2.dumps(doc) == data, 'not the shortest form'
print(repr(doc))
)PY";

// Returns Python's repr of the document without the final newline, so that it can be compared with
// a literal. If the script's assertion fails, nothing is printed for the document and the
// comparison fails too.
std::string echo_file(const std::filesystem::path& path) {
  std::string out = test_support::run_python(kCacheEcho, test_support::shell_quote(path.string()));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Writes bytes the way Python prints a list of integers: {0x30, 0x03} gives "[48, 3]" and no bytes
// give "[]". This is the form byte fields take in echo_file's output.
std::string ints(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += (out.empty() ? "" : ", ") + std::to_string(b);
  return "[" + out + "]";
}

// Keeps the messages of the auth client's own log target, in order. Events of other targets, such
// as those a lower layer may log, would otherwise upset the exact list comparisons.
std::vector<std::string> messages(const logging::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) {
    if (e.target == "zelto_auth::client") out.push_back(e.message);
  }
  return out;
}

// Compares the whole message, so a part of one does not match.
bool logged(const logging::CaptureSink& sink, std::string_view message) {
  auto all = messages(sink);
  return std::find(all.begin(), all.end(), message) != all.end();
}

// The field of the last event with the message.
std::optional<logging::FieldValue> field_of(const logging::CaptureSink& sink, std::string_view message,
                                            std::string_view field) {
  // Overwritten on each hit, so a message logged several times yields its newest value. It stays
  // empty if no event with that message carries the field, which lets a test tell an absent field
  // from a wrong one.
  std::optional<logging::FieldValue> out;
  for (const auto& e : sink.events()) {
    if (e.message != message) continue;
    for (const auto& f : e.fields) {
      if (f.name == field) out = f.value;
    }
  }
  return out;
}

// Gives each test its own directory, store environment and log capture. Hosts are locals of the
// test body, so they and their stores are destroyed before these members. Among the members the
// reverse order of declaration applies: the log capture is taken down first and the directory goes
// last.
class CacheTest : public ::testing::Test {
 protected:
  template <class T>
  T run(runtime::Task<T> task) {
    return env.run(std::move(task));
  }

  // Opens a store on the fixture's directory and hands it to the host. It fills the host instead
  // of returning the store because ASSERT_TRUE can only be used in a function returning void.
  void open(FakeHost& host, std::optional<std::string> passphrase = std::nullopt) {
    std::optional<text_utils::Passphrase> p;
    if (passphrase) p.emplace(*passphrase);
    auto store = run(obtain_storage(env.registry, dir.path(), std::move(p)));
    ASSERT_TRUE(store) << store.error().message();
    host.storage.emplace(std::move(*store));
  }

  // Builds the path directly, without asking the store, so the tests see and alter the bytes as
  // they lie on disk, encrypted or not.
  std::filesystem::path cache_file(std::string_view name) const { return dir.path() / kCacheDirName / name; }
  bool exists(std::string_view name) const { return std::filesystem::exists(cache_file(name)); }
  std::vector<std::uint8_t> bytes_of(std::string_view name) const { return test_support::read_file(cache_file(name)); }

  test_support::TempDir dir{"zelto-auth-cache"};
  blob_storage::testing::StoreEnv env;
  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  // Must follow sink, whose pointer it takes during construction.
  logging::ScopedSinks sinks{{sink}};
};

// The first load finds an empty directory, so it complains about both halves of the pair and then
// stores the host's own. The second host starts with a random pair of its own and must end up with
// the stored one.
TEST_F(CacheTest, AFirstOpeningStoresItsOwnPairAndAReopenedOneKeepsIt) {
  FakeHost first(IdentityType::OfflinePlayground, std::nullopt);
  open(first);
  run(load_from_cache_and_ensure_valid_site_info(first));
  EXPECT_EQ(messages(*sink), (std::vector<std::string>{"CachedSiteInfo is missing a SiteId, invalidating auth",
                                                       "CachedSiteInfo is missing a peer key, invalidating auth",
                                                       "storing to cache"}));
  // Both the names and the order of the fields are fixed here. The private key is a list of
  // integers and not a CBOR byte string, so a change of encoding fails even if this code could
  // still read its own output.
  EXPECT_EQ(echo_file(cache_file(kSiteInfoFile)), "{'random_site_id_u64': " + std::to_string(first.current_site_id()) +
                                                      ", 'peer_privkey': " + ints(first.current_key().private_key()) +
                                                      "}");
  // Only the owner reads the file that holds the private key.
  struct stat st {};
  ASSERT_EQ(::stat(cache_file(kSiteInfoFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / kCacheTempDirName));
  // Copies of the bytes, the site id and the key are taken while the first host is open, for
  // comparison after the second load.
  const auto written = bytes_of(kSiteInfoFile);
  const std::uint64_t site = first.current_site_id();
  const auto key = first.current_key();
  first.storage.reset();

  FakeHost second(IdentityType::OfflinePlayground, std::nullopt);
  open(second);
  // Subscribed before the load, so the check below covers what another part of the client would
  // see through a receiver it already held.
  auto channel = second.peer_public_key.subscribe();
  run(load_from_cache_and_ensure_valid_site_info(second));
  EXPECT_EQ(second.current_site_id(), site);
  EXPECT_EQ(second.current_key().private_key(), key.private_key());
  EXPECT_EQ(*channel.borrow(), key.public_key());
  EXPECT_EQ(field_of(*sink, "peer key loaded from site info cache", "peer_pubkey"),
            logging::FieldValue(key.public_key().to_string()));
  // A complete pair must not be written again. The fixture's sink has recorded both loads, so the
  // single "storing to cache" counted below is the one from the first opening.
  EXPECT_EQ(bytes_of(kSiteInfoFile), written);
  const auto all = messages(*sink);
  EXPECT_EQ(std::count(all.begin(), all.end(), "storing to cache"), 1);
}

// Site information that cannot be used whole: the load keeps what it can, stores the pair it
// settles on and takes away every credential bound to the old pair.
TEST_F(CacheTest, IncompleteSiteInformationIsReplacedAndTheCredentialsGo) {
  const auto stored_key = keys::LocalPeerKey::random();
  // The documents are made by cbor2 and not by the code under test. Each line of output is a name
  // and the document in hex. No name contains a space and no document is empty, so reading word by
  // word in pairs is enough.
  const char* const script = R"PY(
import sys, cbor2
key = list(bytes.fromhex(sys.argv[1]))
site = {'random_site_id_u64': 4242, 'peer_privkey': key}
cases = {
  'garbage': b'not cbor at all',
  'trailing-byte': cbor2.dumps(site) + b'\x00',
  'unparsable-key': cbor2.dumps(dict(site, peer_privkey=[1, 2, 3])),
  'no-site-id': cbor2.dumps({'peer_privkey': key}),
  'null-site-id': cbor2.dumps(dict(site, random_site_id_u64=None)),
  'no-key': cbor2.dumps({'random_site_id_u64': 4242, 'other': 1}),
  'empty-map': cbor2.dumps({}),
}
for name, doc in cases.items():
    print(name, doc.hex())
)PY";
  std::map<std::string, std::vector<std::uint8_t>> files;
  {
    std::istringstream lines(test_support::run_python(script, hex(stored_key.private_key())));
    std::string name, text;
    while (lines >> name >> text) files.emplace(name, unhex(text));
  }
  constexpr const char* kNoId = "CachedSiteInfo is missing a SiteId, invalidating auth";
  constexpr const char* kNoKey = "CachedSiteInfo is missing a peer key, invalidating auth";
  constexpr const char* kBadKey = "unable to parse persisted key, fallback to new key";
  struct Case {
    const char* name;
    bool keeps_id;
    bool keeps_key;
    std::vector<std::string> events;
  } cases[] = {
      {"garbage", false, false, {kNoId, kNoKey}},
      {"trailing-byte", false, false, {kNoId, kNoKey}},
      {"unparsable-key", true, false, {kBadKey, kNoKey}},
      {"no-site-id", false, true, {"peer key loaded from site info cache", kNoId}},
      {"null-site-id", false, true, {"peer key loaded from site info cache", kNoId}},
      {"no-key", true, false, {kNoKey}},
      {"empty-map", false, false, {kNoId, kNoKey}},
  };
  // Catches a case added to the script but not to the table, which the loop over the table would
  // never visit.
  ASSERT_EQ(files.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir place("zelto-auth-cache-case");
    // The directory is made by hand because the files are put in place before any store is opened
    // on it.
    std::filesystem::create_directories(place.path() / kCacheDirName);
    test_support::write_file(place.path() / kCacheDirName / kSiteInfoFile, files.at(c.name));
    // The content is not a valid identity and need not be, since with an incomplete pair these
    // files are to be removed without an install.
    for (auto f : {kWebFile, kZsoqFile, kX509File, kInBandFile}) test_support::write_file(place.path() / kCacheDirName / f, "x");
    // 0xf6 is the CBOR null, meaning no signed peer information. This file is not one of the
    // credentials and must outlast the load.
    test_support::write_file(place.path() / kCacheDirName / kPeerInfoFile, "\xf6");

    FakeHost host(IdentityType::OnlinePlayground, std::string(kUrl));
    // Taken before the load, which may replace either value. They are what the host has to fall
    // back on when the file lacks that half.
    const std::uint64_t own_site = host.current_site_id();
    const auto own_key = host.current_key();
    auto store = run(obtain_storage(env.registry, place.path(), std::nullopt));
    ASSERT_TRUE(store);
    host.storage.emplace(std::move(*store));
    // Installed after the store is open, so this sink holds what the load logs and the list can be
    // compared exactly.
    auto case_sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    logging::ScopedSinks scoped({case_sink});
    run(load_from_cache_and_ensure_valid_site_info(host));

    std::vector<std::string> expected = c.events;
    expected.push_back("storing to cache");
    EXPECT_EQ(messages(*case_sink), expected);
    EXPECT_EQ(host.current_site_id(), c.keeps_id ? 4242u : own_site);
    EXPECT_EQ(host.current_key().private_key(), (c.keeps_key ? stored_key : own_key).private_key());
    // The public key has a channel of its own, which must follow whenever the private key is
    // replaced. Otherwise peers would be told a key that the client cannot sign for.
    EXPECT_EQ(*host.peer_public_key.borrow(), host.current_key().public_key());
    // The settled pair is on disk, the credentials are gone, and nothing else was read.
    auto site = cbor::from_bytes<CachedSiteInfo>(test_support::read_file(place.path() / kCacheDirName / kSiteInfoFile));
    ASSERT_TRUE(site);
    EXPECT_EQ(site->random_site_id_u64, host.current_site_id());
    EXPECT_EQ(site->peer_privkey, host.current_key().private_key());
    for (auto f : {kWebFile, kZsoqFile, kX509File, kInBandFile}) {
      EXPECT_FALSE(std::filesystem::exists(place.path() / kCacheDirName / f)) << f;
    }
    EXPECT_TRUE(std::filesystem::exists(place.path() / kCacheDirName / kPeerInfoFile));
    // A sum of zero shows that no credential was offered to the host before its file was removed.
    EXPECT_EQ(host.web_updates + host.x509_updates + host.in_band_updates + host.zsoq_updates, 0);
  }
}

// Round trip of all six record kinds between two hosts of the same type, server and app. The files
// are also read by cbor2 in between, so an error made alike in writing and reading would still
// show.
TEST_F(CacheTest, AnOnlineClientRestoresWhatALikeClientStored) {
  FakeHost writer(IdentityType::OnlineWithAuthentication, std::string(kUrl));
  open(writer);
  const Credentials creds = credentials_for(writer);
  publish(writer, creds);
  // The payload is the two bytes "{}", signed with the writer's key. The reader must get back an
  // equal record, signature included.
  const auto signed_info = keys::SignedInfo::from_unsigned_payload({'{', '}'}, writer.current_key(),
                                                                   keys::SignaturePurpose::PeerInfo);
  writer.signed_peer_metadata.send_replace(signed_info);
  for (auto r : {StoreRequest::SiteInfo, StoreRequest::Web, StoreRequest::X509, StoreRequest::InBand,
                 StoreRequest::SignedPeerInfo, StoreRequest::Zsoq}) {
    run(store_to_file(writer, r));
    // field_of returns the newest event, so this is the request just stored and not an earlier one
    // of the loop.
    EXPECT_EQ(field_of(*sink, "storing to cache", "req"), logging::FieldValue(std::string(name(r))));
  }

  // What another reader sees: the writer's stamp, byte fields as integer lists, null for absent.
  const std::string stamp = "{'identity_type': 'OnlineWithAuthentication', 'auth_url': 'https://auth.example/', "
                            "'app_id': '" + std::string(kApp) + "', 'config': ";
  // Shared by three of the files, because credentials_for puts the same encoded identity in the
  // web, X.509 and in-band configurations.
  const std::string data = ints(creds.web.identity_data_encoded);
  EXPECT_EQ(echo_file(cache_file(kWebFile)),
            stamp + "{'identity_data_encoded': " + data +
                ", 'user_id': 'user-1', 'access_token': 'header.claims.signature', 'access_issued': "
                "'2024-05-01T12:00:00Z', 'access_expires': '2024-05-01T13:00:00.250Z', 'refresh_token': 'refresh', "
                "'refresh_expires': '2024-06-01T12:00:00Z'}}");
  EXPECT_EQ(echo_file(cache_file(kX509File)),
            stamp + "{'identity_data_encoded': " + data +
                ", 'key_der': [48, 129, 135, 2, 1, 0], 'user_certificate_pem': '-----BEGIN "
                "CERTIFICATE-----\\r\\nAA==\\r\\n-----END CERTIFICATE-----\\r\\n', 'subauthority_certificate_pem': None, "
                "'trust_certificates_pem': ['ca-1', 'ca-2'], 'access_issued': '2024-05-01T12:00:00Z', "
                "'access_expires': '2024-05-02T12:00:00Z'}}");
  const std::string in_band = echo_file(cache_file(kInBandFile));
  // The certificate's 'p' is a true CBOR byte string, printed as b'...', while the fields around
  // it are integer lists. The test looks at the start and the end of the document and leaves out
  // the fields between.
  EXPECT_TRUE(in_band.starts_with(stamp + "{'identity_data_encoded': " + data + ", 'certificate': {'v': 1, 'p': b'\\xa1\\x01', "))
      << in_band;
  EXPECT_TRUE(in_band.ends_with("'ca_keys': [" + ints(std::vector<std::uint8_t>(33, 3)) + "]}}")) << in_band;
  const std::string zsoq = echo_file(cache_file(kZsoqFile));
  // Checked up to the start of the identity data. Inside that, the ZSOQ file holds the decoded
  // identity and not the encoded bytes the other three carry.
  EXPECT_TRUE(zsoq.starts_with(stamp + "{'config': {'user_certificate_chain': [[48, 3, 1, 0, 255]], 'trust_anchors_pem': "
                                       "['anchor-pem'], 'permission_certificates': [[48, 2, 5, 0]]}, 'identity_data': {"))
      << zsoq;
  writer.storage.reset();

  // Begins with its own random site id and key. The restored credentials are bound to the writer's
  // pair, so the equality of both is part of what makes them usable here.
  FakeHost reader(IdentityType::OnlineWithAuthentication, std::string(kUrl));
  open(reader);
  run(load_from_cache_and_ensure_valid_site_info(reader));
  EXPECT_EQ(reader.current_site_id(), writer.current_site_id());
  EXPECT_EQ(reader.current_key().private_key(), writer.current_key().private_key());
  EXPECT_EQ(reader.peer_metadata_updates, 1);
  EXPECT_EQ(*reader.signed_peer_metadata.borrow(), signed_info);
  // One install for each of the four kinds. The comparisons that follow show that each channel
  // received its own credential, which the sum alone would not.
  EXPECT_EQ(reader.zsoq_updates + reader.x509_updates + reader.web_updates + reader.in_band_updates, 4);
  EXPECT_EQ(reader.web.borrow()->value().config, creds.web);
  EXPECT_EQ(reader.x509.borrow()->value().config, creds.x509);
  EXPECT_EQ(reader.in_band.borrow()->value().config, creds.in_band);
  EXPECT_EQ(*reader.zsoq.borrow(), creds.zsoq);
  EXPECT_FALSE(logged(*sink, "cached blob had mismatched identity data, will not load"));
}

// The files are written by one client and read by another whose type, server or app may differ.
TEST_F(CacheTest, ACachedCredentialIsTakenOnlyFromALikeClient) {
  const std::string mismatch = "cached blob had mismatched identity data, will not load";
  struct Case {
    const char* name;
    std::optional<IdentityType> written_type;
    std::optional<std::string> written_url;
    std::optional<std::string> written_app;
    bool written_config;
    std::optional<std::string> reader_url;
    bool restored;
    bool refused;
  } cases[] = {
      {"same client", IdentityType::OnlinePlayground, std::string(kUrl), std::string(kApp), true, std::string(kUrl), true, false},
      {"no identity type", std::nullopt, std::string(kUrl), std::string(kApp), true, std::string(kUrl), false, true},
      {"other identity type", IdentityType::OnlineWithAuthentication, std::string(kUrl), std::string(kApp), true,
       std::string(kUrl), false, true},
      {"other server", IdentityType::OnlinePlayground, "https://other.example/", std::string(kApp), true,
       std::string(kUrl), false, true},
      {"server in the file only", IdentityType::OnlinePlayground, std::string(kUrl), std::string(kApp), true,
       std::nullopt, false, true},
      {"server in the client only", IdentityType::OnlinePlayground, std::nullopt, std::string(kApp), true,
       std::string(kUrl), false, true},
      {"no server on either side", IdentityType::OnlinePlayground, std::nullopt, std::string(kApp), true, std::nullopt,
       true, false},
      {"no app id", IdentityType::OnlinePlayground, std::string(kUrl), std::nullopt, true, std::string(kUrl), true, false},
      {"other app id", IdentityType::OnlinePlayground, std::string(kUrl), "other-app", true, std::string(kUrl), false,
       true},
      {"no configuration", IdentityType::OnlinePlayground, std::string(kUrl), std::string(kApp), false,
       std::string(kUrl), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir place("zelto-auth-cache-case");
    FakeHost host(IdentityType::OnlinePlayground, c.reader_url);
    auto store = run(obtain_storage(env.registry, place.path(), std::nullopt));
    ASSERT_TRUE(store);
    host.storage.emplace(std::move(*store));
    // Stored first so that the load finds a complete pair. Without it the web file would be
    // removed as bound to an old pair, and the stamp would not be what decides.
    run(store_to_file(host, StoreRequest::SiteInfo));
    const Credentials creds = credentials_for(host);
    // Built by hand because store_to_file would stamp the file with this host's own type, server
    // and app.
    CachedIdentity<WebConfig> cached{c.written_type, c.written_url, c.written_app,
                                     c.written_config ? std::optional(creds.web) : std::nullopt};
    const auto file = place.path() / kCacheDirName / kWebFile;
    test_support::write_file(file, cbor::to_bytes(cached));

    auto case_sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    logging::ScopedSinks scoped({case_sink});
    run(load_from_cache_and_ensure_valid_site_info(host));
    EXPECT_EQ(host.web_updates, c.restored ? 1 : 0);
    EXPECT_EQ(host.web.borrow()->has_value(), c.restored);
    // Restored and refused are separate columns because of the last case: a matching stamp with no
    // configuration installs nothing, yet it is not a mismatch and must not be logged as one.
    EXPECT_EQ(logged(*case_sink, mismatch), c.refused);
    if (c.refused) {
      EXPECT_EQ(field_of(*case_sink, mismatch, "blob"), logging::FieldValue(std::string(kWebFile)));
      EXPECT_EQ(field_of(*case_sink, mismatch, "current_identity_type"), logging::FieldValue(std::string("OnlinePlayground")));
    }
    // A refused file stays until the next store of its kind.
    EXPECT_TRUE(std::filesystem::exists(file));
  }
}

// These kinds store the site and peer information but neither write nor read identity files, even
// when such a file is present and the host has identities to store.
TEST_F(CacheTest, KindsWithoutAServerKeepOnlyTheSiteAndPeerInformation) {
  for (auto type : {IdentityType::SharedKey, IdentityType::OfflinePlayground}) {
    SCOPED_TRACE(static_cast<int>(type));
    test_support::TempDir place("zelto-auth-cache-case");
    // Identity files another (online) client left in the same place.
    {
      FakeHost online(type, std::nullopt);
      auto store = run(obtain_storage(env.registry, place.path(), std::nullopt));
      ASSERT_TRUE(store);
      online.storage.emplace(std::move(*store));
      const Credentials creds = credentials_for(online);
      // The stamp matches the host created below in type, server and app. A load that went by the
      // stamp alone would accept the file, so the type of the client has to be what keeps it out.
      test_support::write_file(place.path() / kCacheDirName / kWebFile,
                               cbor::to_bytes(CachedIdentity<WebConfig>{type, std::nullopt, std::string(kApp), creds.web}));
    }
    const auto foreign = test_support::read_file(place.path() / kCacheDirName / kWebFile);

    FakeHost host(type, std::nullopt);
    auto store = run(obtain_storage(env.registry, place.path(), std::nullopt));
    ASSERT_TRUE(store);
    host.storage.emplace(std::move(*store));
    // With all four identities present, the absence of their files afterwards comes from the kind
    // of client and not from a lack of anything to write. The signed peer information is not set
    // by this call.
    publish(host, credentials_for(host));
    for (auto r : {StoreRequest::SiteInfo, StoreRequest::Web, StoreRequest::X509, StoreRequest::InBand,
                   StoreRequest::SignedPeerInfo, StoreRequest::Zsoq}) {
      run(store_to_file(host, r));
    }
    EXPECT_TRUE(std::filesystem::exists(place.path() / kCacheDirName / kSiteInfoFile));
    // No signed peer information: the file is the single null byte, read back as no record.
    EXPECT_EQ(test_support::read_file(place.path() / kCacheDirName / kPeerInfoFile), std::vector<std::uint8_t>{0xf6});
    for (auto f : {kX509File, kInBandFile, kZsoqFile}) {
      EXPECT_FALSE(std::filesystem::exists(place.path() / kCacheDirName / f)) << f;
    }
    // The web request above must not have touched the file that was already there, neither
    // rewriting nor deleting it.
    EXPECT_EQ(test_support::read_file(place.path() / kCacheDirName / kWebFile), foreign);

    // Cleared before the load. The site information was stored in the loop, so the load finds a
    // complete pair and the zero counters are not the effect of discarded credentials.
    host.web.send_replace(std::nullopt);
    run(load_from_cache_and_ensure_valid_site_info(host));
    EXPECT_EQ(host.peer_metadata_updates, 0);
    EXPECT_EQ(host.zsoq_updates + host.x509_updates + host.web_updates + host.in_band_updates, 0);
  }
}

// A file that is there but cannot be opened is warned about and passed over like a missing one;
// the load goes on with the next file.
TEST_F(CacheTest, AFileThatCannotBeOpenedIsWarnedAboutAndPassedOver) {
  FakeHost host(IdentityType::OnlinePlayground, std::string(kUrl));
  open(host);
  publish(host, credentials_for(host));
  // The pair goes to disk first; a load without it would remove the in-band file instead of
  // restoring it.
  run(store_to_file(host, StoreRequest::SiteInfo));
  run(store_to_file(host, StoreRequest::InBand));
  // Cleared in memory, so the identity has to come from the file. The in-band file shows that
  // reading continues after the failure on the web file.
  host.in_band.send_replace(std::nullopt);
  std::filesystem::create_symlink(kWebFile, cache_file(kWebFile));  // a link to itself: ELOOP
  run(load_from_cache_and_ensure_valid_site_info(host));
  EXPECT_EQ(field_of(*sink, "unexpected blob read error", "filename"), logging::FieldValue(std::string(kWebFile)));
  EXPECT_TRUE(field_of(*sink, "unexpected blob read error", "error").has_value());
  EXPECT_EQ(host.web_updates, 0);
  EXPECT_EQ(host.in_band_updates, 1);
  // Missing files are not warned about.
  const auto all = messages(*sink);
  // The X.509, ZSOQ and peer information files do not exist in this test. A count of one therefore
  // shows that only the link was warned about.
  EXPECT_EQ(std::count(all.begin(), all.end(), "unexpected blob read error"), 1);
}

// Storing the web kind with nothing published overwrites the record with a stamped null. A later
// load then finds a matching stamp and nothing to install, so an identity that was dropped does
// not come back.
TEST_F(CacheTest, AWebRequestWithoutAWebIdentityWritesANullConfiguration) {
  FakeHost host(IdentityType::OnlinePlayground, std::string(kUrl));
  open(host);
  run(store_to_file(host, StoreRequest::Web));
  EXPECT_EQ(echo_file(cache_file(kWebFile)), "{'identity_type': 'OnlinePlayground', 'auth_url': 'https://auth.example/', "
                                             "'app_id': '" + std::string(kApp) + "', 'config': None}");
}

// Unlike the web kind, this one has no null form: a request without an identity logs a message and
// leaves the earlier file byte for byte as it was.
TEST_F(CacheTest, ALinkRequestWithoutALinkIdentityLeavesTheFileAsItWas) {
  FakeHost host(IdentityType::OnlinePlayground, std::string(kUrl));
  open(host);
  publish(host, credentials_for(host));
  run(store_to_file(host, StoreRequest::Zsoq));
  const auto before = bytes_of(kZsoqFile);
  host.zsoq.send_replace(std::nullopt);
  run(store_to_file(host, StoreRequest::Zsoq));
  EXPECT_TRUE(logged(*sink, "Attempted to persist ZSOQ identity to cache, but no identity is present."));
  EXPECT_EQ(bytes_of(kZsoqFile), before);
}

// Blank entries are those with nothing but whitespace. They are dropped from the trust list before
// the install, and the file is rewritten only if something was dropped and the install succeeded.
TEST_F(CacheTest, ACachedX509IdentityIsNormalisedBeforeItIsInstalled) {
  const std::string unusable = "cached online X.509 identity is unusable";
  struct Case {
    const char* name;
    std::vector<std::string> trust;
    bool fail_install;
    bool installed;
    std::vector<std::string> on_disk;
    std::vector<std::string> events;
  } cases[] = {
      {"every entry kept", {"ca-1", " ca-2 "}, false, true, {"ca-1", " ca-2 "}, {}},
      {"blank entries dropped", {" \r\n", "ca-1", "", "\t"}, false, true, {"ca-1"},
       {"discarding blank trust-certificate entries from server-issued online X.509 identity", "storing to cache"}},
      {"all blank", {"", "  "}, false, false, {"", "  "},
       {"discarding blank trust-certificate entries from server-issued online X.509 identity",
        "server-issued online X.509 identity contains no non-empty trust certificates", unusable}},
      {"none", {}, false, false, {}, {"server-issued online X.509 identity contains no non-empty trust certificates", unusable}},
      {"install refused", {"ca-1", ""}, true, false, {"ca-1", ""},
       {"discarding blank trust-certificate entries from server-issued online X.509 identity",
        "failed to load cached online X.509 identity"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir place("zelto-auth-cache-case");
    FakeHost host(IdentityType::OnlineWithAuthentication, std::string(kUrl));
    auto store = run(obtain_storage(env.registry, place.path(), std::nullopt));
    ASSERT_TRUE(store);
    host.storage.emplace(std::move(*store));
    host.fail_x509 = c.fail_install;
    Credentials creds = credentials_for(host);
    // Replaced after issuing and before publishing, so the file first holds the list exactly as
    // the case gives it, blanks included.
    creds.x509.trust_certificates_pem = c.trust;
    host.x509.send_replace(Identity<X509Config>{creds.x509, creds.x509.identity_data().value()});
    run(store_to_file(host, StoreRequest::SiteInfo));
    run(store_to_file(host, StoreRequest::X509));
    // Emptied so that a value in the channel after the load can only come from the file.
    host.x509.send_replace(std::nullopt);

    auto case_sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    logging::ScopedSinks scoped({case_sink});
    run(load_from_cache_and_ensure_valid_site_info(host));
    std::vector<std::string> events;
    for (auto& m : messages(*case_sink)) {
      // Every case stores a complete pair and so logs this message. Leaving it out keeps the
      // expected lists to what the X.509 step says.
      if (m != "peer key loaded from site info cache") events.push_back(m);
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(host.x509.borrow()->has_value(), c.installed);
    if (c.installed) {
      EXPECT_EQ(host.x509.borrow()->value().config.trust_certificates_pem, c.on_disk);
    }
    auto file = cbor::from_bytes<CachedIdentity<X509Config>>(test_support::read_file(place.path() / kCacheDirName / kX509File));
    // The configuration must be checked as well, because a file may hold a null in its place and
    // the next line looks inside it.
    ASSERT_TRUE(file && file->config);
    EXPECT_EQ(file->config->trust_certificates_pem, c.on_disk);
  }
}

// With a passphrase the files hold ciphertext: the peer key's scalar appears in none of them, in
// no form; without one, the scan finds it (so the scan itself works).
TEST_F(CacheTest, UnderAPassphraseNoKeyByteReachesAnyFile) {
  // Looks through every regular file below the root, not just the cache directory, so leftovers in
  // the directory for temporary files are covered too. It returns file names, so a failure tells
  // where the bytes were found.
  auto scan = [](const std::filesystem::path& root, const std::vector<std::uint8_t>& needle) {
    std::vector<std::string> hits;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const auto content = test_support::read_file(entry.path());
      if (std::search(content.begin(), content.end(), needle.begin(), needle.end()) != content.end()) {
        hits.push_back(entry.path().filename().string());
      }
    }
    return hits;
  };
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted);
    test_support::TempDir place("zelto-auth-cache-case");
    FakeHost host(IdentityType::OnlinePlayground, std::string(kUrl));
    std::optional<text_utils::Passphrase> passphrase;
    if (encrypted) passphrase.emplace("correct horse battery staple");
    auto store = run(obtain_storage(env.registry, place.path(), std::move(passphrase)));
    ASSERT_TRUE(store) << store.error().message();
    host.storage.emplace(std::move(*store));
    Credentials creds = credentials_for(host);
    publish(host, creds);
    // The directory is new, so this load stores the host's own pair, the one the credentials were
    // issued for. It has to come before the stores below, since a load without a stored pair
    // removes credential files.
    run(load_from_cache_and_ensure_valid_site_info(host));
    for (auto r : {StoreRequest::Web, StoreRequest::X509, StoreRequest::InBand, StoreRequest::Zsoq}) {
      run(store_to_file(host, r));
    }
    const auto tlv = host.current_key().private_key();
    // The private key is in a tagged form whose last 32 bytes are the scalar. Searching for these
    // alone also finds the key where it is written without the surrounding tags.
    const std::vector<std::uint8_t> scalar(tlv.end() - 32, tlv.end());
    cbor::Writer w;
    // The second form to look for is the scalar as a CBOR integer array. Values from 24 upwards
    // take two bytes there, 200 being 0x18 0xc8, so a search for the raw bytes would miss it.
    keys::write_byte_array(w, scalar);
    auto as_ints = w.take();
    // An array of 32 elements has the two-byte head 0x98 0x20. It must go because in the file the
    // scalar is the tail of a longer array with a different head.
    as_ints.erase(as_ints.begin(), as_ints.begin() + 2);  // the array head
    const std::vector<std::uint8_t> x509_key(creds.x509.key_der);
    if (encrypted) {
      EXPECT_EQ(scan(place.path(), scalar), std::vector<std::string>{});
      EXPECT_EQ(scan(place.path(), as_ints), std::vector<std::string>{});
      // The beginning of the web access token, so the check reaches beyond the peer key to a
      // credential of another file.
      EXPECT_EQ(scan(place.path(), {'h', 'e', 'a', 'd', 'e', 'r', '.', 'c', 'l', 'a', 'i', 'm', 's'}),
                std::vector<std::string>{});
      // Reopened under the same passphrase, the instance is the same peer.
      const std::uint64_t site = host.current_site_id();
      host.storage.reset();
      FakeHost again(IdentityType::OnlinePlayground, std::string(kUrl));
      auto reopened = run(obtain_storage(env.registry, place.path(), text_utils::Passphrase("correct horse battery staple")));
      ASSERT_TRUE(reopened);
      again.storage.emplace(std::move(*reopened));
      run(load_from_cache_and_ensure_valid_site_info(again));
      EXPECT_EQ(again.current_site_id(), site);
      EXPECT_EQ(again.current_key().private_key(), tlv);
      EXPECT_EQ(again.web_updates, 1);
      // Under another passphrase nothing can be read, and nothing of the identity is lost.
      again.storage.reset();
      {
        FakeHost stranger(IdentityType::OnlinePlayground, std::string(kUrl));
        // A different passphrase is not an error when the store is opened. It shows later, as
        // records that this host does not get to see.
        auto other = run(obtain_storage(env.registry, place.path(), text_utils::Passphrase("another passphrase")));
        ASSERT_TRUE(other);
        stranger.storage.emplace(std::move(*other));
        run(load_from_cache_and_ensure_valid_site_info(stranger));
        EXPECT_NE(stranger.current_site_id(), site);
        EXPECT_EQ(stranger.web_updates, 0);
      }
      // The stranger's load has run on this directory and settled on a pair of its own. Getting
      // the old site id and the web identity back here shows that it neither replaced nor removed
      // the owner's records.
      FakeHost owner(IdentityType::OnlinePlayground, std::string(kUrl));
      auto back = run(obtain_storage(env.registry, place.path(), text_utils::Passphrase("correct horse battery staple")));
      ASSERT_TRUE(back);
      owner.storage.emplace(std::move(*back));
      run(load_from_cache_and_ensure_valid_site_info(owner));
      EXPECT_EQ(owner.current_site_id(), site);
      EXPECT_EQ(owner.web_updates, 1);
    } else {
      // Exactly one file may hold the scalar even without encryption: the site information. A hit
      // in a credential file or a left-over temporary file would fail the comparison.
      EXPECT_EQ(scan(place.path(), as_ints), std::vector<std::string>{std::string(kSiteInfoFile)});
    }
  }
}

// A store of a file waits while another store of the same file is under way (here the test holds
// that file's lock), then writes the state as it is when its turn comes; other files go on.
TEST_F(CacheTest, AStoreOfAFileWaitsForTheStoreOfThatFileBeforeIt) {
  FakeHost host(IdentityType::OfflinePlayground, std::nullopt);
  open(host);
  // The coroutine reaches host through the lambda's captures, so the lambda object must live until
  // the task is finished. It is a named local for that reason, and run returns only when the task
  // is done.
  auto body = [&]() -> runtime::Task<void> {
    // An optional guard lets the lock be given up in the middle of the coroutine by a reset,
    // rather than at the end of the scope, where the waiting store would already have been joined.
    std::optional<runtime::Mutex<std::monostate>::Guard> in_progress;
    in_progress.emplace(co_await host.cache_file_locks().lock(StoreRequest::SiteInfo));
    const utils::TaskExecutor executor = utils::TaskExecutor::current();
    // Started while the lock is held, so it cannot write yet. The second task stores another kind
    // and is joined first; its completion shows that the lock belongs to one file and not to the
    // whole cache.
    auto waiting = executor.spawn_scoped(utils::TaskSpan::named("store"), store_to_file(host, StoreRequest::SiteInfo));
    auto other = executor.spawn_scoped(utils::TaskSpan::named("store"), store_to_file(host, StoreRequest::SignedPeerInfo));
    (void)co_await other.join();
    EXPECT_TRUE(exists(kPeerInfoFile));
    EXPECT_FALSE(exists(kSiteInfoFile));
    // Changed after the store was requested and before it may run. If the store had taken its copy
    // of the state before waiting for the lock, the file would hold the old id instead of 4321.
    host.site_id.send_replace(4321);
    in_progress.reset();
    (void)co_await waiting.join();
  };
  run(body());
  auto site = cbor::from_bytes<CachedSiteInfo>(bytes_of(kSiteInfoFile));
  ASSERT_TRUE(site);
  EXPECT_EQ(site->random_site_id_u64, 4321u);
}

// A client built without a cache store reads and writes nothing and keeps the pair it was made
// with.
TEST_F(CacheTest, WithoutACacheStoreNothingIsReadOrWritten) {
  FakeHost host(IdentityType::OnlinePlayground, std::string(kUrl));
  publish(host, credentials_for(host));
  const std::uint64_t site = host.current_site_id();
  const auto key = host.current_key().private_key();
  for (auto r : {StoreRequest::SiteInfo, StoreRequest::Web, StoreRequest::X509, StoreRequest::InBand,
                 StoreRequest::SignedPeerInfo, StoreRequest::Zsoq}) {
    run(store_to_file(host, r));
  }
  run(load_from_cache_and_ensure_valid_site_info(host));
  EXPECT_EQ(host.current_site_id(), site);
  EXPECT_EQ(host.current_key().private_key(), key);
  EXPECT_FALSE(logged(*sink, "storing to cache"));
  // Even the directory must not appear, which shows that the stores end before touching the file
  // system.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kCacheDirName));
}

TEST_F(CacheTest, AStoreThatCannotBeMadeIsTheWrappedBlobStoreError) {
  // A regular file in the place where a directory is needed makes the creation of the store fail,
  // whatever rights the test runs with.
  test_support::write_file(dir / "occupied", "a file, not a directory");
  auto store = run(obtain_storage(env.registry, dir / "occupied", std::nullopt));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), AuthClientError::Kind::Ombra);
  EXPECT_FALSE(store.error().message().empty());
}

// The child of the crash test: stores the site information with a new site id and key, and the
// web identity, until killed (at most 60 s), counting completed rounds in "progress".
TEST(CacheCrashChild, StoresUntilKilled) {
  const char* dir = std::getenv("ZELTO_AUTH_CACHE_CRASH_DIR");
  // The variable is set by the crash test when it starts this test in a process of its own. In an
  // ordinary run of the suite it is absent and the test is skipped.
  if (dir == nullptr) GTEST_SKIP() << "run by the crash test only";
  blob_storage::testing::StoreEnv env;
  FakeHost host(IdentityType::OnlinePlayground, std::string(kUrl));
  auto store = env.run(obtain_storage(env.registry, dir, std::nullopt));
  ASSERT_TRUE(store) << store.error().message();
  host.storage.emplace(std::move(*store));
  // Limits the life of the child should its parent go away without killing it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    // The site id carries the number of the round: 100 in the first, 101 in the second. The parent
    // can thus tell from the file alone which round it was written in.
    host.site_id.send_replace(100 + static_cast<std::uint64_t>(i));
    host.peer_key.send_replace(keys::LocalPeerKey::random());
    // Issued anew in each round, after the id and the key have changed, so that the web identity
    // belongs to the pair stored with it.
    Credentials creds = credentials_for(host);
    // A large token makes the write long enough to be cut.
    creds.web.access_token = std::string(static_cast<std::size_t>(64 * 1024 + i), 't');
    host.web.send_replace(Identity<WebConfig>{creds.web, creds.web.identity_data().value()});
    env.run(store_to_file(host, StoreRequest::SiteInfo));
    env.run(store_to_file(host, StoreRequest::Web));
    // Written last: a count of n says that both files of round n-1, counted from zero, were
    // completely stored. Writing it earlier would let the parent expect a round that was still
    // under way.
    test_support::write_file(std::filesystem::path(dir) / "progress", std::to_string(i + 1));
  }
}

// Kills the child at an arbitrary point of a round, three times over, and requires both files to
// be complete documents. Which round they come from may vary; a truncated or mixed file may not
// occur.
TEST(CacheCrashTest, AKilledWriterNeverLeavesAHalfWrittenFile) {
  // loads fails on a document that has been cut off, and the token must begin with 65536 letters,
  // the shortest length the child writes. The site id is the sole output, which the test parses as
  // a number.
  const char* const check = R"PY(
import sys, cbor2
site = cbor2.loads(open(sys.argv[1] + '/site.cbor', 'rb').read())
assert sorted(site) == ['peer_privkey', 'random_site_id_u64'], site
assert all(0 <= b < 256 for b in site['peer_privkey']), site
web = cbor2.loads(open(sys.argv[1] + '/web.cbor', 'rb').read())
assert web['config']['access_token'].startswith('t' * 65536), 'short token'
print(site['random_site_id_u64'])
)PY";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    test_support::TempDir dir("zelto-auth-cache-crash");
    // The child is killed after 3, 5 and 7 counted rounds. Since at least one round is complete
    // each time, both files must exist.
    test_support::kill_child_after_writes("CacheCrashChild.StoresUntilKilled",
                                          "ZELTO_AUTH_CACHE_CRASH_DIR=" + dir.path().string(), dir / "progress",
                                          3 + 2 * round);
    // A fatal failure inside the helper leaves the helper only, so it has to be asked for here
    // before going on to files that may not exist.
    if (HasFatalFailure()) return;
    // Read after the kill, because the child may have completed further rounds beyond the number
    // that was waited for.
    const int done = test_support::completed_writes(dir / "progress");
    // Whole files from the last completed round or the one that was cut, never a part.
    const std::string site = test_support::run_python(check, test_support::shell_quote((dir.path() / kCacheDirName).string()));
    const std::uint64_t id = std::stoull(site);
    // With 5 completed rounds the last of them wrote id 104, and the round that was cut, if it got
    // as far as replacing the file, wrote 105. Anything else is a lost or an invented state.
    EXPECT_GE(id, 100u + static_cast<std::uint64_t>(done) - 1);
    EXPECT_LE(id, 100u + static_cast<std::uint64_t>(done));
    auto read = cbor::from_bytes<CachedSiteInfo>(test_support::read_file(dir.path() / kCacheDirName / kSiteInfoFile));
    ASSERT_TRUE(read);
    // Being valid CBOR is not enough: the stored bytes must also parse as a private key, so a key
    // of the wrong length or with damaged tags is caught.
    EXPECT_TRUE(keys::LocalPeerKey::from_priv_key_tlv_bytes(*read->peer_privkey));
  }
}

}  // namespace
}  // namespace zelto::auth::client
