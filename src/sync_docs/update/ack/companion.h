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
//   AckCompanionBuilder companion;
//   writer.observe_written(&companion);                  // before the first record
//   ... write the records, finish the file, get its hash record ...
//   auto bytes = std::move(companion).finish(hash_record); // none: the Ack reads the file
//
//   auto entries = read_ack_companion(stored, hash_record); // on the Ack
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sync_docs/record/record.h"
#include "sync_docs/record/writer.h"

namespace zelto::sync_docs::update {

class AckCompanionBuilder final : public record::WrittenRecordObserver {
 public:
  void record_written(const record::Record& record) override;
  // The companion of the file closed by `file_hash_record`; none when a record could not be
  // described (a diff whose summary does not read), which leaves the Ack to the file.
  std::optional<std::vector<std::uint8_t>> finish(std::span<const std::uint8_t> file_hash_record) &&;

 private:
  std::vector<std::uint8_t> entries_;
  std::uint64_t num_records = 0;
  bool failed_ = false;
};

// One acknowledged record as the companion keeps it. A diff is its SummaryRecord (collection, id,
// the diff's summary) with `diff` set. The record may borrow from the companion's bytes.
struct AckEntry {
  record::Record record = record::NoOpRecord{};
  bool diff = false;
};

// A companion whose every entry was read once and found whole; its entries are read again, one
// at a time, as the Ack uses them, so that a large file's Ack holds its bytes and one entry only.
class AckCompanion {
 public:
  // Records of the file, those without an acknowledgement effect included.
  std::uint64_t num_records() const noexcept { return num_records_; }
  std::size_t num_entries() const noexcept { return num_entries_; }

  class Cursor {
   public:
    // The next entry, or none after the last.
    std::optional<AckEntry> next();

   private:
    friend class AckCompanion;
    explicit Cursor(std::span<const std::uint8_t> entries) : entries_(entries) {}
    std::span<const std::uint8_t> entries_;
    std::size_t at_ = 0;
  };
  Cursor entries() const { return Cursor(std::span<const std::uint8_t>(bytes_).subspan(entries_at_, entries_len_)); }

 private:
  friend std::expected<AckCompanion, std::string> read_ack_companion(std::vector<std::uint8_t> bytes,
                                                                     std::span<const std::uint8_t> file_hash_record);
  std::vector<std::uint8_t> bytes_;
  std::size_t entries_at_ = 0;
  std::size_t entries_len_ = 0;
  std::uint64_t num_records_ = 0;
  std::size_t num_entries_ = 0;
};

// The companion in `bytes`, every entry read before it is handed out; why it is refused otherwise
// (too short, another format, a digest that does not match, another file's, an entry that does not
// read).
std::expected<AckCompanion, std::string> read_ack_companion(std::vector<std::uint8_t> bytes,
                                                            std::span<const std::uint8_t> file_hash_record);

}  // namespace zelto::sync_docs::update
