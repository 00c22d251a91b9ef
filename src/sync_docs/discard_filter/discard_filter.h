// Which per-document session metadata a peer throws away: a scope of documents (all of them, or
// the keys of a Bloom filter) and three flags for the kinds of metadata. Filters travel inside
// update-file records and wait in the session metadata while a clean-up is pending, both in the
// version-1 form: {"a": flags, "s": scope}.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cbor/codec.h"
#include "sync_docs/discard_filter/doc_filter.h"

namespace zelto::sync_docs::discard_filter {

struct MetadataDiscardFlags {
  // The receiver of the filter drops the summaries it stored from the sender ("m").
  bool receiver_discards_remote_summaries = false;
  // The receiver drops the sender's id subscriptions ("i").
  bool receiver_discards_remote_id_subs = false;
  // The sender has dropped the summaries it stored from the receiver ("u").
  bool sender_discards_remote_summaries = false;

  // "MetadataDiscardFlags { receiver_discards_remote_summaries: true, ... }".
  std::string debug() const;
  friend bool operator==(const MetadataDiscardFlags&, const MetadataDiscardFlags&) = default;
};

// Every document ("e" on the wire).
struct Everything {
  friend bool operator==(const Everything&, const Everything&) = default;
};

class Scope {
 public:
  Scope(Everything e = {}) : v_(e) {}
  Scope(DocFilter f) : v_(std::move(f)) {}

  // Always true for Everything; the filter's answer otherwise (false is certain).
  bool may_contain(std::string_view collection, std::span<const std::uint8_t> doc_id) const;

  bool is_everything() const { return std::holds_alternative<Everything>(v_); }
  const DocFilter* filter() const { return std::get_if<DocFilter>(&v_); }
  DocFilter* filter() { return std::get_if<DocFilter>(&v_); }

  friend bool operator==(const Scope&, const Scope&) = default;

 private:
  std::variant<Everything, DocFilter> v_;
};

// Where a filter is read from. Stored filters (the session metadata) are read from their own
// bytes and must be maps throughout. Inside an update-file record the filter and its flags may
// also come positionally: the filter as [flags, scope], the flags as up to three booleans in the
// order m, i, u. No writer produces those arrays.
enum class FilterSource : std::uint8_t { Stored, InRecord };

struct MetadataDiscardFilter {
  Scope scope;
  MetadataDiscardFlags flags;

  bool may_contain(std::string_view collection, std::span<const std::uint8_t> doc_id) const {
    return scope.may_contain(collection, doc_id);
  }

  // The version-1 form, {"a": {...set flags...}, "s": "e" | {"f": filter}}.
  void write_cbor(cbor::Writer& w) const;
  std::vector<std::uint8_t> to_cbor() const;
  static std::expected<MetadataDiscardFilter, cbor::Error> read_cbor(cbor::Reader& r, const cbor::Item& head,
                                                                     FilterSource source);
  // A stored filter: exactly one map.
  static std::expected<MetadataDiscardFilter, cbor::Error> from_stored(std::span<const std::uint8_t> bytes);

  friend bool operator==(const MetadataDiscardFilter&, const MetadataDiscardFilter&) = default;
};

// The codec's entry points read the stored (maps only) form.
void cbor_encode(cbor::Writer& w, const MetadataDiscardFilter& f);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, MetadataDiscardFilter& out);

}  // namespace zelto::sync_docs::discard_filter
