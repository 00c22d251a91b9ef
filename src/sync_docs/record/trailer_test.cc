#include "sync_docs/record/trailer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync_docs/record/record_test_util.h"
#include "sync_docs/record/trailer_test_support.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::sync_docs::record {
namespace {

using test_util::Bytes;
using test_support::hex;

// Gives one byte per read, with an interruption before each.
class TrickleRead final : public tlv::io::Read {
 public:
  explicit TrickleRead(Bytes b) : b_(std::move(b)) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) override {
    if ((interrupt_ = !interrupt_)) return std::unexpected(std::make_error_code(std::errc::interrupted));
    if (pos_ == b_.size() || buf.empty()) return 0;
    buf[0] = b_[pos_++];
    return 1;
  }

 private:
  Bytes b_;
  std::size_t pos_ = 0;
  bool interrupt_ = false;
};

struct Written {
  Bytes file;
  tlv::TLV checksum;
  std::uint64_t records_len = 0;
};

Written write_finished(int n_records, bool compress) {
  std::vector<Record> records;
  for (int i = 0; i < n_records; ++i)
    records.push_back(SenderEpochRecord{static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull});
  auto done = test_util::finished_update_file(std::move(records), ProtocolVersion::V27, compress);
  EXPECT_EQ(done.flushes, 2);  // the records, then the trailer
  return Written{std::move(done.file), std::move(done.checksum), done.records_len};
}

std::vector<std::uint64_t> epochs_of(tlv::io::DynRead src) {
  std::vector<std::uint64_t> out;
  auto reader = RecordReader::open(std::move(src), DocSyncRecordVersion::V14);
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().message());
  if (!reader) return out;
  Record read = NoOpRecord{};
  for (int guard = 0; guard < 1'000'000; ++guard) {
    auto rec = reader->next(read);
    if (!rec) break;
    EXPECT_TRUE(rec->has_value()) << (*rec ? "" : rec->error().message());
    if (!*rec) break;
    if (auto* e = read.get_if<SenderEpochRecord>()) out.push_back(e->epoch);
  }
  return out;
}

// The trailer is the file's own digest envelope, and that digest is what the outside XXH3-128
// tool computes over the records followed by their length.
TEST(RecordTrailer, AppendedDigestMatchesXxhsum) {
  Written w = write_finished(300, true);
  ASSERT_EQ(w.file.size(), w.records_len + hash_trailer_len());
  Bytes trailer(w.file.end() - static_cast<std::ptrdiff_t>(hash_trailer_len()), w.file.end());
  EXPECT_EQ(trailer, encode_hash_trailer(w.checksum));

  Bytes hashed(w.file.begin(), w.file.begin() + static_cast<std::ptrdiff_t>(w.records_len));
  for (int i = 0; i < 8; ++i) hashed.push_back(static_cast<std::uint8_t>(w.records_len >> (8 * i)));
  test_support::TempDir dir;
  test_support::write_file(dir / "f", hashed);
  std::string out = test_support::run_checked("xxhsum -H2 " + test_support::shell_quote((dir / "f").string()));
  auto d = w.checksum.value.bytes();
  EXPECT_EQ(hex(Bytes(d.rbegin(), d.rend())), out.substr(0, 32)) << out;  // stored least significant byte first
  auto decoded = tlv::decode_strict(trailer);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->semantic_tag.has_value());
  ASSERT_EQ(decoded->type_tags.size(), 1u);
  EXPECT_EQ(decoded->type_tags.front(), tlv::TypeTag::XXH3_128);
  EXPECT_EQ(hex(Bytes(decoded->value.bytes().begin(), decoded->value.bytes().end())), hex(Bytes(d.begin(), d.end())));
}

// The records come back whole and the trailer never reaches the record reader, whether the source
// gives its bytes in large reads or one at a time, and across the hold-back window's refills.
TEST(RecordTrailer, RecordsReadBackWithoutTheTrailer) {
  for (bool compress : {false, true}) {
    for (int n : {1, 20000}) {
      SCOPED_TRACE(testing::Message() << "compress=" << compress << " n=" << n);
      Written w = write_finished(n, compress);
      std::vector<std::uint64_t> want;
      for (int i = 0; i < n; ++i) want.push_back(static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull);

      auto plain = VerifyingUpdateFile::open(std::make_unique<tlv::io::VecRead>(w.file), w.checksum);
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(epochs_of(plain->records()), want);
      EXPECT_TRUE(plain->finish().has_value());

      if (n > 1000) continue;  // one byte a read: keep it small
      auto trickle = VerifyingUpdateFile::open(std::make_unique<TrickleRead>(w.file), std::nullopt);
      ASSERT_TRUE(trickle.has_value());
      EXPECT_EQ(epochs_of(trickle->records()), want);
      EXPECT_TRUE(trickle->finish().has_value());
    }
  }
}

// A reader that stops early still gets the whole file checked: finish reads what is left.
TEST(RecordTrailer, FinishChecksWhatTheRecordsLeft) {
  Written w = write_finished(500, false);
  auto file = VerifyingUpdateFile::open(std::make_unique<tlv::io::VecRead>(w.file), std::nullopt);
  ASSERT_TRUE(file.has_value());
  auto reader = RecordReader::open(file->records(), DocSyncRecordVersion::V14);
  ASSERT_TRUE(reader.has_value());
  Record rec = NoOpRecord{};
  ASSERT_TRUE(reader->next(rec).has_value());
  EXPECT_TRUE(file->finish().has_value());

  Bytes bad = w.file;
  bad[w.records_len - 1] ^= 0x01;  // the last record byte, never reached by the early stop
  auto early = VerifyingUpdateFile::open(std::make_unique<tlv::io::VecRead>(bad), std::nullopt);
  ASSERT_TRUE(early.has_value());
  auto r2 = RecordReader::open(early->records(), DocSyncRecordVersion::V14);
  ASSERT_TRUE(r2.has_value());
  ASSERT_TRUE(r2->next(rec).has_value());
  auto res = early->finish();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind(), TrailerError::Kind::Mismatch);
}

TEST(RecordTrailer, DamagedFilesAreRefused) {
  using K = TrailerError::Kind;
  Written w = write_finished(200, true);
  const std::size_t L = hash_trailer_len();
  tlv::TLV other = write_finished(201, true).checksum;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    bool with_checksum;
    std::optional<K> kind;  // none: whatever the stray bytes decode as, the file is refused
  };
  std::vector<Case> cases = {
      {"first byte", [](Bytes& b) { b[0] ^= 0x80; }, false, K::Mismatch},
      {"middle byte", [](Bytes& b) { b[b.size() / 2] ^= 0x01; }, false, K::Mismatch},
      {"last record byte", [&](Bytes& b) { b[w.records_len - 1] ^= 0x01; }, false, K::Mismatch},
      {"digest byte of the trailer", [](Bytes& b) { b.back() ^= 0x01; }, false, K::Mismatch},
      {"type tag of the trailer", [&](Bytes& b) { b[w.records_len] ^= 0x02; }, false, K::BadTrailer},
      {"one byte cut", [](Bytes& b) { b.pop_back(); }, false, std::nullopt},
      {"one byte added", [](Bytes& b) { b.push_back(0); }, false, std::nullopt},
      {"trailer missing", [&](Bytes& b) { b.resize(w.records_len); }, false, std::nullopt},
      {"shorter than a trailer", [&](Bytes& b) { b.resize(L - 1); }, false, K::MissingTrailer},
      {"empty", [](Bytes& b) { b.clear(); }, false, K::MissingTrailer},
      {"middle byte, stored checksum", [](Bytes& b) { b[b.size() / 2] ^= 0x01; }, true, K::ChecksumMismatch},
      {"trailer only, stored checksum", [](Bytes& b) { b.back() ^= 0x01; }, true, K::Mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = w.file;
    c.damage(b);
    auto res = verify_update_file(std::make_unique<tlv::io::VecRead>(b),
                                  c.with_checksum ? std::optional<tlv::TLV>(w.checksum) : std::nullopt);
    ASSERT_FALSE(res.has_value());
    if (c.kind) { EXPECT_EQ(res.error().kind(), *c.kind) << res.error().message(); }
    EXPECT_TRUE(res.error().is_corrupt());
  }

  // A stored checksum of another file: the sender acknowledges a file it did not make.
  auto res = verify_update_file(std::make_unique<tlv::io::VecRead>(w.file), other);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind(), K::ChecksumMismatch);
  EXPECT_EQ(res.error().message(), "sent update doesn't match original checksum");

  // A stored checksum that is no XXH3-128 digest cannot build a verifier.
  tlv::TLV blake = tlv::packagers::hashes::Hasher<tlv::packagers::hashes::Blake3>().hash(Bytes{1, 2, 3});
  auto bad = VerifyingUpdateFile::open(std::make_unique<tlv::io::VecRead>(w.file), blake);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), K::BadChecksum);
  EXPECT_FALSE(bad.error().is_corrupt());
}

// A failing source is a read error, not a damaged file.
TEST(RecordTrailer, ReadFailureIsReported) {
  class Failing final : public tlv::io::Read {
   public:
    std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t>) override {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
  };
  auto res = verify_update_file(std::make_unique<Failing>(), std::nullopt);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind(), TrailerError::Kind::Read);
  EXPECT_FALSE(res.error().is_corrupt());
}

}  // namespace
}  // namespace zelto::sync_docs::record
