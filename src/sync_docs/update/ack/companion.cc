/*
 * Turns the records of an update file, as they are written, into a framed stream, and later checks
 * that stream and reads its entries back. While building, record_written() gathers entries in
 * pending_, pass_on() hashes and sinks them in order, and finishing adds the end marker, trailer
 * and digest. A failure on the way sticks in failed_, so that finishing reports it. On the reading
 * side check_ack_companion() walks the whole stream through CompanionStream and Cursor::next()
 * walks the entries again, both decoding with entry_of(). The check has to come first, since the
 * cursor compares no digest and stops before the trailer.
 */
#include "sync_docs/update/ack/companion.h"

#include <algorithm>
#include <array>

#include "cbor/reader.h"
#include "logging/panic.h"
#include "cbor/writer.h"
#include "sync_docs/record/v14.h"
#include "tlv/packagers/hashes.h"

namespace zelto::sync_docs::update {

namespace {

// "ZACK" and the layout version; the entries, each framed by its length (4 bytes, little-endian,
// never 0); a length of 0; then CBOR: the file's hash record (bytes) and the file's record count;
// then the XXH3-128 digest of every byte before it. The entries come first so that the builder
// passes them on before it knows the file's hash record.
constexpr std::uint8_t kMagic[5] = {'Z', 'A', 'C', 'K', 2};
constexpr std::size_t kDigestLen = tlv::packagers::hashes::Xxh3_128::kDigestLen;
constexpr std::size_t kFrameLen = 4;
// The builder refuses an entry longer than this (the Ack then reads the file); on reading, a longer
// frame is damage, not an entry.
constexpr std::size_t kMaxEntry = 16 * 1024 * 1024;
// The file's hash record and the count, with room to spare.
constexpr std::size_t kMaxTrailer = 4096;
constexpr std::size_t kReadChunk = 64 * 1024;

// Lowest byte first whatever the host's byte order: a length of 300 (0x12C) is stored as 2C 01 00
// 00.
void put_frame(std::uint8_t* at, std::uint32_t len) {
  for (std::size_t i = 0; i < kFrameLen; ++i) at[i] = static_cast<std::uint8_t>(len >> (8 * i));
}

// The inverse of put_frame(); `at` must hold at least kFrameLen bytes.
std::uint32_t frame_of(std::span<const std::uint8_t> at) {
  std::uint32_t len = 0;
  for (std::size_t i = 0; i < kFrameLen; ++i) len |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return len;
}

// The builder picks records by this list and kept() tests entries read back against it, so a
// change here alters both what is written and what is accepted. Diffs are absent because both
// sides handle them apart.
bool acknowledged_alone(record::RecordKind kind) {
  switch (kind) {
    case record::RecordKind::SenderEpoch:
    case record::RecordKind::DiscardDocMetadata:
    case record::RecordKind::Summary:
    case record::RecordKind::Subscriptions:
    case record::RecordKind::AddSubscriptionId:
    case record::RecordKind::RemoveSubscriptionId:
    case record::RecordKind::SummaryRequestsExpected:
    case record::RecordKind::SummaryRequestsEnclosed:
    case record::RecordKind::EndSessionSync: return true;
    default: return false;
  }
}

// CBOR's head for an array of one item. Put before a summary, it tells a diff's entry from that of
// a plain Summary record, so a record item must not itself begin with this byte.
constexpr std::uint8_t kArrayOfOne = 0x81;

}  // namespace

AckCompanionBuilder::AckCompanionBuilder(record::UpdateSink& sink) : sink_(&sink) {
  pending_.insert(pending_.end(), std::begin(kMagic), std::end(kMagic));
}

// sink_ points into this object's own memory_, which is declared before it and so already exists
// when its address is taken. The deleted copies keep that pointer from ending up in another
// builder.
AckCompanionBuilder::AckCompanionBuilder() : memory_(std::in_place), sink_(&*memory_) {
  pending_.insert(pending_.end(), std::begin(kMagic), std::end(kMagic));
}

// Hashes exactly what goes to the sink, in the same order, so that the digest matches the stream.
// A failed write shows only in failed_, which callers have to look at afterwards; clearing keeps
// the buffer's capacity for the next entries.
void AckCompanionBuilder::pass_on() {
  if (failed_ || pending_.empty()) return;
  digest_.update(pending_);
  if (!sink_->write_all(pending_)) failed_ = true;
  pending_.clear();
}

void AckCompanionBuilder::record_written(const record::Record& r) {
  // Counted before any return, since the trailer's count covers records that get no entry too.
  ++num_records;
  if (failed_) return;
  const bool diff = r.get_if<record::DiffRecord>() != nullptr;
  if (!diff && !acknowledged_alone(r.kind())) return;
  // The entry's length is not known until it is encoded, so its frame is reserved here and filled
  // in below. An offset is kept, not a pointer, because the buffer may reallocate as it grows.
  const std::size_t mark = pending_.size();
  pending_.resize(mark + kFrameLen);
  cbor::Writer w(pending_);
  if (const auto* d = r.get_if<record::DiffRecord>()) {
    // The diff's summary is all its Ack merges; the diff itself stays in the file.
    auto summary = d->doc_diff.get().summary_ref();
    if (!summary) {
      failed_ = true;
    } else {
      pending_.push_back(kArrayOfOne);
      // Borrows the collection, id and summary from the diff, so it must not outlive this block.
      const record::Record as_summary = record::SummaryRecord{d->coll.view(), record::DocIdRef::borrowed(d->doc_id.bytes()),
                                                              record::Held<crdt::Summary>::borrowed(**summary)};
      if (!record::v14::encode_record(as_summary, {}, w)) failed_ = true;
    }
  } else if (!record::v14::encode_record(r, {}, w)) {
    failed_ = true;
  }
  const std::size_t len = pending_.size() - mark - kFrameLen;
  if (len > kMaxEntry) failed_ = true;
  // Once failed, the companion can't be completed, so the gathered bytes are dropped and their
  // memory released for the rest of the file.
  if (failed_) {
    pending_.clear();
    pending_.shrink_to_fit();
    return;
  }
  put_frame(pending_.data() + mark, static_cast<std::uint32_t>(len));
  // Tested after a whole entry, so entries are not split between writes: 65,500 bytes held plus an
  // entry of 96 with its frame makes 65,596, past the 65,536 limit, and all of it goes out at
  // once.
  if (pending_.size() >= kSinkChunk) pass_on();
}

bool AckCompanionBuilder::finish_into_sink(std::span<const std::uint8_t> file_hash_record) && {
  if (failed_) return false;
  // Four zero bytes read back as a frame of length 0, which ends the entries.
  pending_.resize(pending_.size() + kFrameLen, 0);
  {
    cbor::Writer w(pending_);
    w.bytes(file_hash_record);
    w.u64(num_records);
  }
  // The trailer must go through here before the digest is finalized, as the digest covers it; the
  // digest itself then goes straight to the sink, unhashed.
  pass_on();
  if (failed_) return false;
  const auto digest = digest_.finalize_fixed();
  return sink_->write_all(digest) && sink_->flush();
}

std::optional<std::vector<std::uint8_t>> AckCompanionBuilder::finish(std::span<const std::uint8_t> file_hash_record) && {
  if (!memory_) panic("AckCompanionBuilder::finish: the companion went to a sink");
  // The move is just a cast to call the rvalue overload; memory_ stays in place and its bytes are
  // taken on the next line.
  if (!std::move(*this).finish_into_sink(file_hash_record)) return std::nullopt;
  return std::move(memory_->bytes_);
}

namespace {

// Only what the builder keeps reads back: a diff as a summary, nothing without an effect.
bool kept(const AckEntry& entry) {
  // A marked entry must hold a Summary; an unmarked one may be any listed kind, Summary included.
  // A full diff record is refused either way.
  return entry.diff ? entry.record.kind() == record::RecordKind::Summary : acknowledged_alone(entry.record.kind());
}

// The entry that fills `body`, a frame's bytes; none when it does not read as one the builder
// writes. The entry's record borrows its keys from `body`.
std::optional<AckEntry> entry_of(std::span<const std::uint8_t> body) {
  AckEntry entry;
  // The record read in one pass, as the file's own reader reads it, when that reading meets no
  // fault and ends at the frame's end...
  {
    std::span<const std::uint8_t> item = body;
    if (!item.empty() && item.front() == kArrayOfOne) {
      entry.diff = true;
      item = item.subspan(1);
    }
    cbor::Reader r(item);
    if (auto head = r.next(); head && head->type != cbor::Type::End) {
      bool clean = true;
      record::v14::decode_record_into(r, *head, entry.record, &clean, record::v14::Keys::Borrowed);
      // Both tests are needed: the item must be closed and must use up the frame, so bytes left
      // after a complete record do not pass here.
      if (clean && r.at_top_level() && r.position() == item.size()) {
        if (!kept(entry)) return std::nullopt;
        return entry;
      }
    }
  }
  // ... and otherwise checked whole first, which settles what a fault means.
  entry = AckEntry{};
  cbor::Reader r(body);
  auto raw = r.read_raw();
  // The marker is read as part of the item here, so the array must fill the frame: 0x81 followed
  // by two items ends after the first, comes out shorter than `body` and is refused.
  if (!raw || raw->size() != body.size()) return std::nullopt;
  std::span<const std::uint8_t> item = *raw;
  if (!item.empty() && item.front() == kArrayOfOne) {
    entry.diff = true;
    item = item.subspan(1);
  }
  entry.record = record::v14::decode_record(item);
  if (!kept(entry)) return std::nullopt;
  return entry;
}

}  // namespace

namespace detail {

// Drops the bytes already taken, then appends one read of up to kReadChunk. True means bytes were
// added, false the end of the companion. A short read is not the end; a read of 0 is, and ended_
// then keeps the source from being asked again.
std::expected<bool, std::string> CompanionStream::fill() {
  if (ended_) return false;
  if (at_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
  }
  const std::size_t had = buf_.size();
  buf_.resize(had + kReadChunk);
  auto n = read_(std::span<std::uint8_t>(buf_).subspan(had));
  if (!n) {
    // Removes the room made for the read, so that unread zero bytes are not later taken as
    // content.
    buf_.resize(had);
    return std::unexpected("cannot be read: " + n.error());
  }
  buf_.resize(had + *n);
  if (raw_) raw_->update(std::span<const std::uint8_t>(buf_).subspan(had));
  if (*n == 0) ended_ = true;
  return *n > 0;
}

// Gathers across chunk borders: for 100 bytes with 30 left in the buffer, it copies 30, refills
// and copies 70. When the companion ends first, the bytes found are already consumed and hashed.
std::expected<bool, std::string> CompanionStream::take(std::size_t n, std::vector<std::uint8_t>& out,
                                                       tlv::packagers::hashes::Xxh3_128* digest) {
  out.clear();
  while (out.size() < n) {
    if (at_ == buf_.size()) {
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return false;
    }
    const std::size_t k = std::min(n - out.size(), buf_.size() - at_);
    const auto piece = std::span<const std::uint8_t>(buf_).subspan(at_, k);
    if (digest) digest->update(piece);
    out.insert(out.end(), piece.begin(), piece.end());
    at_ += k;
  }
  return true;
}

// Success means the source has reported its end, so `raw_` has by then seen the whole companion.
// The size is tested before each further read, which bounds the excess to about one chunk.
std::expected<void, std::string> CompanionStream::rest(std::vector<std::uint8_t>& out, std::size_t max) {
  out.clear();
  for (;;) {
    out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(at_), buf_.end());
    at_ = buf_.size();
    if (out.size() > max) return std::unexpected("longer than a companion's end");
    auto more = fill();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

}  // namespace detail

std::expected<std::optional<AckEntry>, std::string> AckCompanion::Cursor::next() {
  if (ended_) return std::optional<AckEntry>();
  std::vector<std::uint8_t>& frame = frame_;
  if (!begun_) {
    auto magic = in_.take(sizeof(kMagic), frame, nullptr);
    if (!magic) return std::unexpected(std::move(magic.error()));
    // The length test comes first, as a short `frame` would be read past its end by the
    // comparison.
    if (!*magic || !std::equal(std::begin(kMagic), std::end(kMagic), frame.begin())) {
      return std::unexpected("no longer a companion of this layout");
    }
    begun_ = true;
  }
  auto framed = in_.take(kFrameLen, frame, nullptr);
  if (!framed) return std::unexpected(std::move(framed.error()));
  if (!*framed) return std::unexpected("cut short since it was checked");
  const std::uint32_t len = frame_of(frame);
  if (len == 0) {
    ended_ = true;
    return std::optional<AckEntry>();
  }
  // Tested before the body is taken, so that a damaged length can't make the cursor gather up to 4
  // GiB.
  if (len > kMaxEntry) return std::unexpected("an entry no longer reads");
  // Goes into entry_ and not `frame`, because the returned record may borrow from these bytes; the
  // next call overwrites them.
  auto body = in_.take(len, entry_, nullptr);
  if (!body) return std::unexpected(std::move(body.error()));
  auto e = *body ? entry_of(entry_) : std::nullopt;
  if (!e) return std::unexpected("an entry no longer reads");
  return std::optional<AckEntry>(std::move(*e));
}

// The cursor reads from bytes_ in place, so this companion must outlive it. One made by
// check_ack_companion() holds no bytes, and its cursor's first next() gives an error.
AckCompanion::Cursor AckCompanion::entries() const { return Cursor(companion_read_of(bytes_)); }

CompanionRead companion_read_of(std::span<const std::uint8_t> bytes) {
  // The position lives in the closure, so each call goes on where the last one stopped, and at the
  // end n is 0, which the stream takes as the end.
  return [bytes, at = std::size_t{0}](std::span<std::uint8_t> into) mutable -> std::expected<std::size_t, std::string> {
    const std::size_t n = std::min(into.size(), bytes.size() - at);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
    at += n;
    return n;
  };
}

std::expected<AckCompanion, std::string> check_ack_companion(CompanionRead read,
                                                             std::span<const std::uint8_t> file_hash_record) {
  // Two digests run side by side: `raw` covers all bytes read, the closing digest included, for
  // later comparison by same_companion_bytes(); `digest` stops before the closing digest, to be
  // compared with it.
  tlv::packagers::hashes::Xxh3_128 raw;
  std::uint64_t size = 0;
  auto counted = [read = std::move(read), &size](std::span<std::uint8_t> into) mutable {
    auto n = read(into);
    if (n) size += *n;
    return n;
  };
  detail::CompanionStream in(std::move(counted), &raw);
  tlv::packagers::hashes::Xxh3_128 digest;
  std::vector<std::uint8_t> bytes;
  auto magic = in.take(sizeof(kMagic), bytes, &digest);
  if (!magic) return std::unexpected(std::move(magic.error()));
  if (!*magic) return std::unexpected("too short");
  if (!std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) return std::unexpected("not a companion of this layout");
  AckCompanion out;
  for (;;) {
    auto framed = in.take(kFrameLen, bytes, &digest);
    if (!framed) return std::unexpected(std::move(framed.error()));
    if (!*framed) return std::unexpected("too short");
    const std::uint32_t len = frame_of(bytes);
    if (len == 0) break;
    if (len > kMaxEntry) return std::unexpected("an entry does not read");
    auto body = in.take(len, bytes, &digest);
    if (!body) return std::unexpected(std::move(body.error()));
    if (!*body) return std::unexpected("too short");
    // Decoded just to learn whether it reads; the entry is dropped, and `bytes` is reused for the
    // next frame.
    if (!entry_of(bytes)) return std::unexpected("an entry does not read");
    ++out.num_entries_;
  }
  // The trailer has no length of its own, so all that is left is read and the last kDigestLen
  // bytes are split off as the digest.
  if (auto r = in.rest(bytes, kMaxTrailer + kDigestLen); !r) return std::unexpected(std::move(r.error()));
  if (bytes.size() < kDigestLen) return std::unexpected("too short");
  const auto trailer = std::span<const std::uint8_t>(bytes).first(bytes.size() - kDigestLen);
  digest.update(trailer);
  const auto want = digest.finalize_fixed();
  if (!std::equal(want.begin(), want.end(), bytes.end() - kDigestLen)) return std::unexpected("digest mismatch");

  cbor::Reader r(trailer);
  auto bound = r.read_bytes();
  if (!bound) return std::unexpected("no file hash record");
  if (!std::ranges::equal(*bound, file_hash_record)) return std::unexpected("companion of another file");
  auto count = r.read_u64();
  if (!count) return std::unexpected("no record count");
  if (r.position() != trailer.size()) return std::unexpected("more after the record count");
  out.num_records_ = *count;
  // A record yields at most one entry, so 5 entries of 5 records pass and 6 of 5 do not.
  if (out.num_entries_ > out.num_records_) return std::unexpected("more entries than records");
  out.checked_.size = size;
  out.checked_.digest = raw.finalize_fixed();
  return out;
}

// A longer stream is refused as soon as it passes the checked size, a shorter one by the size in
// the final comparison, and one of equal size by its digest.
std::expected<bool, std::string> same_companion_bytes(CompanionRead read, const AckCompanion::Checked& checked) {
  tlv::packagers::hashes::Xxh3_128 raw;
  std::vector<std::uint8_t> buf(kReadChunk);
  std::uint64_t size = 0;
  for (;;) {
    auto n = read(buf);
    if (!n) return std::unexpected("cannot be read: " + n.error());
    if (*n == 0) break;
    size += *n;
    // Longer than what was checked: changed, whatever follows.
    if (size > checked.size) return false;
    raw.update(std::span<const std::uint8_t>(buf).first(*n));
  }
  return AckCompanion::Checked{size, raw.finalize_fixed()} == checked;
}

std::expected<AckCompanion, std::string> read_ack_companion(std::vector<std::uint8_t> bytes,
                                                            std::span<const std::uint8_t> file_hash_record) {
  auto out = check_ack_companion(companion_read_of(bytes), file_hash_record);
  // Moved only now, because the check reads through a span over `bytes`; on a refusal they are let
  // go with the parameter.
  if (out) out->bytes_ = std::move(bytes);
  return out;
}

}  // namespace zelto::sync_docs::update
