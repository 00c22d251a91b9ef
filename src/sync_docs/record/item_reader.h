#pragma once
// Reading one record item element by element, shared by every record version: each helper gives
// nothing when the item does not have the shape a record needs, and the caller then reads the
// whole item as NoOp. Internal to the record readers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "cbor/reader.h"
#include "sync_docs/record/record.h"

namespace zelto::sync_docs::record {

// How a record read keeps the collection name and document id of its key: copied into the record,
// or borrowed from the bytes read, which must then outlive the record (a stream reader's buffer).
enum class Keys : bool { Owned, Borrowed };

namespace detail {

// Consecutive records often name the same document (its summary, then its diff): the id last
// found valid on this thread is shared instead of checked again. Only identical bytes match.
inline std::optional<types::DocumentId> checked_id(std::span<const std::uint8_t> bytes) {
  thread_local std::optional<types::DocumentId> last;
  if (last && std::ranges::equal(last->bytes(), bytes)) return *last;
  auto id = types::DocumentId::from_untrusted_tlv(bytes);
  if (!id) return std::nullopt;
  last = *id;
  return std::move(*id);
}

// Short byte strings compared inline: the library's comparison is a call, costly beside the few
// bytes of a collection name or an id.
inline bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The same check for an id the record borrows: the bytes last found valid on this thread are
// kept (in fixed storage, so nothing is allocated and no thread-exit work is registered).
inline bool valid_id_bytes(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kKept = 64;
  struct Last {
    std::uint8_t bytes[kKept];
    std::size_t len;  // kKept + 1: nothing kept
  };
  thread_local Last kept{{}, kKept + 1};
  Last& last = kept;
  if (bytes.size() == last.len && same_bytes(last.bytes, bytes.data(), bytes.size())) return true;
  if (!types::DocumentIdView::from_bytes(bytes)) return false;
  if (bytes.size() <= kKept) {
    std::memcpy(last.bytes, bytes.data(), bytes.size());
    last.len = bytes.size();
  }
  return true;
}

// Every helper gives nothing when the item does not have the shape the record needs; the
// caller then reads the whole item as NoOp.
class ItemReader {
 public:
  ItemReader(cbor::Reader& r, Keys keys) : r_(r), keys_(keys) {}

  std::optional<cbor::Item> next() {
    auto i = r_.next();
    if (!i) {
      clean_ = false;
      return std::nullopt;
    }
    return *i;
  }
  std::optional<cbor::Item> next_value() {
    auto i = next();
    if (!i || i->type == cbor::Type::End) return std::nullopt;
    return i;
  }
  bool at_end() {
    auto i = next();
    return i && i->type == cbor::Type::End;
  }
  // Reads to the end of the item, whatever was left of it.
  void skip_to_end(std::size_t base) {
    for (std::size_t guard = 2 * r_.remaining() + r_.depth() + 2; r_.depth() > base && guard > 0; --guard)
      if (!r_.next()) {
        clean_ = false;
        return;
      }
    if (r_.depth() > base) clean_ = false;
  }

  std::optional<std::uint64_t> u64() {
    auto i = next_value();
    if (!i || i->type != cbor::Type::Unsigned) return std::nullopt;
    return i->arg;
  }
  // An array of exactly `len` elements (definite or indefinite); the elements follow.
  bool array(std::uint64_t len) {
    auto i = next_value();
    if (!i || i->type != cbor::Type::Array) return false;
    return i->indefinite || i->arg == len;
  }
  std::optional<std::string> text() {
    auto i = next_value();
    if (!i || i->type != cbor::Type::Text) return std::nullopt;
    return i->text();
  }
  // A definite string is borrowed when the keys are; a chunked one is always joined into the record.
  std::optional<CollName> coll() {
    auto i = next_value();
    if (!i || i->type != cbor::Type::Text) return std::nullopt;
    if (keys_ == Keys::Borrowed)
      if (auto view = i->text_view()) return CollName(*view);
    return CollName::owned(i->text());
  }
  std::optional<DocIdRef> doc_id() {
    auto i = next_value();
    if (!i || i->type != cbor::Type::Bytes) return std::nullopt;
    auto view = i->bytes_view();
    if (view && keys_ == Keys::Borrowed) {
      if (!valid_id_bytes(*view)) return std::nullopt;
      return DocIdRef::borrowed(*view);
    }
    auto id = view ? checked_id(*view) : checked_id(i->bytes());
    if (!id) return std::nullopt;
    return DocIdRef(std::move(*id));
  }
  // Collection name and document id, the first two elements of the key-carrying payloads.
  std::optional<std::pair<CollName, DocIdRef>> key() {
    auto c = coll();
    if (!c) return std::nullopt;
    auto id = doc_id();
    if (!id) return std::nullopt;
    return std::pair{std::move(*c), std::move(*id)};
  }
  template <class T, class Read>
  std::optional<T> with(Read&& read) {
    auto i = next_value();
    if (!i) return std::nullopt;
    auto v = read(r_, *i);
    if (!v) {
      // The reader may be left mid-item: only a full check can tell a foreign payload from damage.
      clean_ = false;
      return std::nullopt;
    }
    return std::move(*v);
  }
  std::optional<std::optional<store::propagation::TraceContextMap>> trace_context() {
    auto i = next_value();
    if (!i) return std::nullopt;
    if (i->type == cbor::Type::Null) return std::optional<store::propagation::TraceContextMap>();
    if (i->type != cbor::Type::Map) return std::nullopt;
    store::propagation::TraceContextMap m;
    for (std::uint64_t n = 0; i->indefinite || n < i->arg; ++n) {
      auto k = next();
      if (!k) return std::nullopt;
      if (k->type == cbor::Type::End) break;
      if (k->type != cbor::Type::Text) return std::nullopt;
      auto v = text();
      if (!v) return std::nullopt;
      m.insert_or_assign(k->text(), std::move(*v));
    }
    if (!i->indefinite && !at_end()) return std::nullopt;
    return m;
  }

  cbor::Reader& raw() { return r_; }
  bool clean() const { return clean_; }

 private:
  cbor::Reader& r_;
  Keys keys_;
  bool clean_ = true;
};

}  // namespace detail
}  // namespace zelto::sync_docs::record
