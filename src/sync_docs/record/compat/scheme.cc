/*
 * Converts one record item to and from an older record version, taking every version difference
 * from the Scheme handed in. When writing, encode_record looks up the variant for the record's
 * kind, begin writes the map head and letter, and write_payload adds the value. When reading,
 * decode_record lets the key pick a variant, whose kind tells read_payload which shape to expect.
 * The two payload functions must stay mirror images of each other, kind by kind. Nothing is kept
 * between calls: only the writer's output and the reader's position move.
 */
#include "sync_docs/record/compat/scheme.h"

#include <optional>
#include <string>

#include "crdt/causal/summary.h"
#include "logging/panic.h"
#include "sync_docs/record/item_reader.h"
#include "sync_docs/record/payloads.h"
#include "sync_docs/subscription/dto.h"

namespace zelto::sync_docs::record::compat {

namespace {

using Result = std::expected<void, RecordError>;

Result serialization(const cbor::Error& e) { return std::unexpected(RecordError::serialization(e.message)); }

const Variant* variant_carrying(const Scheme& s, RecordKind k) {
  for (const auto& v : s.variants)
    if (v.kind == k) return &v;
  return nullptr;
}

// Letters mean something only within one scheme: "p" finds AssumedRecipientEpoch in version 10 but
// SummaryRequestsExpected in version 12, so a lookup must use the table of the version being read.
const Variant* variant_lettered(const Scheme& s, char letter) {
  for (const auto& v : s.variants)
    if (v.letter == letter) return &v;
  return nullptr;
}

// A receiver that never sees these would keep metadata its sender meant it to drop, or wait for
// summary requests that never come: better to refuse them than to lose them as NoOp.
bool refused_when_missing(RecordKind kind) {
  return kind == RecordKind::DiscardDocMetadata || kind == RecordKind::SummaryRequestsExpected;
}

// Opens the one-entry map and writes its key, so exactly one value must follow to complete the
// item. The key array has no terminating NUL, hence the view with an explicit length of 1.
void begin(cbor::Writer& w, char letter) {
  w.map(1);
  const char key[1] = {letter};
  w.text(std::string_view(key, 1));
}

// Writes an array head for `len` elements but only the first two of them. With 3 the caller still
// owes the summary or diff; with 2 the payload is complete.
void key_pair(cbor::Writer& w, std::uint64_t len, const CollName& coll, const DocIdRef& id) {
  w.array(len);
  w.text(coll.view());
  w.bytes(id.bytes());
}

// Runs after begin, so an error returned from here leaves at least the map head and letter in `w`.
Result write_payload(const Scheme& s, const Record& record, cbor::Writer& w) {
  return std::visit(
      [&]<class R>(const R& r) -> Result {
        if constexpr (std::is_same_v<R, AssumedRecipientEpochRecord> || std::is_same_v<R, SenderEpochRecord>) {
          w.u64(r.epoch);
        } else if constexpr (std::is_same_v<R, AssumedRecipientBasisRecord>) {
          w.u64(r.basis);
        } else if constexpr (std::is_same_v<R, SummaryRequestsExpectedRecord> ||
                             std::is_same_v<R, SummaryRequestsEnclosedRecord>) {
          w.u64(r.count);
        } else if constexpr (std::is_same_v<R, EndSessionSyncRecord>) {
          w.u64(r.marker);
        } else if constexpr (std::is_same_v<R, AssumedRecipientSubscriptionsRecord>) {
          // One unsigned integer per hash byte, not a byte string: the bytes 01 ff go out as the
          // array [1, 255], which read_payload collects again one by one.
          w.array(r.hash.bytes.size());
          for (std::uint8_t b : r.hash.bytes) w.u64(b);
        } else if constexpr (std::is_same_v<R, SummaryRecord>) {
          key_pair(w, 3, r.coll, r.doc_id);
          if (auto e = crdt::write_cbor(w, r.doc_summary.get()); !e) return serialization(e.error());
        } else if constexpr (std::is_same_v<R, DiffRecord>) {
          key_pair(w, 3, r.coll, r.doc_id);
          if (auto e = crdt::document::serialize_diff(s.diff_form, r.doc_diff.get(), w); !e)
            return serialization(e.error());
        } else if constexpr (std::is_same_v<R, SubscriptionsRecord>) {
          // The V3 form can carry the query set as it stands. The V2 form first goes through a DTO
          // built for this exact version, and a query it cannot express becomes
          // UnsupportedSubscriptionError instead of an item.
          if (s.query_set_form == QuerySetForm::V3) return payloads::write_query_set_v3(w, r.query_set.get());
          auto dto = subscription::dto::v2::QuerySetDto::try_from(r.query_set.get(), s.version);
          if (!dto) return std::unexpected(RecordError::unsupported_subscription(std::move(dto.error())));
          subscription::dto::v2::cbor_encode(w, *dto);
        } else if constexpr (std::is_same_v<R, AddSubscriptionIdRecord> || std::is_same_v<R, RemoveSubscriptionIdRecord> ||
                             std::is_same_v<R, SummaryRequestRecord>) {
          // Priorities are not on the wire.
          key_pair(w, 2, r.coll, r.doc_id);
        } else {
          // NoOp is stopped at the top of encode_record, and a kind without a variant never gets
          // past the lookup there. A kind newly added to a variant table needs its own branch
          // above, or writing it ends here.
          zelto::panic("internal error: a record kind without a variant of its own reached its payload");
        }
        return {};
      },
      record.value());
}

// The variant a key names: the letter as text or one-byte byte string, or the index.
const Variant* variant_of_key(const Scheme& s, const cbor::Item& k) {
  // An index is the position in the variant table: 1 is "u" in version 10 but "e" in version 11.
  // The bound check turns an index past the table, such as 10 in version 10 with its ten variants,
  // into no variant.
  if (k.type == cbor::Type::Unsigned) return k.arg < s.variants.size() ? &s.variants[k.arg] : nullptr;
  if (k.type != cbor::Type::Text && k.type != cbor::Type::Bytes) return nullptr;
  std::string key;
  k.append_to(key);
  return key.size() == 1 ? variant_lettered(s, key[0]) : nullptr;
}

// Reads the value that belongs to kind `c`, or gives nothing if its shape is wrong. Array payloads
// consume their own End here; the End of the surrounding map is left for decode_record to check.
// The id-only subscription records get the default priority, so a priority set by the sender does
// not survive the trip.
std::optional<Record> read_payload(const Scheme& s, detail::ItemReader& r, RecordKind c) {
  constexpr types::Priority kWirePriority{};  // the user level 600
  switch (c) {
    case RecordKind::AssumedRecipientEpoch:
    case RecordKind::AssumedRecipientBasis:
    case RecordKind::SenderEpoch:
    case RecordKind::SummaryRequestsExpected:
    case RecordKind::SummaryRequestsEnclosed:
    case RecordKind::EndSessionSync: {
      auto v = r.u64();
      if (!v) return std::nullopt;
      if (c == RecordKind::AssumedRecipientEpoch) return Record(AssumedRecipientEpochRecord{*v});
      if (c == RecordKind::AssumedRecipientBasis) return Record(AssumedRecipientBasisRecord{*v});
      if (c == RecordKind::SenderEpoch) return Record(SenderEpochRecord{*v});
      if (c == RecordKind::SummaryRequestsExpected) return Record(SummaryRequestsExpectedRecord{*v});
      if (c == RecordKind::SummaryRequestsEnclosed) return Record(SummaryRequestsEnclosedRecord{*v});
      return Record(EndSessionSyncRecord{*v});
    }
    case RecordKind::AssumedRecipientSubscriptions: {
      auto head = r.next_value();
      if (!head || head->type != cbor::Type::Array) return std::nullopt;
      subscription::SubscriptionsRecordHash hash;
      // A definite array stops by count and an indefinite one at its End item. An element above
      // 255 cannot be a hash byte and rejects the whole payload: [1, 256] gives nothing rather
      // than a truncated byte.
      for (std::uint64_t n = 0; head->indefinite || n < head->arg; ++n) {
        auto b = r.next();
        if (!b) return std::nullopt;
        if (b->type == cbor::Type::End) break;
        if (b->type != cbor::Type::Unsigned || b->arg > 0xff) return std::nullopt;
        hash.bytes.push_back(static_cast<std::uint8_t>(b->arg));
      }
      // The indefinite form has already consumed its End in the loop, so asking for another would
      // swallow the End of the map. The definite form still has its End to read.
      if (!head->indefinite && !r.at_end()) return std::nullopt;
      return Record(AssumedRecipientSubscriptionsRecord{std::move(hash)});
    }
    case RecordKind::Summary: {
      if (!r.array(3)) return std::nullopt;
      auto k = r.key();
      if (!k) return std::nullopt;
      auto sum = r.with<crdt::Summary>([](cbor::Reader& rr, const cbor::Item& h) { return crdt::read_summary(rr, h); });
      // array(3) lets an indefinite array through without knowing its length, so this End check is
      // what holds it to exactly three elements.
      if (!sum || !r.at_end()) return std::nullopt;
      return Record(SummaryRecord{std::move(k->first), std::move(k->second), std::move(*sum)});
    }
    case RecordKind::Diff: {
      if (!r.array(3)) return std::nullopt;
      auto k = r.key();
      if (!k) return std::nullopt;
      auto d = r.with<crdt::document::DocumentDiff>(
          [](cbor::Reader& rr, const cbor::Item& h) { return crdt::document::read_document_diff(rr, h); });
      if (!d || !r.at_end()) return std::nullopt;
      return Record(DiffRecord{std::move(k->first), std::move(k->second), std::move(*d)});
    }
    case RecordKind::Subscriptions: {
      if (s.query_set_form == QuerySetForm::V3) {
        auto q = r.with<subscription::SyncQuerySet>(
            [](cbor::Reader& rr, const cbor::Item& h) { return payloads::read_query_set_v3(rr, h); });
        if (!q) return std::nullopt;
        return Record(SubscriptionsRecord{std::move(*q)});
      }
      auto q = r.with<subscription::SyncQuerySet>(
          [](cbor::Reader& rr, const cbor::Item& h) -> std::optional<subscription::SyncQuerySet> {
            subscription::dto::v2::QuerySetDto dto;
            if (!subscription::dto::v2::cbor_decode_buffered(rr, h, dto)) return std::nullopt;
            return dto.to_query_set();
          });
      if (!q) return std::nullopt;
      // g++ 12 at -O3 takes the moved query set for uninitialised inside std::variant's move.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
      return Record(SubscriptionsRecord{std::move(*q)});
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
    case RecordKind::AddSubscriptionId:
    case RecordKind::RemoveSubscriptionId:
    case RecordKind::SummaryRequest: {
      if (!r.array(2)) return std::nullopt;
      auto k = r.key();
      if (!k || !r.at_end()) return std::nullopt;
      if (c == RecordKind::AddSubscriptionId)
        return Record(AddSubscriptionIdRecord{std::move(k->first), std::move(k->second), kWirePriority});
      if (c == RecordKind::RemoveSubscriptionId)
        return Record(RemoveSubscriptionIdRecord{std::move(k->first), std::move(k->second), kWirePriority});
      return Record(SummaryRequestRecord{std::move(k->first), std::move(k->second)});
    }
    default:
      // "n" or "h" as a map key: no record whatever the payload.
      return std::nullopt;
  }
}

}  // namespace

std::expected<void, RecordError> encode_record(const Scheme& s, const Record& record, cbor::Writer& w) {
  const RecordKind kind = record.kind();
  // The check must come before the lookup: the variant tables do hold a NoOp entry, so a NoOp
  // would otherwise start a map and only then fail in write_payload.
  if (kind == RecordKind::NoOp) zelto::panic("NoOp record should never be deliberately sent");
  const Variant* v = variant_carrying(s, kind);
  if (v == nullptr) {
    // Which kinds get here depends on the version: 12 and 13 have a variant for
    // SummaryRequestsExpected and refuse only DiscardDocMetadata, while 8 to 11 refuse both.
    if (refused_when_missing(kind))
      return std::unexpected(RecordError::incompatible(std::string(kind_name(kind)) +
                                                       " should not be sent to peers that do not support it"));
    w.text("n");
    return {};
  }
  begin(w, v->letter);
  return write_payload(s, record, w);
}

Record decode_record(const Scheme& s, cbor::Reader& reader, const cbor::Item& head) {
  // The depth outside this item. A map or array head has already raised the reader's depth by one,
  // so a map read at depth 1 gives base 0, while a plain item such as the text "n" gives the
  // current depth and leaves nothing to skip.
  const std::size_t base = reader.depth() - (head.type == cbor::Type::Map || head.type == cbor::Type::Array ? 1 : 0);
  detail::ItemReader r(reader, Keys::Owned);
  std::optional<Record> read;
  if (head.type == cbor::Type::Map && (head.indefinite || head.arg == 1)) {
    if (auto k = r.next_value()) {
      if (const Variant* v = variant_of_key(s, *k)) {
        read = read_payload(s, r, v->kind);
        // An indefinite map can hold more than one entry. If anything but End follows the payload,
        // the record already read is dropped and the item becomes NoOp.
        if (read && !r.at_end()) read.reset();
      }
    }
  }
  // Runs on success and failure alike. After a full read the depth is back at base and this does
  // nothing; after an early exit it consumes the rest, so that the next read starts at the
  // following item.
  r.skip_to_end(base);
  if (!read) return NoOpRecord{};
  return std::move(*read);
}


}  // namespace zelto::sync_docs::record::compat
