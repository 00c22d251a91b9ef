// The merge of two ascending streams of document keys into one ascending stream, used when a
// discard filter is built from two sources of keys at once.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/task.h"

namespace zelto::sync_docs::discard_filter {

// A document key: the collection name and the document id's encoded bytes. Keys order by the
// name's bytes, then the id's bytes (a prefix before what it starts).
struct DocKey {
  std::string collection;
  std::vector<std::uint8_t> doc_id;

  std::span<const std::uint8_t> id_bytes() const { return doc_id; }
  friend bool operator==(const DocKey&, const DocKey&) = default;
  friend std::strong_ordering operator<=>(const DocKey& a, const DocKey& b) {
    if (auto c = std::string_view(a.collection).compare(b.collection); c != 0) return c <=> 0;
    return std::lexicographical_compare_three_way(a.doc_id.begin(), a.doc_id.end(), b.doc_id.begin(),
                                                  b.doc_id.end());
  }
};

// Merges a left stream, whose items `map_left` turns into keys, with a right stream, whose items
// `filter_map_right` turns into keys or drops (none). Both must already deliver their keys in
// ascending order. Each side keeps at most one key looked ahead; equal keys are both yielded,
// left first. A side's stream is a source with `Task<std::optional<Item>> next()`, none at its
// end; it is not asked again once it has ended.
template <class Left, class Right, class LeftItem, class RightItem>
class MergeStream {
 public:
  MergeStream(Left left, std::function<DocKey(LeftItem)> map_left, Right right,
              std::function<std::optional<DocKey>(RightItem)> filter_map_right)
      : left_(std::move(left)),
        map_left_(std::move(map_left)),
        right_(std::move(right)),
        filter_map_right_(std::move(filter_map_right)) {}

  // The next key in order; none once both sides have ended.
  runtime::Task<std::optional<DocKey>> next() {
    if (!left_key_ && !left_ended_) {
      auto item = co_await left_.next();
      if (item)
        left_key_ = map_left_(std::move(*item));
      else
        left_ended_ = true;
    }
    // The right side's dropped items are skipped here; the loop ends with the stream.
    while (!right_key_ && !right_ended_) {
      auto item = co_await right_.next();
      if (item)
        right_key_ = filter_map_right_(std::move(*item));
      else
        right_ended_ = true;
    }
    if (left_key_ && right_key_) {
      if (*left_key_ <= *right_key_) co_return take(left_key_);
      co_return take(right_key_);
    }
    if (left_key_) co_return take(left_key_);
    if (right_key_) co_return take(right_key_);
    co_return std::nullopt;
  }

 private:
  static std::optional<DocKey> take(std::optional<DocKey>& slot) {
    std::optional<DocKey> out = std::move(slot);
    slot.reset();
    return out;
  }

  Left left_;
  std::function<DocKey(LeftItem)> map_left_;
  Right right_;
  std::function<std::optional<DocKey>(RightItem)> filter_map_right_;
  std::optional<DocKey> left_key_;
  std::optional<DocKey> right_key_;
  bool left_ended_ = false;
  bool right_ended_ = false;
};

}  // namespace zelto::sync_docs::discard_filter
