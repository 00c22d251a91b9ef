#include "peer/attachments/apply/update_attachment.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "logging/panic.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/content_id.h"
#include "peer/attachments/entry/entry_cache.h"
#include "tlv/packagers/errors.h"
#include "utils/kron.h"

namespace zelto::peer::attachments::apply {

namespace {

using ReadTxn = store_backend::ReadTransaction;
using WriteTxn = store_backend::WriteTransaction;

// Phase 2 gives up after this many rounds of finding the entry held by somebody else.
constexpr int kPhaseTwoRounds = 64;

// The id of the content `blob` reads, computed as for creation, and its length. Blocking.
std::expected<IdAndLen, AttachmentPeerError> hash_blob(blob_storage::DynamicBlob& blob) {
  ContentHasher hasher;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = blob.read(buf);
    if (!n) return std::unexpected(AttachmentPeerError(tlv::packagers::errors::HashFunctionError::io(n.error().code)));
    if (*n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf.data(), *n));
  }
  auto done = std::move(hasher).finish();
  if (!done) return std::unexpected(AttachmentPeerError(std::move(done.error())));
  return std::move(*done);
}

runtime::Task<MetaResult<IdAndLen>> calc_id_and_len(const Attachments& a, const blob_storage::DynamicBlobStore& store,
                                                    std::filesystem::path path) {
  auto opened = co_await store.open_blob(path);
  if (!opened) co_return std::unexpected(AttachmentPeerError(std::move(opened.error())));
  auto job = [blob = std::move(*opened)]() mutable { return hash_blob(blob); };
  auto task = a.executor().spawn_blocking("Attachments cald id and len", std::move(job));
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(AttachmentPeerError(std::move(joined.error())));
  if (!*joined) co_return std::unexpected(AttachmentPeerError(std::move(joined->error())));
  co_return std::move(**joined);
}

// Whether the record holds the file's first `n` bytes: only then does a hash of them describe
// the file.
bool holds_prefix(const Attachment& record, std::uint64_t n) {
  if (n == 0) return true;
  const auto& ranges = record.valid_ranges();
  return !ranges.empty() && ranges.front().start == 0 && ranges.front().len >= n;
}

using PrefixHash = std::unique_ptr<ContentHasher>;

MetaResult<IdAndLen> finish_prefix(PrefixHash prefix) {
  auto done = std::move(*prefix).finish();
  if (!done) return std::unexpected(AttachmentPeerError(std::move(done.error())));
  return std::move(*done);
}

struct PhaseOne {
  Attachment expected;
  Attachment planned;
  std::uint64_t version = 0;
  bool changed = false;
  bool written = false;
  bool corrupt = false;
};

}  // namespace

std::string human_size(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", v, kUnits[unit]);
}

runtime::Task<MetaResult<UpdateOutcome>> update_attachment(const Attachments& a, types::AttachmentId id,
                                                           std::uint64_t offset, RunBytes bytes) {
  const std::uint64_t count = bytes.size();
  PhaseOne one;

  // Phase 1: under the exclusive handle, write the bytes and, once every byte is there, verify
  // the whole file. No write transaction is open meanwhile.
  {
    std::optional<AttachmentHandleMut> held;
    {
      auto opened = co_await a.metadata().read_transaction();
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      std::unique_ptr<ReadTxn> txn = std::move(*opened);
      auto got = co_await a.entries().get_incomplete_attachment_handle(a.metadata(), *txn, id);
      if (!got) co_return std::unexpected(std::move(got.error()));
      if (auto* complete = got->complete()) {
        co_return UpdateOutcome{std::move(*complete), false, true};
      }
      held.emplace(std::move(*got->incomplete()));
    }
    if (!held->attachment()) co_return UpdateOutcome{};
    one.expected = *held->attachment();
    one.planned = one.expected;
    one.version = held->version();
    const std::uint64_t len = one.expected.len();

    if (!run_fits(offset, count, len)) {
      ZLOG_WARN(kApplyLogTarget, fmt::format("Attachment {} data overflow: {} + {} > {}", id.to_string(), offset,
                                        human_size(count), human_size(len)));
    } else {
      auto added = one.planned.add_range(offset, count);
      // run_fits holds, so the range lies inside the record.
      if (!added) zelto::panic("a range inside the attachment to be accepted");
      one.changed = *added;
      one.written = true;
    }

    // Out of the entry while this run is applied: it goes back only once the run is in the file,
    // so a failed or abandoned write leaves no hash of bytes the file may not hold.
    PrefixHash prefix = std::move(held->entry_mut().prefix_hash);
    if (prefix && !holds_prefix(one.expected, prefix->len())) prefix.reset();

    if (one.changed) {
      auto store = a.blob_store("write received attachment data");
      if (!store) co_return std::unexpected(AttachmentPeerError::other(std::string(store.error().message())));
      const std::filesystem::path path = Attachments::internal_attachment_path(id);
      (void)co_await (*store)->create_dir_all(path.parent_path());

      // A run over bytes already hashed may bring other bytes than those hashed.
      if (prefix && offset < prefix->len()) prefix.reset();
      if (!prefix && offset == 0) prefix = std::make_unique<ContentHasher>();
      std::optional<utils::KronTaskHandle<PrefixHash>> hashing;
      if (prefix && offset == prefix->len()) {
        // Beside the write, on the blocking pool; the job owns what it reads.
        auto job = [h = std::move(prefix), keep = bytes]() mutable {
          for (auto piece : keep.pieces()) h->update(piece);
          return std::move(h);
        };
        hashing.emplace(a.executor().spawn_blocking("Attachments hash received data", std::move(job)));
      }
      auto wrote = co_await (*store)->write_pieces_at(path, bytes, offset, false);
      if (hashing) {
        auto hashed = co_await hashing->join();
        if (hashed) prefix = std::move(*hashed);
      }
      if (!wrote) co_return std::unexpected(AttachmentPeerError(std::move(wrote.error())));

      if (one.planned.is_complete()) {
        std::optional<MetaResult<IdAndLen>> outcome;
        if (prefix && prefix->len() == len) {
          // Every byte went through the running hash in order: only its end is left.
          outcome.emplace(finish_prefix(std::move(prefix)));
        } else {
          prefix.reset();
          auto read = co_await calc_id_and_len(a, **store, path);
          outcome.emplace(std::move(read));
        }
        MetaResult<IdAndLen>& calculated = *outcome;
        if (!calculated) co_return std::unexpected(std::move(calculated.error()));
        if (calculated->id == id && calculated->len == len) {
          std::span<const std::uint8_t> nothing;
          auto synced = co_await (*store)->write_all_at(path, nothing, 0, true);
          if (!synced) co_return std::unexpected(AttachmentPeerError(std::move(synced.error())));
        } else {
          ZLOG_WARN(kApplyLogTarget, fmt::format("Corrupt attachment, expected id {} len {}, calculated id {} len {}.",
                                            id.to_string(), len, calculated->id.to_string(), calculated->len));
          // Fetched again from the start; the file is overwritten as the bytes come.
          one.planned = Attachment(len);
          one.written = false;
          one.corrupt = true;
        }
      }
    }
    held->entry_mut().prefix_hash = std::move(prefix);
  }

  // Phase 2: record the outcome in one write transaction. The entry is only tried while the
  // transaction is open; when somebody holds it, the transaction is let go and the entry waited
  // for without it before the next round.
  for (int round = 0; round < kPhaseTwoRounds; ++round) {
    auto opened = co_await a.metadata().write_transaction();
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    std::unique_ptr<WriteTxn> txn = std::move(*opened);
    auto tried = co_await a.entries().get_attachment_handle_mut_non_blocking(a.metadata(), *txn, id);
    if (!tried) co_return std::unexpected(std::move(tried.error()));
    if (!*tried) {
      txn.reset();
      auto rtx = co_await a.metadata().read_transaction();
      if (!rtx) co_return std::unexpected(std::move(rtx.error()));
      std::unique_ptr<ReadTxn> read = std::move(*rtx);
      auto waited = co_await a.entries().get_incomplete_attachment_handle(a.metadata(), *read, id);
      if (!waited) co_return std::unexpected(std::move(waited.error()));
      continue;
    }
    AttachmentHandleMut handle = std::move(**tried);
    if (!handle.attachment()) co_return UpdateOutcome{};
    if (handle.attachment()->is_complete()) {
      // Completed meanwhile by somebody else (a local creation, the shared store).
      txn.reset();
      auto shared = std::move(handle).downgrade();
      co_return UpdateOutcome{std::move(shared), false, true};
    }
    if (handle.version() != one.version && *handle.attachment() != one.expected) {
      // One peer at a time fills an attachment, and every other writer completes it, so this
      // cannot come from a peer; the run is not applied over a record it was not planned for.
      co_return std::unexpected(
          AttachmentPeerError::other("Attachment " + id.to_string() + " changed while received data was applied"));
    }
    const bool held_nothing = handle.attachment()->valid_len() == 0;

    handle.mark_changed();
    handle.entry_mut().attachment = one.planned;

    bool requeued = false;
    bool give_up = false;
    if (one.corrupt) {
      auto count = co_await a.metadata().get_corrupt_count(*txn, id);
      if (!count) co_return std::unexpected(std::move(count.error()));
      const std::uint64_t corrupt = *count + 1;
      auto set = co_await a.metadata().set_corrupt_count(*txn, id, corrupt);
      if (!set) co_return std::unexpected(std::move(set.error()));
      give_up = corrupt >= kMaxCorruptCompletions;
    }
    if (give_up) {
      ZLOG_WARN(kApplyLogTarget, fmt::format("Attachment {} was corrupt {} times in a row, not fetching it again until "
                                        "a document links it anew",
                                        id.to_string(), kMaxCorruptCompletions));
      auto deleted = co_await a.metadata().del_inflight(*txn, id);
      if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    } else if (!one.written) {
      auto back = co_await a.metadata().re_enqueue(*txn, id);
      if (!back) co_return std::unexpected(std::move(back.error()));
      requeued = *back;
    }
    if (one.changed) {
      auto saved = co_await a.metadata().save_attachment(*txn, id, one.planned);
      if (!saved) co_return std::unexpected(std::move(saved.error()));
      if (one.planned.is_complete()) {
        ZLOG_DEBUG(kApplyLogTarget, fmt::format("{}: Attachment fully received {}",
                                           types::PrefixPeerId{a.local_peer_id()}.to_string(), id.to_string()));
        auto deleted = co_await a.metadata().del_inflight(*txn, id);
        if (!deleted) co_return std::unexpected(std::move(deleted.error()));
        auto cleared = co_await a.metadata().del_corrupt_count(*txn, id);
        if (!cleared) co_return std::unexpected(std::move(cleared.error()));
      }
    }
    auto committed = co_await txn->commit();
    if (!committed) co_return std::unexpected(AttachmentPeerError(std::move(committed.error())));
    handle.clear_dirty();
    auto shared = std::move(handle).downgrade();
    // After the commit, so a session woken by it finds the entry back in the queue.
    if (requeued) a.on_queue_changed();
    if (held_nothing && one.planned.valid_len() > 0) {
      std::optional<types::AttachmentId> first = id;
      co_await a.on_availability_changed(first);
    }
    co_return UpdateOutcome{std::move(shared), one.changed, one.written};
  }
  co_return std::unexpected(AttachmentPeerError::other("Attachment " + id.to_string() +
                                                        " stayed in use while received data was recorded"));
}

}  // namespace zelto::peer::attachments::apply
