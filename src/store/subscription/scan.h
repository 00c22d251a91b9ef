#pragma once
// Where a subscription scan begins: at the start of every collection, or at a commit id (the
// rows changed by that commit and every later one); and the scan's stream of (collection,
// document) items, tombstones included, which the scan cursor produces and the subscription
// evaluator consumes.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "runtime/task.h"
#include "store/document.h"
#include "store/error.h"

namespace zelto::store::subscription::scan {

class SubscriptionScanStart {
 public:
  static SubscriptionScanStart from_start() noexcept { return SubscriptionScanStart(); }
  static SubscriptionScanStart from_commit(std::uint64_t commit_id) noexcept {
    return SubscriptionScanStart(commit_id);
  }
  // The lower bound of an open range of commit ids, none for the whole history.
  explicit SubscriptionScanStart(std::optional<std::uint64_t> lower_bound) noexcept : from_(lower_bound) {}

  std::optional<std::uint64_t> commit_id() const noexcept { return from_; }
  bool is_from_start() const noexcept { return !from_.has_value(); }
  friend bool operator==(const SubscriptionScanStart&, const SubscriptionScanStart&) = default;

 private:
  SubscriptionScanStart() = default;
  std::optional<std::uint64_t> from_;
};

struct ScanItem {
  std::shared_ptr<const std::string> collection;
  document::Document document;
};

// A stream of scan items read through its transaction; it must be dropped before that
// transaction ends. An error item does not end the stream.
class ScanStream {
 public:
  using Item = std::expected<ScanItem, error::Error>;

  class Source {
   public:
    virtual ~Source() = default;
    // Awaited one call at a time; not called again after it answered std::nullopt.
    virtual runtime::Task<std::optional<Item>> next() = 0;
  };

  ScanStream() = default;
  explicit ScanStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}
  ScanStream(ScanStream&&) noexcept = default;
  ScanStream& operator=(ScanStream&&) noexcept = default;

  // The next item; std::nullopt once the stream has ended.
  runtime::Task<std::optional<Item>> next();
  bool is_finished() const noexcept { return source_ == nullptr; }

 private:
  std::unique_ptr<Source> source_;
};

}  // namespace zelto::store::subscription::scan
