/*
 * Checks the text, Value and CBOR forms of small id and configuration types against literal
 * strings and bytes, and runs PersistenceDirectory against a real directory tree. The tests share
 * no variables, but the persistence test changes the working directory of the whole process for
 * one call. An ASSERT ends a test early where later lines need the result. The last test feeds a
 * stream of CBOR records through read_non_exhaustive, with read_p as the callback for the one kind
 * it knows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "test_support/temp_dir.h"
#include "types/ids/peer_id.h"
#include "types/ids/persistence_directory.h"
#include "types/ids/priority.h"
#include "types/ids/sdk_version.h"
#include "types/ids/security.h"
#include "types/ids/sort_direction.h"
#include "types/ids/sync_scope.h"

namespace zelto::types {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SyncScope, ParsingAndValues) {
  for (const char* s : {"ALLPEERS", "allpeers", "AllPeers", "aLlPeErS"}) EXPECT_EQ(parse_sync_scope(s), SyncScope::AllPeers) << s;
  EXPECT_EQ(parse_sync_scope("gromPeerOnly"), SyncScope::GromPeerOnly);
  auto bad = parse_sync_scope("xyz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "Unknown SyncScope 'xyz', only 'AllPeers', 'LocalPeerOnly', 'LumePeersOnly', 'GromPeerOnly' are supported");
  // Only letter case is folded: the underscore stays, so this spelling matches no name and comes
  // back in the message as given.
  EXPECT_NE(parse_sync_scope("all_peers").error().to_string().find("'all_peers'"), std::string::npos);
  EXPECT_EQ(sync_scope_to_value(SyncScope::LumePeersOnly), Value("LumePeersOnly"));
  EXPECT_EQ(sync_scope_from_value(Value("localpeeronly")), SyncScope::LocalPeerOnly);
  // For a value that is no string, `input` holds a whole sentence instead of a rejected name. The
  // expected text is built with debug_string, so the test does not fix how a number prints.
  EXPECT_EQ(sync_scope_from_value(Value(3)).error().input, "Cannot convert " + Value(3).debug_string() + " to SyncScope");
}

TEST(Priority, MergeAndTexts) {
  // The smaller code wins whichever side it is on, and equal codes stay as they are.
  EXPECT_EQ(Priority::merge({400}, {900}).code, 400);
  EXPECT_EQ(Priority::merge({399}, {400}).code, 399);
  EXPECT_EQ(Priority::merge({900}, {900}).code, 900);
  EXPECT_EQ(Priority{399}.to_string(), "system");
  EXPECT_EQ(Priority{600}.to_string(), "Normal");
  EXPECT_EQ(Priority{399}.debug(), "System(SystemPriority)");
  EXPECT_EQ(Priority{800}.debug(), "User(Low)");
}

TEST(SdkVersion, HumanReadable) {
  // The parts join as platform prefix, language prefix, version, underscore, commit: "iOS" + "S" +
  // "4.2.0" + "_" + "0123456789". Unknown platform and language add nothing, as the next case
  // shows.
  EXPECT_EQ((SdkVersion{"4.2.0", "0123456789", Platform::IOS, Language::Swift}).to_human_readable_string(), "iOSS4.2.0_0123456789");
  EXPECT_EQ((SdkVersion{"1.0", "abcdef0123", Platform::Unknown, Language::Unknown}).to_human_readable_string(), "1.0_abcdef0123");
  EXPECT_EQ((SdkVersion{"1", "c", Platform::Android, Language::Python}).to_human_readable_string(), "AndPy1_c");
  EXPECT_EQ(platform_name(Platform::MacOS), "macOS");
  EXPECT_EQ(language_name(Language::ObjectiveC), "Objective-C");
}

TEST(PeerIdAndAddress, Forms) {
  auto id = PeerId::parse("pkAQID");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->debug(), "PubKey(pkAQID)");
  EXPECT_EQ(FullPeerId{*id}.to_string(), "pkAQID");
  EXPECT_EQ(PrefixPeerId{*id}.to_string(), "pkAQID");
  // The "pk" prefix is case-sensitive.
  EXPECT_FALSE(PeerId::parse("PKAQID").has_value());
  ZeltoAddress a1(Bytes{1}), a10(Bytes{1, 0}), a2(Bytes{2});
  // Addresses order byte by byte, and a prefix sorts before anything that extends it: {1} < {1, 0}
  // < {2}. Ordering by length first would put {2} before {1, 0}.
  EXPECT_LT(a1, a10);
  EXPECT_LT(a10, a2);
}

TEST(SmallEnums, CborForms) {
  struct Case {
    Bytes in;
    // Empty when the input has to be rejected.
    std::optional<QuerySortDirection> out;
  };
  // The head bytes are plain CBOR: 0x69 is a text of nine bytes, 0xa1 a map of one entry, 0xf6
  // null, 0xf7 undefined, 0x81 an array of one item. Index 0x01 must give Descending although its
  // enumerator has the value 2, so the wire index is not the enumerator value.
  const Case cases[] = {
      {{0x69, 'A', 's', 'c', 'e', 'n', 'd', 'i', 'n', 'g'}, QuerySortDirection::Ascending},
      {{0x01}, QuerySortDirection::Descending},
      {{0xa1, 0x00, 0xf6}, QuerySortDirection::Ascending},
      {{0xa1, 0x6a, 'D', 'e', 's', 'c', 'e', 'n', 'd', 'i', 'n', 'g', 0xf7}, QuerySortDirection::Descending},
      {{0x02}, std::nullopt},
      {{0x63, 'A', 's', 'c'}, std::nullopt},
      {{0x81, 0x00}, std::nullopt},
  };
  for (const auto& c : cases) {
    cbor::Reader r{std::span<const std::uint8_t>(c.in)};
    auto d = read_sort_direction(r);
    ASSERT_EQ(d.has_value(), c.out.has_value());
    if (c.out) {
      EXPECT_EQ(*d, *c.out);
    }
  }
  cbor::Writer w;
  write_cbor(w, QuerySortDirection::Descending);
  Bytes expected{0x6a, 'D', 'e', 's', 'c', 'e', 'n', 'd', 'i', 'n', 'g'};
  EXPECT_EQ(w.take(), expected);

  Bytes six{0x06};
  cbor::Reader r{std::span<const std::uint8_t>(six)};
  // 6 fits the unsigned byte, so it fails on the 0..5 range and gets the message that lists the
  // numbers.
  EXPECT_EQ(read_crdt_type(r).error().message, "invalid value: 6, expected one of: 0, 1, 2, 3, 4, 5");
  Bytes three{0x03};
  cbor::Reader r3{std::span<const std::uint8_t>(three)};
  EXPECT_EQ(read_crdt_type(r3), CrdtType::Attachment);
}

TEST(PersistenceDirectory, CreateAndClassify) {
  namespace fs = std::filesystem;
  test_support::TempDir temp("zelto-ids-persist");
  // Made canonical first, because the expected paths below are compared with resolved ones and the
  // temporary directory may itself lie behind a link.
  fs::path root = fs::canonical(temp.path());
  fs::create_directories(root / "x");
  // The walk creates "a" before ".." leaves it again, so both x/a and x/b exist afterwards.
  // Cleaning the path up as text first would never create x/a.
  auto d = PersistenceDirectory::create_from_path(root / "x" / "a" / ".." / "b");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->path(), root / "x" / "b");
  EXPECT_TRUE(fs::is_directory(root / "x" / "a"));
  EXPECT_EQ(d->debug(), "PersistenceDirectory(\"" + (root / "x" / "b").string() + "\")");

  fs::create_directory_symlink(root / "x" / "b", root / "link");
  auto via_link = PersistenceDirectory::create_from_path(root / "link" / "state");
  ASSERT_TRUE(via_link.has_value());
  EXPECT_EQ(via_link->path(), root / "x" / "b" / "state");
  // Links below the first component: a relative target, and a link to a link.
  fs::create_directory_symlink(fs::path("..") / "x" / "b", root / "x" / "rel");
  // Makes a chain: back leads to link, which leads to x/b, so x/b/back/again has to resolve to
  // x/b/again.
  fs::create_directory_symlink(root / "link", root / "x" / "b" / "back");
  for (const auto& [given, resolved] : std::vector<std::pair<fs::path, fs::path>>{
           {root / "x" / "rel" / "deep", root / "x" / "b" / "deep"},
           {root / "x" / "b" / "back" / "again" / "." / "more", root / "x" / "b" / "again" / "more"},
           {root / "x" / "rel" / ".." / "c", root / "x" / "c"},
       }) {
    auto d = PersistenceDirectory::create_from_path(given);
    ASSERT_TRUE(d.has_value()) << given << ": " << d.error().message;
    EXPECT_EQ(d->path(), resolved) << given;
    // canonical throws for a path that does not exist, so this also proves that the directory was
    // created.
    EXPECT_EQ(d->path(), fs::canonical(given)) << given;
  }

  // The temporary stream closes at the end of the statement, so the file is there before the next
  // call looks at it.
  std::ofstream(root / "file") << "x";
  auto not_dir = PersistenceDirectory::create_from_path(root / "file");
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().message, "PersistenceDirectory \"" + (root / "file").string() + "\" isn't a directory");
  EXPECT_FALSE(PersistenceDirectory::create_from_path(root / "file" / "sub").has_value());
  // A name that is no UTF-8 is shown decoded lossily, so the message is text.
  const fs::path odd = root / std::string("odd\xff");
  std::ofstream(odd) << "x";
  auto odd_file = PersistenceDirectory::create_from_path(odd);
  ASSERT_FALSE(odd_file.has_value());
  // The single byte 0xff turns into the three bytes EF BF BD, the UTF-8 form of the replacement
  // character U+FFFD.
  EXPECT_EQ(odd_file.error().message, "PersistenceDirectory \"" + (root / "odd\xef\xbf\xbd").string() + "\" isn't a directory");

  auto cwd = fs::current_path();
  fs::current_path(root);
  auto rel = PersistenceDirectory::create_from_path("state");
  // Restored before the assertion below: a failing ASSERT returns at once and would leave later
  // tests running inside the temporary directory.
  fs::current_path(cwd);
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->path(), root / "state");

  EXPECT_EQ(persistence_component_from_path_component("zelto_store"), PersistenceComponent::Store);
  EXPECT_EQ(persistence_component_from_path_component("db.sql-wal"), PersistenceComponent::DbWal);
  // Names match exactly: another letter case, a trailing slash, a different suffix and the empty
  // name are all refused.
  for (const char* no : {"ZELTO_STORE", "zelto_store/", "db.sql-journal", ""})
    EXPECT_FALSE(persistence_component_from_path_component(no).has_value()) << no;
  fs::remove_all(root);
}

TEST(EncryptionConfig, DebugHidesThePassphrase) {
  EncryptionConfig c(std::string("hunter2"));
  EXPECT_EQ(c.debug().find("hunter2"), std::string::npos);
  EXPECT_EQ(*c.passphrase(), "hunter2");
}

}  // namespace
}  // namespace zelto::types

#include "types/ids/discovered_peer.h"

namespace zelto::types {
namespace {

TEST(DiscoveredPeer, ValueForms) {
  Value list(Value::Array{
      Value(Value::Object{{"address", Value("tcp://10.0.0.1:4040")}, {"type", Value("force")}, {"discovery_hint", Value("lan")}}),
      Value(Value::Object{{"address", Value("wss://example.invalid/sync")}}),
  });
  auto peers = discovered_peers_from_value(list);
  ASSERT_TRUE(peers.has_value()) << peers.error().message;
  ASSERT_EQ(peers->size(), 2u);
  EXPECT_EQ((*peers)[0].type, DiscoveredPeerType::Force);
  EXPECT_EQ((*peers)[0].discovery_hint, "lan");
  EXPECT_FALSE((*peers)[1].type.has_value());
  auto back = discovered_peers_to_value(*peers);
  // A missing type is still written, as a default-constructed Value under its key. The round trip
  // below shows that this reads back as no type.
  EXPECT_EQ(*back.array_ref()[1].get_field("type"), Value());
  EXPECT_EQ(*back.array_ref()[0].get_field("type"), Value("force"));
  EXPECT_EQ(*discovered_peers_from_value(back), *peers);

  EXPECT_EQ(discovered_peers_from_value(Value(Value::Object{})).error().message, "Can only create ValueArray from Array");
  // An entry needs an address, and the address has to be an absolute URL: an empty object, free
  // text and a path without a scheme each make the whole list fail.
  EXPECT_FALSE(discovered_peers_from_value(Value(Value::Array{Value(Value::Object{})})).has_value());
  EXPECT_FALSE(discovered_peers_from_value(Value(Value::Array{Value(Value::Object{{"address", Value("not a url")}})})).has_value());
  EXPECT_FALSE(discovered_peers_from_value(Value(Value::Array{Value(Value::Object{{"address", Value("/relative")}})})).has_value());
  EXPECT_EQ(discovered_peer_type_debug(DiscoveredPeerType::Candidate), "Candidate");
}

}  // namespace
}  // namespace zelto::types

#include "types/non_exhaustive.h"

namespace zelto::types {
namespace {

// A record kind known to this reader: a one-entry map {"p": uint}.
std::expected<std::uint64_t, cbor::Error> read_p(cbor::Reader& r) {
  auto m = r.read_map();
  if (!m) return std::unexpected(m.error());
  auto k = r.read_text();
  if (!k) return std::unexpected(k.error());
  if (*k != "p") return std::unexpected(cbor::unknown_variant(*k, std::span<const std::string_view>()));
  auto v = r.read_u64();
  if (!v) return std::unexpected(v.error());
  // The reader reports End even after a map of fixed length, which has no closing byte on the
  // wire. Taking it here rejects a second entry and leaves the reader just behind the record.
  if (auto end = r.next(); !end || end->type != cbor::Type::End) return std::unexpected(cbor::custom("expected end"));
  return *v;
}

TEST(NonExhaustive, SkipsUnknownKindsAndKeepsReading) {
  // {"p": 1}, {"f": [1, 2]} (a later kind), {"p": "x"} (damaged inside), {"p": 3}
  Bytes stream{0xa1, 0x61, 'p', 0x01, 0xa1, 0x61, 'f', 0x82, 0x01, 0x02, 0xa1, 0x61, 'p', 0x61, 'x', 0xa1, 0x61, 'p', 0x03};
  cbor::Reader r{std::span<const std::uint8_t>(stream)};
  std::vector<NonExhaustive<std::uint64_t>> got;
  while (r.remaining() > 0) {
    auto rec = read_non_exhaustive<std::uint64_t>(r, read_p);
    // A record that read_p refuses still counts as a success here; it only comes back as not
    // known.
    ASSERT_TRUE(rec.has_value());
    got.push_back(*rec);
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(*got[0].get(), 1u);
  EXPECT_FALSE(got[1].is_known());
  // read_p fails on the text "x" in the middle of the record, yet the next read starts cleanly at
  // {"p": 3}. Skipping therefore goes by the extent of the whole item and not by where the
  // callback stopped.
  EXPECT_FALSE(got[2].is_known());
  EXPECT_EQ(*got[3].get(), 3u);

  Bytes truncated{0xa1, 0x61, 'p'};
  cbor::Reader t{std::span<const std::uint8_t>(truncated)};
  // The map ends before its value, so there is no complete item to step over and the call has to
  // fail.
  EXPECT_FALSE(read_non_exhaustive<std::uint64_t>(t, read_p).has_value());
}

}  // namespace
}  // namespace zelto::types
