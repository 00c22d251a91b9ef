// What the remote may read and write decides what travels: documents it may not read never
// appear in a file sent to it (the files are decoded by python3-cbor2, not by our reader), and a
// file with a diff its sender may not write is refused whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <boost/json.hpp>

#include "sync_docs/record/trailer.h"
#include "sync_docs/update/update_test_support.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "tlv/envelope.h"

namespace zelto::sync_docs::update::testing {
namespace {

using protocol::ProtocolVersion;

const std::vector<std::string> kCollsPermissions{"cars", "boats"};

struct OutsideRecords {
  std::vector<std::string> texts;
  std::vector<std::string> blobs;  // hex
  int records = 0;
};

// Every record of a finished update file as python3-cbor2 reads it.
OutsideRecords decode_outside(const std::vector<std::uint8_t>& file) {
  OutsideRecords out;
  auto header = tlv::decode_header<tlv::SemanticTag, tlv::TypeTag>(file);
  EXPECT_TRUE(header.has_value());
  if (!header) return out;
  const auto& tags = header->first.type_tags;
  bool framed = std::ranges::find(tags, tlv::TypeTag::Snappy) != tags.end();
  test_support::TempDir dir("zelto-update-records");
  test_support::write_file(dir / "update", file);
  auto script = std::filesystem::path(ZELTO_SYNC_UPDATES_DIR) / "records.py";
  auto lines = test_support::run_checked("/usr/bin/python3 " + test_support::shell_quote(script.string()) + " " +
                                         test_support::shell_quote((dir / "update").string()) + " " +
                                         std::to_string(header->second) + " " +
                                         std::to_string(file.size() - record::hash_trailer_len()) + " " +
                                         (framed ? "1" : "0"));
  std::size_t pos = 0;
  while (pos < lines.size()) {
    auto nl = lines.find('\n', pos);
    if (nl == std::string::npos) nl = lines.size();
    auto line = lines.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    auto v = boost::json::parse(line).as_object();
    for (const auto& t : v.at("texts").as_array()) out.texts.emplace_back(t.as_string());
    for (const auto& b : v.at("blobs").as_array()) out.blobs.emplace_back(b.as_string());
    ++out.records;
  }
  return out;
}

// Whether any byte string holds the id's text (ids travel as TLV-wrapped CBOR strings).
bool holds_id(const OutsideRecords& r, std::string_view id) {
  const std::string hex = test_support::hex(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
  return std::ranges::any_of(r.blobs, [&](const std::string& b) { return b.find(hex) != std::string::npos; }) ||
         std::ranges::any_of(r.texts, [&](const std::string& t) { return t.find(id) != std::string::npos; });
}

TEST(SyncUpdatesPermissions, DocumentsTheRemoteMayNotReadNeverTravel) {
  for (auto version : {ProtocolVersion::V27, ProtocolVersion::V23}) {
    SCOPED_TRACE(static_cast<int>(version));
    TwoSides s;
    // B may read cars only; everything else stays open.
    s.a.identity->set_peer_permission(s.b.id, collections({"cars"}, {"cars", "boats"}));
    Subscriptions sa, sb;
    sb.subscribe("cars");
    sb.subscribe("boats");
    s.a.put("cars", "open-car", R"({"v":1})");
    s.a.put("boats", "secret-boat", R"({"v":2})");
    Session a(s.a, sa, version), b(s.b, sb, version);
    ASSERT_TRUE(a.ok() && b.ok());
    std::vector<OutsideRecords> from_a;
    auto log = converge(a, b, 12, [&](std::string_view from, std::vector<std::uint8_t>& bytes) {
      if (from == "a") from_a.push_back(decode_outside(bytes));
    });
    // A change of the unreadable document later must not leak either.
    s.a.put("boats", "secret-boat", R"({"v":3})");
    s.a.put("cars", "open-car", R"({"v":4})");
    converge(a, b, 12, [&](std::string_view from, std::vector<std::uint8_t>& bytes) {
      if (from == "a") from_a.push_back(decode_outside(bytes));
    });
    ASSERT_FALSE(from_a.empty());
    bool car_seen = false;
    for (const auto& r : from_a) {
      EXPECT_FALSE(holds_id(r, "secret-boat"));
      car_seen = car_seen || holds_id(r, "open-car");
    }
    EXPECT_TRUE(car_seen) << "the readable document travels (the decoding sees ids at all)";
    auto at_b = s.b.dump(kCollsPermissions);
    EXPECT_EQ(at_b["cars"].size(), 1u);
    EXPECT_TRUE(at_b["boats"].empty());
  }
}

TEST(SyncUpdatesPermissions, ADiffTheSenderMayNotWriteIsRefusedWhole) {
  TwoSides s;
  // B lets A write cars only; A sends B both collections.
  s.b.identity->set_peer_permission(s.a.id, collections({"cars", "boats"}, {"cars"}));
  Subscriptions sa, sb;
  sb.subscribe("cars");
  sb.subscribe("boats");
  Session a(s.a, sa, ProtocolVersion::V27), b(s.b, sb, ProtocolVersion::V27);
  ASSERT_TRUE(a.ok() && b.ok());
  auto first = converge(a, b);
  s.a.put("cars", "c", R"({"v":1})");
  s.a.put("boats", "forbidden", R"({"v":2})");
  auto log = converge(a, b);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("a:nack"), std::string::npos) << log.back();
  auto at_b = s.b.dump(kCollsPermissions);
  EXPECT_TRUE(at_b["cars"].empty()) << "nothing of a refused file is kept";
  EXPECT_TRUE(at_b["boats"].empty());
  // The permission was the cause: granted, the same documents arrive.
  s.b.identity->set_peer_permission(s.a.id, everything());
  auto granted = converge(a, b);
  EXPECT_EQ(s.a.dump(kCollsPermissions), s.b.dump(kCollsPermissions)) << (granted.empty() ? "" : granted.back());
  EXPECT_EQ(s.b.dump(kCollsPermissions)["boats"].size(), 1u);
}

}  // namespace
}  // namespace zelto::sync_docs::update::testing
