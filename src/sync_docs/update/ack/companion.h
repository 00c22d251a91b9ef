#pragma once
// The acknowledgement's companion of a sent update file: what the Ack of the file needs, kept
// beside it so that the Ack does not read the file (and decode every diff) again.
//
// The records of the file that change anything when acknowledged are kept in file order: each
// record but a diff as its record item, each diff as its collection, id and summary. The
// companion is local only: it never travels, it lives and goes with its file, and it is bound to
// the file by the file's hash record, so that a companion left by another file of the same name
// is never taken for this one's. Its own XXH3-128 digest closes it; a companion that is missing,
// damaged or of another file is refused, and the Ack then reads the file as it always could.
//
// A companion grows with its file (a bulk of a million documents makes one of about 70 MB), so
// neither side holds it whole: the builder passes its entries on to a sink as they are made, and
// the Ack reads it twice as a stream, once to check it whole and once to apply it, holding one
// entry at a time.
//
//   AckCompanionBuilder companion(sink);                 // sink: where the companion is written
//   writer.observe_written(&companion);                  // before the first record
//   ... write the records, finish the file, get its hash record ...
//   bool whole = std::move(companion).finish_into_sink(hash_record); // false: the Ack reads the file
//
//   auto checked = check_ack_companion(read, hash_record); // on the Ack, over the companion's bytes
//   auto entries = AckCompanion::entries(read_again);       // then over them again from the start
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sync_docs/record/record.h"
#include "sync_docs/record/sink.h"
#include "sync_docs/record/writer.h"
#include "tlv/packagers/hashes.h"

namespace zelto::sync_docs::update {

class AckCompanionBuilder final : public record::WrittenRecordObserver {
 public:
  // Bytes gathered before they are passed on to the sink.
  static constexpr std::size_t kSinkChunk = 64 * 1024;

  // Writes the companion into `sink`, which stays the caller's and must outlive the builder.
  explicit AckCompanionBuilder(record::UpdateSink& sink);
  // Keeps the companion in memory, for finish().
  AckCompanionBuilder();
  AckCompanionBuilder(const AckCompanionBuilder&) = delete;
  AckCompanionBuilder& operator=(const AckCompanionBuilder&) = delete;

  void record_written(const record::Record& record) override;
  // Closes the companion of the file closed by `file_hash_record` in the sink: false when it is
  // not whole (a record could not be described, e.g. a diff whose summary does not read, or the
  // sink failed), which leaves the Ack to the file.
  bool finish_into_sink(std::span<const std::uint8_t> file_hash_record) &&;
  // The companion's bytes, for a builder without a sink; none as above.
  std::optional<std::vector<std::uint8_t>> finish(std::span<const std::uint8_t> file_hash_record) &&;

  // Bytes the builder holds now, at most about kSinkChunk and one entry with a sink.
  std::size_t held_bytes() const noexcept { return pending_.capacity(); }

 private:
  class Memory final : public record::UpdateSink {
   public:
    std::expected<void, blob_storage::IoError> write_all(std::span<const std::uint8_t> bytes) override {
      bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
      return {};
    }
    std::expected<void, blob_storage::IoError> flush() override { return {}; }
    std::vector<std::uint8_t> bytes_;
  };

  void pass_on();

  std::optional<Memory> memory_;
  record::UpdateSink* sink_;
  std::vector<std::uint8_t> pending_;
  tlv::packagers::hashes::Xxh3_128 digest_;
  std::uint64_t num_records = 0;
  bool failed_ = false;
};

// One acknowledged record as the companion keeps it. A diff is its SummaryRecord (collection, id,
// the diff's summary) with `diff` set. The record may borrow from the cursor that read it, until
// the cursor's next read.
struct AckEntry {
  record::Record record = record::NoOpRecord{};
  bool diff = false;
};

// Reads the next bytes of a companion into the buffer: how many (0 at its end), or why not.
using CompanionRead = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t>)>;

namespace detail {
// A companion read in chunks, each byte taken once and, when a digest is given, hashed.
class CompanionStream {
 public:
  // `raw`, when given, takes every byte read, in order.
  explicit CompanionStream(CompanionRead read, tlv::packagers::hashes::Xxh3_128* raw = nullptr)
      : read_(std::move(read)), raw_(raw) {}
  // The next `n` bytes into `out`: false when the companion ends first.
  std::expected<bool, std::string> take(std::size_t n, std::vector<std::uint8_t>& out,
                                        tlv::packagers::hashes::Xxh3_128* digest);
  // Every byte left, refused past `max`.
  std::expected<void, std::string> rest(std::vector<std::uint8_t>& out, std::size_t max);

 private:
  std::expected<bool, std::string> fill();
  CompanionRead read_;
  tlv::packagers::hashes::Xxh3_128* raw_;
  std::vector<std::uint8_t> buf_;
  std::size_t at_ = 0;
  bool ended_ = false;
};
}  // namespace detail

// A companion whose every entry was read once and found whole.
class AckCompanion {
 public:
  // Records of the file, those without an acknowledgement effect included.
  std::uint64_t num_records() const noexcept { return num_records_; }
  std::size_t num_entries() const noexcept { return num_entries_; }

  // The bytes the companion was checked over, by their count and XXH3-128 digest.
  struct Checked {
    std::uint64_t size = 0;
    std::array<std::uint8_t, tlv::packagers::hashes::Xxh3_128::kDigestLen> digest{};
    bool operator==(const Checked&) const = default;
  };
  const Checked& checked() const noexcept { return checked_; }

  class Cursor {
   public:
    // The next entry, none after the last, or why it does not read (the companion changed since
    // it was checked, or could not be read).
    std::expected<std::optional<AckEntry>, std::string> next();

   private:
    friend class AckCompanion;
    explicit Cursor(CompanionRead read) : in_(std::move(read)) {}
    detail::CompanionStream in_;
    // Kept from entry to entry, so that reading one allocates nothing of the cursor's.
    std::vector<std::uint8_t> frame_;
    std::vector<std::uint8_t> entry_;
    bool begun_ = false;
    bool ended_ = false;
  };
  // The entries of the companion read again from its start by `read`.
  static Cursor entries(CompanionRead read) { return Cursor(std::move(read)); }
  // The entries of a companion checked from bytes in memory (read_ack_companion).
  Cursor entries() const;

 private:
  friend std::expected<AckCompanion, std::string> check_ack_companion(CompanionRead read,
                                                                      std::span<const std::uint8_t> file_hash_record);
  friend std::expected<AckCompanion, std::string> read_ack_companion(std::vector<std::uint8_t> bytes,
                                                                     std::span<const std::uint8_t> file_hash_record);
  std::vector<std::uint8_t> bytes_;
  std::uint64_t num_records_ = 0;
  std::size_t num_entries_ = 0;
  Checked checked_;
};

// The companion `read` gives, every entry read and the digest checked, holding one entry at a
// time; why it is refused otherwise (too short, another format, a digest that does not match,
// another file's, an entry that does not read, a read that failed).
std::expected<AckCompanion, std::string> check_ack_companion(CompanionRead read,
                                                             std::span<const std::uint8_t> file_hash_record);
// The same over bytes in memory, which the companion then holds for entries().
std::expected<AckCompanion, std::string> read_ack_companion(std::vector<std::uint8_t> bytes,
                                                            std::span<const std::uint8_t> file_hash_record);
// Whether `read` still gives the bytes a companion was checked over (`checked`), read through
// without decoding an entry: a companion checked ahead of its use is taken only while this holds.
std::expected<bool, std::string> same_companion_bytes(CompanionRead read, const AckCompanion::Checked& checked);
// A CompanionRead over bytes that outlive it.
CompanionRead companion_read_of(std::span<const std::uint8_t> bytes);

}  // namespace zelto::sync_docs::update
