/*
 * Checks an update file against the digest record at its end while the records before it are being
 * read. HoldBack keeps the trailing bytes away from the consumer, a hashing reader digests what
 * HoldBack lets through, and RecordsRead hands those bytes on. VerifyingUpdateFile and its readers
 * share one State, hence one position in the stream. The order is open, then records for as much
 * as the caller wants, then finish once; until finish succeeds, the bytes handed out are
 * unverified.
 */
#include "sync_docs/record/trailer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "hashio/hashio.h"
#include "logging/panic.h"
#include "tlv/packagers/hashes.h"

namespace zelto::sync_docs::record {

namespace hashes = tlv::packagers::hashes;

// Measures the length by encoding the digest of empty input, once per process. This works because
// a digest has a fixed length whatever was hashed.
std::size_t hash_trailer_len() {
  static const std::size_t len = [] {
    std::vector<std::uint8_t> empty;
    return tlv::encode_to_vec(hashes::Hasher<hashes::Xxh3_128>().hash(empty)).size();
  }();
  return len;
}

std::vector<std::uint8_t> encode_hash_trailer(const tlv::TLV& digest) { return tlv::encode_to_vec(digest); }

namespace {

// The count of type tags is tested before front(), which needs a non-empty list. The same test
// guards the caller's checksum and the file's trailer.
bool is_xxh3_digest(const tlv::TLV& t) {
  return !t.semantic_tag && t.type_tags.size() == 1 && t.type_tags.front() == tlv::TypeTag::XXH3_128 &&
         t.value.size() == hashes::Xxh3_128::kDigestLen;
}

bool same_digest(const tlv::TLV& a, const tlv::TLV& b) {
  auto x = a.value.bytes();
  auto y = b.value.bytes();
  // The sizes are compared first because this form of std::equal reads as many bytes from y as x
  // has.
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
}

// Delivers every byte of the source except the last `keep`, which it holds back: the stream's
// length is not known ahead, so the trailer is only known to be the trailer at the end.
class HoldBack {
 public:
  // The window has room for the held bytes plus a full chunk, so a read always has space even
  // while `keep` bytes wait.
  HoldBack(tlv::io::DynRead src, std::size_t keep)
      : src_(std::move(src)), keep_(keep), win_(keep + kChunk) {}

  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return 0;
    // Each pass either reads bytes, reaches the end or fails; the source is finite.
    while (!eof_ && tail_ - head_ <= keep_) {
      // Moves the waiting bytes to the front to free the space behind them. Without this the
      // window could fill up, and a read into an empty span would return 0 and pass for the end of
      // the source.
      if (head_ > 0) {
        std::memmove(win_.data(), win_.data() + head_, tail_ - head_);
        tail_ -= head_;
        head_ = 0;
      }
      auto n = src_->read(std::span<std::uint8_t>(win_.data() + tail_, win_.size() - tail_));
      if (!n) {
        if (n.error() == std::errc::interrupted) continue;
        return std::unexpected(n.error());
      }
      // The end is remembered, so the source isn't read again after it.
      if (*n == 0) eof_ = true;
      tail_ += *n;
    }
    std::size_t avail = tail_ - head_;
    // The test avoids unsigned wraparound. With keep at 30, 130 waiting bytes allow 100 to go out,
    // while 10 waiting bytes allow none.
    std::size_t give = std::min(buf.size(), avail > keep_ ? avail - keep_ : 0);
    std::memcpy(buf.data(), win_.data() + head_, give);
    head_ += give;
    return give;
  }

  // At the end of the source: the bytes held back (fewer than `keep` for a short file).
  std::span<const std::uint8_t> held() const { return {win_.data() + head_, tail_ - head_}; }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  tlv::io::DynRead src_;
  std::size_t keep_;
  std::vector<std::uint8_t> win_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  bool eof_ = false;
};

}  // namespace

struct VerifyingUpdateFile::State {
  State(tlv::io::DynRead src, std::optional<tlv::TLV> exp)
      : reader(HoldBack(std::move(src), hash_trailer_len())), expected(std::move(exp)) {}
  hashio::HashedReader<hashes::Xxh3_128, HoldBack> reader;
  std::optional<tlv::TLV> expected;
  // Set once finish() has ended the stream, on failure too; from then on readers report the end
  // instead of touching the spent hashing reader.
  bool finished = false;
};

namespace {
class RecordsRead final : public tlv::io::Read {
 public:
  // Shares ownership of the state, so a reader stays usable even if the VerifyingUpdateFile is
  // destroyed first.
  explicit RecordsRead(std::shared_ptr<VerifyingUpdateFile::State> s) : s_(std::move(s)) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) override {
    if (s_->finished) return 0;
    return s_->reader.read(buf);
  }

 private:
  std::shared_ptr<VerifyingUpdateFile::State> s_;
};
}  // namespace

VerifyingUpdateFile::~VerifyingUpdateFile() = default;

std::expected<VerifyingUpdateFile, TrailerError> VerifyingUpdateFile::open(tlv::io::DynRead source,
                                                                           std::optional<tlv::TLV> expected) {
  // A checksum of the wrong type is refused before any byte is read. Without a checksum, only the
  // file's own trailer is compared.
  if (expected && !is_xxh3_digest(*expected))
    return std::unexpected(TrailerError(TrailerError::Kind::BadChecksum,
                                        "failed to construct verifier for update file: the stored checksum is no "
                                        "XXH3-128 digest"));
  return VerifyingUpdateFile(std::make_shared<State>(std::move(source), std::move(expected)));
}

tlv::io::DynRead VerifyingUpdateFile::records() {
  if (!state_) zelto::panic("records of a verifying update file that was moved from");
  // Readers from several calls share one position: bytes taken by one don't appear in another.
  return std::make_unique<RecordsRead>(state_);
}

std::expected<void, TrailerError> VerifyingUpdateFile::finish() {
  if (!state_ || state_->finished) zelto::panic("a verifying update file was finished twice");
  State& s = *state_;
  std::array<std::uint8_t, 8192> scratch{};
  // Bounded by the file's length: every pass consumes bytes or ends.
  for (;;) {
    // Drains what the caller left unread, since the digest must cover every byte before the
    // trailer. The buffer isn't empty, so 0 can only mean the end.
    auto n = s.reader.read(scratch);
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      s.finished = true;
      return std::unexpected(TrailerError(TrailerError::Kind::Read, "failed to read update file: " + n.error().message()));
    }
    if (*n == 0) break;
  }
  s.finished = true;
  // The source has ended, so what HoldBack still holds is the file's last bytes, or the whole file
  // if it is shorter than a trailer.
  auto [digest, rest] = std::move(s.reader).finalize();
  auto held = rest.held();
  if (held.size() < hash_trailer_len())
    return std::unexpected(
        TrailerError(TrailerError::Kind::MissingTrailer, "update file is too short to end with its hash record"));
  auto trailer = tlv::decode_strict(held);
  // Encoding the decoded trailer again must give the held length, so the record has to fill the
  // held bytes exactly.
  if (!trailer || !is_xxh3_digest(*trailer) || tlv::encode_to_vec(*trailer).size() != held.size())
    return std::unexpected(
        TrailerError(TrailerError::Kind::BadTrailer, "update file does not end with an XXH3-128 hash record"));
  // Compared before the trailer, so a file that matches neither digest is reported as
  // ChecksumMismatch.
  if (s.expected && !same_digest(digest, *s.expected))
    return std::unexpected(
        TrailerError(TrailerError::Kind::ChecksumMismatch, "sent update doesn't match original checksum"));
  if (!same_digest(digest, *trailer))
    return std::unexpected(
        TrailerError(TrailerError::Kind::Mismatch, "update file doesn't match its hash record"));
  return {};
}

// Verifies without parsing records: nothing is read beforehand, so finish() hashes the whole file
// by itself.
std::expected<void, TrailerError> verify_update_file(tlv::io::DynRead source, std::optional<tlv::TLV> expected) {
  auto file = VerifyingUpdateFile::open(std::move(source), std::move(expected));
  if (!file) return std::unexpected(std::move(file.error()));
  return file->finish();
}

}  // namespace zelto::sync_docs::record
