// Where a peer keeps the revocation entries it accepted: one document per revocation id in the
// store's internal collection "__revocation_cache", which survives restarts, answers the checks
// of connecting peers and feeds the exchange with other peers; a bounded copy of the newest
// entries in memory answers most checks without a store read; and the highest commit id this
// peer holds (its watermark), seeded once from the collection and raised by the exchange.
//
// Every read is a full scan of the collection with the selection applied in memory; the
// collection only grows. Entries are verified before they get here: nothing is checked again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "auth/revocation/protocol.h"
#include "lume_peer_store/lume_peer_store.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "store/document.h"

namespace zelto::auth::revocation {

inline constexpr std::string_view kRevocationCollection = "__revocation_cache";

// The selection of the query operations. Commit ids and times compare strictly, so the exchange's
// "since 0" never hands out an entry without a commit id. The checks of peers set no commit-id
// bound at all: an entry is enforced whether or not its issuer gave it a commit id.
struct RevocationQuery {
  std::optional<std::uint32_t> limit;
  std::optional<std::uint64_t> since_gp_commit_id = 0;
  std::optional<DateTime> created_after{};
  std::optional<DateTime> created_before{};

  bool admits(const DateTime& created_at, std::uint64_t gp_commit_id) const;
  std::string debug() const;
};

struct StorageError {
  std::string message;
};
template <class T>
using StorageResult = std::expected<T, StorageError>;

// Says whether an entry matches; called once per candidate, newest first, until one does.
using EntryCheck = std::function<bool(const RevocationEntry&)>;

struct SignedEntries {
  std::vector<SignedRevocationEntry> entries;
  std::uint64_t max_gp_commit_id = 0;
};

class RevocationStorage {
 public:
  virtual ~RevocationStorage() = default;
  virtual runtime::Task<shutdown::Residue> shutdown() const = 0;
  // The first candidate, newest first, that `check` accepts. Never an error: a failed read counts
  // as no match (a peer is not refused because reading revocations failed).
  virtual runtime::Task<StorageResult<std::optional<RevocationEntry>>> query_with_check(RevocationQuery query,
                                                                                        EntryCheck check) const = 0;
  // The qualifying entries in scan order (the limit keeps the first ones) and the watermark as it
  // stood before the scan.
  virtual runtime::Task<StorageResult<SignedEntries>> query_signed(RevocationQuery query) const = 0;
  virtual runtime::Task<StorageResult<std::uint64_t>> current_max_gp_commit_id() const = 0;
  // Stores the verified entries whose id is not stored yet, in one write transaction; those newly
  // stored, in input order. Nothing is stored when any step fails.
  virtual runtime::Task<StorageResult<std::vector<RevocationEntry>>> process_input(
      std::vector<std::pair<RevocationEntry, SignedRevocationEntry>> pairs) const = 0;
  // Raises the watermark (never lowers it).
  virtual runtime::Task<StorageResult<void>> advance_max_gp_commit_id(std::uint64_t value) const = 0;
};

// The bounded copy of the newest entries, newest first. Not loaded until the first refresh and
// again after every invalidation; `has_more` says the last refresh was cut at the bound.
class RevocationCache {
 public:
  explicit RevocationCache(std::size_t max_size) : max_size_(max_size) {}

  bool needs_refresh() const;
  // `entries` newest first; keeps the first `max_size`. A refresh whose read began before the
  // latest invalidation is dropped (`generation` from `generation()` taken before the read), so
  // an older list never replaces the newer state of the collection.
  void refresh(std::vector<RevocationEntry> entries, std::uint64_t generation);
  void refresh(std::vector<RevocationEntry> entries) { refresh(std::move(entries), generation()); }
  // None while not loaded; otherwise the entries created after `created_after` (when set) with a
  // commit id above `since_gp_commit_id`, at most `limit` of them.
  std::optional<std::vector<RevocationEntry>> query(const RevocationQuery& query) const;
  void invalidate();
  bool has_more() const { return has_more_.load(std::memory_order_acquire); }
  std::size_t max_size() const { return max_size_; }
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }

 private:
  mutable std::shared_mutex mu_;
  std::optional<std::vector<RevocationEntry>> entries_;
  std::size_t max_size_;
  std::atomic<bool> has_more_{false};
  std::atomic<std::uint64_t> generation_{0};
};

// The stored form of one entry.
struct SignedRevocationDoc {
  std::vector<std::uint8_t> signed_payload;
  std::vector<std::uint8_t> signature;
  std::vector<std::uint8_t> verifying_key;
  std::uint64_t gp_commit_id = 0;
  DateTime created_at;

  // The typed document value: a typed map of five typed registers.
  types::Value into_value() const;
  // None, with one warn line naming the first field that is missing or wrong.
  static std::optional<SignedRevocationDoc> from_document(const store::document::Document& document,
                                                          std::string_view revocation_id);
  SignedRevocationEntry into_signed_entry() const;
};

// The decoded payload of a stored document, or why it cannot be read.
std::expected<RevocationEntry, std::string> deserialize_entry_from_doc(const store::document::Document& document,
                                                                       std::string_view revocation_id);

// The store the storage works on, or why it is gone (the instance closed).
using StoreSource = std::function<std::expected<lume_peer_store::lume_peer_store::LumePeerStore, std::string>()>;

class LumePeerStorage final : public RevocationStorage {
 public:
  // Touches no data: the watermark is seeded on first use, the cache loaded by the first check.
  LumePeerStorage(StoreSource store, std::size_t cache_max_size);

  runtime::Task<shutdown::Residue> shutdown() const override;
  runtime::Task<StorageResult<std::optional<RevocationEntry>>> query_with_check(RevocationQuery query,
                                                                                EntryCheck check) const override;
  runtime::Task<StorageResult<SignedEntries>> query_signed(RevocationQuery query) const override;
  runtime::Task<StorageResult<std::uint64_t>> current_max_gp_commit_id() const override;
  runtime::Task<StorageResult<std::vector<RevocationEntry>>> process_input(
      std::vector<std::pair<RevocationEntry, SignedRevocationEntry>> pairs) const override;
  runtime::Task<StorageResult<void>> advance_max_gp_commit_id(std::uint64_t value) const override;

  const RevocationCache& cache() const { return *cache_; }

  // The decoded entries that `query` admits, newest first (stable for equal times), at most
  // `limit`; unreadable documents are skipped with a warn line.
  runtime::Task<StorageResult<std::vector<RevocationEntry>>> query_db(RevocationQuery query) const;

 private:
  runtime::Task<void> ensure_max_gp_commit_id_initialized() const;
  runtime::Task<StorageResult<std::uint64_t>> scan_max_gp_commit_id() const;
  void raise_max(std::uint64_t value) const;

  StoreSource store_;
  std::shared_ptr<RevocationCache> cache_;
  std::shared_ptr<std::atomic<std::uint64_t>> max_gp_commit_id_;
  std::shared_ptr<std::atomic<bool>> max_initialized_;
};

}  // namespace zelto::auth::revocation
