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

// "ZACK", the layout version, then CBOR: the file's hash record (bytes), the file's record count,
// the entries; then the XXH3-128 digest of every byte before it.
constexpr std::uint8_t kMagic[5] = {'Z', 'A', 'C', 'K', 1};
constexpr std::size_t kDigestLen = tlv::packagers::hashes::Xxh3_128::kDigestLen;

std::array<std::uint8_t, kDigestLen> digest_of(std::span<const std::uint8_t> bytes) {
  tlv::packagers::hashes::Xxh3_128 h;
  h.update(bytes);
  return h.finalize_fixed();
}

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

constexpr std::uint8_t kArrayOfOne = 0x81;

}  // namespace

void AckCompanionBuilder::record_written(const record::Record& r) {
  ++num_records;
  if (failed_) return;
  cbor::Writer w(entries_);
  const std::size_t mark = entries_.size();
  if (const auto* diff = r.get_if<record::DiffRecord>()) {
    // The diff's summary is all its Ack merges; the diff itself stays in the file.
    auto summary = diff->doc_diff.get().summary();
    if (!summary) {
      failed_ = true;
      return;
    }
    entries_.push_back(kArrayOfOne);
    const record::Record as_summary = record::SummaryRecord{diff->coll.view(), record::DocIdRef::borrowed(diff->doc_id.bytes()),
                                                            record::Held<crdt::Summary>(std::move(*summary))};
    if (!record::v14::encode_record(as_summary, {}, w)) failed_ = true;
  } else if (acknowledged_alone(r.kind())) {
    if (!record::v14::encode_record(r, {}, w)) failed_ = true;
  }
  if (failed_) entries_.resize(mark);
}

std::optional<std::vector<std::uint8_t>> AckCompanionBuilder::finish(std::span<const std::uint8_t> file_hash_record) && {
  if (failed_) return std::nullopt;
  std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
  out.reserve(out.size() + file_hash_record.size() + 16 + entries_.size() + kDigestLen);
  {
    cbor::Writer w(out);
    w.bytes(file_hash_record);
    w.u64(num_records);
  }
  out.insert(out.end(), entries_.begin(), entries_.end());
  const auto digest = digest_of(out);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

namespace {

// The entry at `at` of `entries` and where the next begins; none when it does not read as one
// the builder writes.
std::optional<std::pair<AckEntry, std::size_t>> entry_at(std::span<const std::uint8_t> entries, std::size_t at) {
  cbor::Reader r(entries.subspan(at));
  auto raw = r.read_raw();
  if (!raw) return std::nullopt;
  AckEntry entry;
  std::span<const std::uint8_t> item = *raw;
  if (!item.empty() && item.front() == kArrayOfOne) {
    entry.diff = true;
    item = item.subspan(1);
  }
  entry.record = record::v14::decode_record(item);
  // Only what the builder keeps reads back: a diff as a summary, nothing without an effect.
  const bool kept = entry.diff ? entry.record.kind() == record::RecordKind::Summary : acknowledged_alone(entry.record.kind());
  if (!kept) return std::nullopt;
  return std::pair{std::move(entry), at + raw->size()};
}

}  // namespace

std::optional<AckEntry> AckCompanion::Cursor::next() {
  if (at_ >= entries_.size()) return std::nullopt;
  auto e = entry_at(entries_, at_);
  // Every entry was read whole before the companion was handed out.
  if (!e) panic("AckCompanion: an entry read before no longer reads");
  at_ = e->second;
  return std::move(e->first);
}

std::expected<AckCompanion, std::string> read_ack_companion(std::vector<std::uint8_t> bytes,
                                                            std::span<const std::uint8_t> file_hash_record) {
  if (bytes.size() < sizeof(kMagic) + kDigestLen) return std::unexpected("too short");
  if (!std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) return std::unexpected("not a companion of this layout");
  const auto body = std::span<const std::uint8_t>(bytes).first(bytes.size() - kDigestLen);
  const auto digest = digest_of(body);
  if (!std::equal(digest.begin(), digest.end(), bytes.end() - kDigestLen)) return std::unexpected("digest mismatch");

  cbor::Reader r(body.subspan(sizeof(kMagic)));
  auto bound = r.read_bytes();
  if (!bound) return std::unexpected("no file hash record");
  if (!std::ranges::equal(*bound, file_hash_record)) return std::unexpected("companion of another file");
  auto count = r.read_u64();
  if (!count) return std::unexpected("no record count");
  AckCompanion out;
  out.num_records_ = *count;
  out.entries_at_ = sizeof(kMagic) + r.position();
  out.entries_len_ = body.size() - out.entries_at_;
  const auto entries = body.subspan(out.entries_at_);
  for (std::size_t at = 0; at < entries.size(); ++out.num_entries_) {
    auto e = entry_at(entries, at);
    if (!e) return std::unexpected("an entry does not read");
    at = e->second;
  }
  if (out.num_entries_ > out.num_records_) return std::unexpected("more entries than records");
  out.bytes_ = std::move(bytes);
  return out;
}

}  // namespace zelto::sync_docs::update
