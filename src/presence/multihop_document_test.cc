/*
 * Tests the reading of stored presence documents by building one good document and then bending
 * one part of it at a time. The helpers make the JSON body, bind it to a random key as its id, and
 * sign small maps that go in as byte arrays. Most tests go through read_document, which yields a
 * record or none. The number test calls read_update instead, where the error text can be seen, and
 * the last test feeds three successive results to process_documents and compares the categories.
 */
#include "presence/multihop_document.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <limits>
#include <optional>

#include "logging/test_sink.h"
#include "test_support/run.h"

namespace zelto::presence {
namespace {

using auth::keys::LocalPeerKey;
using auth::keys::SignaturePurpose;
using auth::keys::SignedInfo;

// Bytes become a plain JSON array of numbers, the form in which the tests put "c", "p" and "f"
// into a document.
boost::json::array array_of(std::span<const std::uint8_t> bytes) {
  boost::json::array a;
  for (auto b : bytes) a.push_back(b);
  return a;
}

// A document as its owner writes it: version 3, a name, a time and one neighbour.
boost::json::object stored(std::uint64_t t = 1000) {
  Connections c;
  PeerConnections pc;
  pc.p = base::PeerPubkey(std::vector<std::uint8_t>{9, 9});
  pc.slot(Slot::w) = ConnectionInfo{5, 2048, false};
  // The neighbour sits under key 3 with slot w filled, so a reading test can look up exactly that
  // entry after the trip through CBOR.
  c.peers[3] = pc;
  auto cbor = c.as_cbor();
  return boost::json::object{{"v", 3}, {"n", 77}, {"d", "far"}, {"o", 76}, {"t", t},
                             {"r", {{"d", "4.1.0"}, {"o", 50}, {"n", 20}, {"x", 27}}},
                             {"c", array_of(cbor)}};
}

// The id is made from the key itself, so a "p" signed by the same key matches the document, and
// one signed by another key does not.
StoredDocument doc_of(const LocalPeerKey& key, boost::json::object json) {
  auto bytes = key.public_key().bytes();
  return StoredDocument{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), key.public_key().to_string(),
                        boost::json::value(std::move(json))};
}

// The purpose is part of what is checked later: the same key and map signed for
// IdentityServiceInfo are refused as peer information.
std::vector<std::uint8_t> signed_by(const LocalPeerKey& key, SignaturePurpose purpose) {
  auth::keys::MetadataMap map{{"room", boost::json::value("kitchen")}};
  auto info = SignedInfo::from_unsigned_map(map, key, purpose);
  EXPECT_TRUE(info);
  return info->to_encoded_vec();
}

TEST(MultihopDocument, ReadsTheStoredFields) {
  auto key = LocalPeerKey::random();
  auto r = read_document(doc_of(key, stored()), {});
  ASSERT_TRUE(r);
  // The stored body holds no key, so this value can only have come from the document's id.
  EXPECT_EQ(r->peer_key, key.public_key());
  EXPECT_EQ(r->n, 77u);
  EXPECT_EQ(r->d, "far");
  EXPECT_EQ(r->o, transports::AnnounceOs::Linux);
  // The nested "r" object is folded into one value: its "o" of 50 comes back as the character '2',
  // while "n" and "x" stay the numbers 20 and 27.
  EXPECT_EQ(r->r, (PeerVersionInfo{"4.1.0", '2', 20, 27}));
  EXPECT_EQ(r->t, 1000u);
  ASSERT_EQ(r->c.peers.size(), 1u);
  EXPECT_TRUE(r->c.peers.at(3).slot(Slot::w));
  EXPECT_FALSE(r->peer_info);
}

TEST(MultihopDocument, SignedPeerInformationIsKeptOnlyWhenTheKeySignedIt) {
  auto key = LocalPeerKey::random();
  auto other = LocalPeerKey::random();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> p;
    bool kept;
  };
  const Case cases[] = {
      {"own key", signed_by(key, SignaturePurpose::PeerInfo), true},
      {"another key", signed_by(other, SignaturePurpose::PeerInfo), false},
      {"other purpose", signed_by(key, SignaturePurpose::IdentityServiceInfo), false},
      {"not a record", {1, 2, 3}, false},
  };
  for (const auto& c : cases) {
    auto json = stored();
    json["p"] = array_of(c.p);
    auto r = read_document(doc_of(key, json), {});
    ASSERT_TRUE(r) << c.name;  // an untrusted "p" only loses its map
    EXPECT_EQ(r->peer_info.has_value(), c.kept) << c.name;
    // serialize gives JSON text, so the expected string carries its own quotation marks.
    if (c.kept) { EXPECT_EQ(boost::json::serialize(r->peer_info->at("room")), "\"kitchen\""); }
  }
}

TEST(MultihopDocument, IdentityServiceInformationNeedsATrustedAuthority) {
  auto key = LocalPeerKey::random();
  auto authority = LocalPeerKey::random();
  auto json = stored();
  // "f" is signed by a key other than the document's own; what counts is whether that signer is in
  // the list handed to read_document.
  json["f"] = array_of(signed_by(authority, SignaturePurpose::IdentityServiceInfo));
  auto trusted = std::vector<auth::keys::RemotePeerKey>{authority.pub_key()};
  auto with = read_document(doc_of(key, json), trusted);
  ASSERT_TRUE(with);
  EXPECT_TRUE(with->identity_service_info);
  // The same document read with an empty list still gives a record, so an unknown authority costs
  // the information and not the peer.
  auto without = read_document(doc_of(key, json), {});
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->identity_service_info);
}

TEST(MultihopDocument, UnreadableDocumentsAreSkipped) {
  auto key = LocalPeerKey::random();
  struct Case {
    const char* name;
    std::function<void(boost::json::object&)> edit;
    bool read;
    const char* warning;
  };
  // Each edit breaks one field of a good document. Null and a wrong type part ways for "p": both
  // log the same warning, but null still gives a record while a number refuses the document. For
  // "d" null is refused, as that field has to hold text.
  const Case cases[] = {
      {"v 4", [](boost::json::object& o) { o["v"] = 4; }, false, "unsupported multihop update version"},
      {"no v", [](boost::json::object& o) { o.erase("v"); }, false, "failed to deserialize multihop presence update"},
      {"p a number", [](boost::json::object& o) { o["p"] = 5; }, false, "signed peer info is wrong type for (docid: "},
      {"p null", [](boost::json::object& o) { o["p"] = nullptr; }, true, "signed peer info is wrong type for (docid: "},
      {"t a fraction", [](boost::json::object& o) { o["t"] = 1.5; }, false, "failed to deserialize"},
      {"d null", [](boost::json::object& o) { o["d"] = nullptr; }, false, "failed to deserialize"},
      {"c not cbor", [](boost::json::object& o) { o["c"] = boost::json::array{0xff}; }, false, "failed to deserialize"},
      {"o not an OS", [](boost::json::object& o) { o["o"] = 66; }, false, "failed to deserialize"},
      {"n too wide", [](boost::json::object& o) { o["n"] = 4294967296ull; }, false, "failed to deserialize"},
      {"unknown and legacy keys", [](boost::json::object& o) { o["m"] = 1; o["g"] = boost::json::array{1}; o["zz"] = "x"; },
       true, nullptr},
  };
  for (const auto& c : cases) {
    logging::LogCapture capture;
    auto json = stored();
    c.edit(json);
    EXPECT_EQ(read_document(doc_of(key, json), {}).has_value(), c.read) << c.name;
    // A case with no warning text checks the reading alone; it does not assert that the log stayed
    // empty.
    if (c.warning) {
      auto events = capture.events();
      EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const auto& e) {
        // The prefix is compared because the message may go on with details that differ from run
        // to run, such as the document id.
        return std::string_view(e.message).starts_with(c.warning);
      })) << c.name;
    }
  }
  // An id that is text, or binary but no key, never appears.
  StoredDocument text_id{std::nullopt, "\"abc\"", boost::json::value(stored())};
  // The body is a good one here and below, so the id alone is the cause of the refusal.
  EXPECT_FALSE(read_document(text_id, {}));
  StoredDocument bad_key{std::vector<std::uint8_t>{1, 2, 3}, "AQID", boost::json::value(stored())};
  EXPECT_FALSE(read_document(bad_key, {}));
}

// Numbers may come as floats from a peer's document: an integral float is read when it fits the
// field's width, and one at or beyond the width's bound (2^64 included, which no 64-bit integer
// holds) fails the reading instead of being converted.
TEST(MultihopDocument, FloatNumbersAreReadOnlyWithinTheFieldsWidth) {
  const double two_to_64 = 18446744073709551616.0;
  const double below_two_to_64 = std::nextafter(two_to_64, 0.0);  // 2^64 - 2048
  struct Case {
    const char* name;
    const char* key;
    boost::json::value value;
    std::optional<std::uint64_t> read;  // none: refused
  };
  // The largest integer is stored as an integer and read back exactly. As a double it would round
  // up to 2^64 and be refused like the first case. Negative zero counts as 0, whereas -1.0 is out
  // of range.
  const Case cases[] = {
      {"t 2^64", "t", two_to_64, std::nullopt},
      {"t largest float below 2^64", "t", below_two_to_64, 18446744073709549568ull},
      {"t 2^63", "t", 9223372036854775808.0, 9223372036854775808ull},
      {"t largest integer", "t", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
      {"t infinity", "t", std::numeric_limits<double>::infinity(), std::nullopt},
      {"t not a number", "t", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {"t negative zero", "t", -0.0, 0},
      {"t negative", "t", -1.0, std::nullopt},
      {"n 2^32 - 1", "n", 4294967295.0, 4294967295ull},
      {"n 2^32", "n", 4294967296.0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto json = stored();
    json[c.key] = c.value;
    // read_update is called directly because its error names the field; read_document would give
    // just an empty optional.
    auto r = read_update(boost::json::value(json));
    // This stops the test on a mismatch, so further down a record that was read also has an
    // expected number to compare with.
    ASSERT_EQ(r.has_value(), c.read.has_value()) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), std::string("Deserialization error: invalid value for field `") + c.key + "`")
          << c.name;
      continue;
    }
    EXPECT_EQ(std::string_view(c.key) == "t" ? r->second.t : r->second.n, *c.read) << c.name;
  }
}

// Each call takes the earlier result as its previous documents, as a live query would report them,
// and shares one AheadOfClock across the events.
TEST(MultihopDocument, AnEventComparesThePreviousAndCurrentResults) {
  auto a = LocalPeerKey::random();
  auto b = LocalPeerKey::random();
  // The clock is in milliseconds and the lifetime is 60 s. The default time of 1000 would make a
  // record 99 s old and drop it from the list, so the documents here are stamped with now.
  const std::uint64_t now = 100'000;
  AheadOfClock ahead;
  std::vector<StoredDocument> first{doc_of(a, stored(now)), doc_of(b, stored(now))};
  // With no previous documents everything is new, so all categories are reported.
  auto initial = process_documents({}, first, {}, std::chrono::seconds(60), now, ahead);
  EXPECT_EQ(initial.list.size(), 2u);
  EXPECT_EQ(initial.categories, ChangeCategories::all());
  // Only "t" moved: nothing to tell.
  std::vector<StoredDocument> second{doc_of(a, stored(now + 5)), doc_of(b, stored(now))};
  EXPECT_EQ(process_documents(first, second, {}, std::chrono::seconds(60), now + 5, ahead).categories, ChangeCategories{});
  // A renamed peer is rich-peer news.
  auto renamed = stored(now);
  renamed["d"] = "renamed";
  // b keeps its time and a is unchanged from the second result, which leaves the new name as the
  // sole difference.
  std::vector<StoredDocument> third{doc_of(a, stored(now + 5)), doc_of(b, renamed)};
  EXPECT_EQ(process_documents(second, third, {}, std::chrono::seconds(60), now + 5, ahead).categories,
            (ChangeCategories{false, true}));
}

}  // namespace
}  // namespace zelto::presence
