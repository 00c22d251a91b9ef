// The protocol matrix: two peers' doc-sync sessions at each protocol version a row names (or at
// the version two peers of different newest versions agree on), in the frames of a replication
// channel; documents inserted, updated and deleted on both sides converge every time. The update
// files that went over the wire are then read by python3-cbor2 (check_records.py), which holds
// them to the record keys, payload forms, diff form and query-set form of the record version the
// protocol selects.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "peer/service/session/session_test_support.h"
#include "sync_docs/protocol/chooser.h"
#include "sync_docs/record/trailer.h"
#include "sync_docs/session/session_test_support.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::protocol_matrix_test {
namespace {

using namespace std::chrono_literals;
using sync_docs::machine::testing::ConnectOptions;
using sync_docs::machine::testing::ScopedCounters;
using sync_docs::machine::testing::SessionPair;
using sync_docs::machine::testing::VirtualPump;
using sync_docs::protocol::ProtocolFlag;
using sync_docs::protocol::ProtocolVersion;
using sync_docs::protocol::ProtocolVersionRange;
namespace msg = sync_docs::message;
namespace protocol = sync_docs::protocol;

// The sessions behind the peer layer's unified session, in the frames a replication channel
// carries: up to protocol 17 the messages travel in their version-4 form.
using Pair = SessionPair<peer::service::session::testing::UnifiedStack>;
const std::vector<std::string> kColls{"cars"};

// The range a peer offers: this build's, or that of an older build whose newest version is `newest`.
ProtocolVersionRange offered(std::uint32_t newest) {
  ProtocolVersionRange r = protocol::ProtocolVersionChooser::kSupported;
  r.end = std::min(r.end, *protocol::protocol_version_from_number(newest));
  return r;
}

// Each side's update files as they went over the wire, put together from their chunks.
class Files {
 public:
  void attach(Pair& p) {
    p.carrier->on_step([this](const Pair::Carrier::Step& step) {
      const auto* u = step.message.get_if<msg::UpdatePayload>();
      if (u == nullptr || !step.sent) return;
      auto& file = files_[step.side][u->index().value()];
      file.resize(u->total_size());
      const auto data = u->data().view();
      if (!data.empty()) std::memcpy(file.data() + u->offset(), data.data(), data.size());
    });
  }
  std::size_t count() const { return files_[0].size() + files_[1].size(); }
  std::optional<std::uint64_t> first_index(int side) const {
    if (files_[side].empty()) return std::nullopt;
    return files_[side].begin()->first;
  }

  // What check_records.py says of every file, for the record version: the JSON it printed, or
  // the empty object after a failed check (the failure itself fails the test).
  boost::json::object check(int record_version) const {
    test_support::TempDir dir("zelto-protocol-matrix");
    std::string args;
    for (int side : {0, 1}) {
      for (const auto& [index, bytes] : files_[side]) {
        const auto path = dir / ((side == 0 ? "a_" : "b_") + std::to_string(index));
        test_support::write_file(path, bytes);
        args += " " + test_support::shell_quote(path.string());
      }
    }
    const auto script = std::filesystem::path(ZELTO_PROTOCOL_MATRIX_DIR) / "check_records.py";
    const std::string out = test_support::run_checked("/usr/bin/python3 " + test_support::shell_quote(script.string()) +
                                                      " " + std::to_string(record_version) + " " +
                                                      std::to_string(sync_docs::record::hash_trailer_len()) + args);
    if (out.empty()) return {};
    return boost::json::parse(out).as_object();
  }

 private:
  std::map<std::uint64_t, std::vector<std::uint8_t>> files_[2];
};

std::int64_t letter_count(const boost::json::object& report, const char* letter) {
  const auto* counts = report.if_contains("counts");
  if (counts == nullptr) return 0;
  const auto* n = counts->as_object().if_contains(letter);
  return n == nullptr ? 0 : n->as_int64();
}

TEST(ProtocolMatrix, EveryVersionConvergesAndWritesItsRecordVersion) {
  struct Row {
    std::uint32_t newest_a, newest_b;
  };
  // The same version on both sides, then peers of different newest versions (which bring in
  // record versions 8, 9 and 12).
  const Row rows[] = {{17, 17}, {19, 19}, {20, 20}, {22, 22}, {23, 23}, {24, 24}, {25, 25},
                      {26, 26}, {27, 27}, {27, 13}, {16, 27}, {21, 25}};
  for (const Row& row : rows) {
    const auto agreed = protocol::max_mutually_compatible_version(offered(row.newest_a), offered(row.newest_b));
    ASSERT_TRUE(agreed.has_value());
    ASSERT_EQ(protocol::number(*agreed), std::min(row.newest_a, row.newest_b));
    const ProtocolVersion version = *agreed;
    const int record_version = 8 + static_cast<int>(protocol::doc_sync_record_version(version));
    SCOPED_TRACE(std::to_string(row.newest_a) + " with " + std::to_string(row.newest_b) + ": " +
                 std::string(protocol::to_string(version)));

    VirtualPump pump;
    ScopedCounters counters;
    Pair p(pump);
    p.a.subscribe("cars");
    p.b.subscribe("cars");
    p.a.side.put("cars", "a1", R"({"make":"x"})");
    p.a.side.put("cars", "a2", R"({"make":"w"})");
    p.a.side.count("cars", "a1", "km", 3);
    p.b.side.put("cars", "b1", R"({"make":"y"})");
    p.b.side.put("cars", "b2", R"({"len":7})");
    ConnectOptions o;
    o.version = version;
    o.flags = {{ProtocolFlag::Ds509Fix}, {ProtocolFlag::Ds509Fix}};
    // Far from 0 on both sides: every version begins a stream where its generator says, also where
    // no Reset announces it, and the receiver takes the first chunk's index.
    o.first_index_a = 7'000'000'000;
    o.first_index_b = 90'000;
    ASSERT_TRUE(p.connect(o)) << p.connect_error;
    Files files;
    files.attach(p);
    ASSERT_TRUE(p.settle()) << p.describe_sessions();
    EXPECT_TRUE(p.converged(kColls)) << p.describe_sessions();
    EXPECT_EQ(p.b.side.dump(kColls)["cars"].size(), 4u);

    // Inserts, updates and deletes on both sides while connected.
    p.a.side.put("cars", "a1", R"({"make":"z"})");
    p.a.side.count("cars", "a1", "km", -1);
    p.a.side.remove("cars", "a2");
    p.a.side.put("cars", "a3", R"({"make":"v"})");
    p.b.side.put("cars", "b2", R"({"len":9})");
    p.b.side.remove("cars", "b1");
    p.b.side.put("cars", "b3", R"({"len":1})");
    ASSERT_TRUE(p.settle()) << p.describe_sessions();
    EXPECT_TRUE(p.converged(kColls)) << p.describe_sessions();
    auto seen = p.a.side.dump(kColls)["cars"];
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(p.b.side.dump(kColls), p.a.side.dump(kColls));
    EXPECT_EQ(counters->total("zelto.replication.session_resets"), 0u);
    p.disconnect();

    EXPECT_EQ(files.first_index(0), 7'000'000'000u);
    EXPECT_EQ(files.first_index(1), 90'000u);

    // The files on the wire, by an outside reader.
    ASSERT_GT(files.count(), 0u);
    const auto report = files.check(record_version);
    EXPECT_EQ(report.at("files").as_int64(), static_cast<std::int64_t>(files.count()));
    EXPECT_GT(letter_count(report, "d"), 0);
    // Session syncs end with "z" from 18 on; before, the record version has no such key.
    if (protocol::number(version) >= 18) { EXPECT_GT(letter_count(report, "z"), 0); }
  }
}

}  // namespace
}  // namespace zelto::protocol_matrix_test
