#include "sync_docs/record/v14.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "cbor/reader.h"
#include "crdt/causal/dot.h"
#include "crdt/causal/summary.h"
#include "crdt/diff/diff_tlv.h"
#include "crdt/records/slim_direct.h"
#include "logging/panic.h"
#include "sync_docs/record/payloads.h"
#include "text_utils/utf8.h"
#include "types/overloaded.h"

namespace zelto::sync_docs::record::v14 {

namespace {

using zelto::types::Overloaded;

using Result = std::expected<void, RecordError>;

Result serialization(const cbor::Error& e) { return std::unexpected(RecordError::serialization(e.message)); }

// The one-entry map and its one-letter text key.
constexpr std::size_t kBeginLen = 3;
std::uint8_t* put_begin(std::uint8_t* p, char key) {
  p[0] = 0xa1;
  p[1] = 0x61;
  p[2] = static_cast<std::uint8_t>(key);
  return p + kBeginLen;
}

void begin(cbor::Writer& w, char key) {
  std::uint8_t b[kBeginLen];
  put_begin(b, key);
  w.raw(b);
}

// Number and key records, and the heads of summaries and diffs, are stored straight into the
// writer's buffer: their size is bounded up front, so the buffer grows once and is cut back to
// what was written, instead of an append per item.
Result unsigned_record(cbor::Writer& w, char key, std::uint64_t v) {
  auto& out = w.buffer();
  const std::size_t at = out.size();
  out.resize(at + kBeginLen + cbor::kMaxHeadLen);
  std::uint8_t* p = put_begin(out.data() + at, key);
  p += cbor::encode_head(p, cbor::Major::Unsigned, v);
  out.resize(static_cast<std::size_t>(p - out.data()));
  return {};
}

void key_pair(cbor::Writer& w, char key, std::size_t len, const CollName& coll, const DocIdRef& id) {
  const std::string_view name = coll.view();
  const auto id_bytes = id.bytes();
  auto& out = w.buffer();
  const std::size_t at = out.size();
  out.resize(at + kBeginLen + 1 + 2 * cbor::kMaxHeadLen + name.size() + id_bytes.size());
  std::uint8_t* p = put_begin(out.data() + at, key);
  p += cbor::encode_head(p, cbor::Major::Array, len);
  p += cbor::encode_head(p, cbor::Major::Text, name.size());
  if (!name.empty()) std::memcpy(p, name.data(), name.size());
  p += name.size();
  p += cbor::encode_head(p, cbor::Major::Bytes, id_bytes.size());
  if (!id_bytes.empty()) std::memcpy(p, id_bytes.data(), id_bytes.size());
  p += id_bytes.size();
  out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace

std::expected<void, RecordError> encode_record(const Record& record, const EncodingOptions& options,
                                               cbor::Writer& w) {
  return std::visit(
      Overloaded{
          [&](const AssumedRecipientEpochRecord&) -> Result {
            w.text("n");
            return {};
          },
          [&](const AssumedRecipientSubscriptionsRecord&) -> Result {
            w.text("n");
            return {};
          },
          [&](const AssumedRecipientBasisRecord& r) { return unsigned_record(w, 'm', r.basis); },
          [&](const SenderEpochRecord& r) { return unsigned_record(w, 'e', r.epoch); },
          [&](const DiscardDocMetadataRecord& r) -> Result {
            begin(w, 'f');
            return payloads::write_discard_filter(w, r.filter);
          },
          [&](const SummaryRecord& r) -> Result {
            key_pair(w, 's', 3, r.coll, r.doc_id);
            if (auto s = crdt::write_cbor(w, r.doc_summary.get()); !s) return serialization(s.error());
            return {};
          },
          [&](const DiffRecord& r) -> Result {
            key_pair(w, 'd', 3, r.coll, r.doc_id);
            auto s = options.accepts_arkv_diffs ? crdt::document::ContainerTLVArkv::serialize_diff(r.doc_diff.get(), w)
                                                : crdt::document::ContainerTLV::serialize_diff(r.doc_diff.get(), w);
            if (!s) return serialization(s.error());
            return {};
          },
          [&](const SubscriptionsRecord& r) -> Result {
            begin(w, 'b');
            return payloads::write_query_set_v3(w, r.query_set.get());
          },
          [&](const AddSubscriptionIdRecord& r) -> Result {
            key_pair(w, 'a', 2, r.coll, r.doc_id);
            return {};
          },
          [&](const RemoveSubscriptionIdRecord& r) -> Result {
            key_pair(w, 'r', 2, r.coll, r.doc_id);
            return {};
          },
          [&](const SummaryRequestsExpectedRecord& r) { return unsigned_record(w, 'p', r.count); },
          [&](const SummaryRequestRecord& r) -> Result {
            key_pair(w, 'q', 2, r.coll, r.doc_id);
            return {};
          },
          [&](const SummaryRequestsEnclosedRecord& r) { return unsigned_record(w, 'u', r.count); },
          [&](const EndSessionSyncRecord& r) { return unsigned_record(w, 'z', r.marker); },
          [&](const UpdateFilePriorityRecord&) -> Result {
            w.text("n");
            return {};
          },
          [&](const PropagationTraceRecord& r) -> Result {
            const auto& key = r.info.key;
            begin(w, 't');
            w.array(4);
            w.text(key.coll_name ? std::string_view(*key.coll_name) : std::string_view());
            w.bytes(key.doc_id.bytes());
            if (auto s = crdt::write_cbor(w, key.dot); !s) return serialization(s.error());
            if (r.info.trace_context) {
              w.map(r.info.trace_context->size());
              for (const auto& [k, v] : *r.info.trace_context) {
                w.text(k);
                w.text(v);
              }
            } else {
              w.null();
            }
            return {};
          },
          [&](const NoOpRecord&) -> Result { zelto::panic("NoOp record should never be deliberately sent"); },
      },
      record.value());
}

// ---- Reading -----------------------------------------------------------------------------------

namespace {
using detail::checked_id;
using detail::ItemReader;
using detail::valid_id_bytes;

// Collection names are nearly always ASCII: checked inline, the rest by the full UTF-8 check.
bool valid_name(std::span<const std::uint8_t> name) {
  std::uint8_t high = 0;
  for (auto c : name) high |= c;
  return high < 0x80 || text_utils::is_utf8(name);
}

constexpr std::string_view kLetters = "mefsdbarpquztn";

// The records that carry only a number ('e m p u z') or a key ('a r q'), built in `out`; both
// readings, the direct one and the item-wise one, make them here.
void emplace_number_record(char key, std::uint64_t v, Record::Value& out) {
  switch (key) {
    case 'e': out.emplace<SenderEpochRecord>(SenderEpochRecord{v}); return;
    case 'm': out.emplace<AssumedRecipientBasisRecord>(AssumedRecipientBasisRecord{v}); return;
    case 'p': out.emplace<SummaryRequestsExpectedRecord>(SummaryRequestsExpectedRecord{v}); return;
    case 'u': out.emplace<SummaryRequestsEnclosedRecord>(SummaryRequestsEnclosedRecord{v}); return;
    case 'z': out.emplace<EndSessionSyncRecord>(EndSessionSyncRecord{v}); return;
    default: panic("internal error: not the letter of a number record");
  }
}

// A borrowed id handed to a record's initialiser: the record's own id is made from it in place.
struct BorrowedId {
  std::span<const std::uint8_t> bytes;
  operator DocIdRef() const { return DocIdRef::borrowed(bytes); }  // NOLINT: converts where the record is built
};

// The key's parts initialise the record's members where it lands (a name as a view, an id as
// BorrowedId), so a borrowed key is built without a temporary record.
template <class Coll, class Id>
[[gnu::always_inline]] inline void emplace_key_record(char key, Coll&& coll, Id&& id, Record::Value& out) {
  constexpr types::Priority kWirePriority{};  // the user level 600: priorities are not on the wire
  switch (key) {
    case 'a':
      out.emplace<AddSubscriptionIdRecord>(std::forward<Coll>(coll), std::forward<Id>(id), kWirePriority);
      return;
    case 'r':
      out.emplace<RemoveSubscriptionIdRecord>(std::forward<Coll>(coll), std::forward<Id>(id), kWirePriority);
      return;
    case 'q': out.emplace<SummaryRequestRecord>(std::forward<Coll>(coll), std::forward<Id>(id)); return;
    default: panic("internal error: not the letter of a key record");
  }
}

std::optional<char> variant_key(const cbor::Item& k) {
  if (k.type == cbor::Type::Unsigned) {
    if (k.arg < kLetters.size()) return kLetters[static_cast<std::size_t>(k.arg)];
    return std::nullopt;
  }
  if (k.type == cbor::Type::Text || k.type == cbor::Type::Bytes) {
    // A one-letter key is nearly always a definite string; chunked ones are joined.
    char c = 0;
    std::size_t len = 0;
    if (!k.indefinite) {
      len = k.data.size();
      if (len == 1) c = static_cast<char>(k.data[0]);
    } else {
      std::string s;
      k.append_to(s);
      len = s.size();
      if (len == 1) c = s[0];
    }
    if (len == 1 && kLetters.find(c) != std::string_view::npos) return c;
  }
  return std::nullopt;
}

// Reads the payload of the record `key` names into `out`, which the record is built in (no
// record is moved on the way); false when the payload does not have the record's shape.
bool payload(ItemReader& r, char key, Record::Value& out) {
  switch (key) {
    case 'm':
    case 'e':
    case 'p':
    case 'u':
    case 'z': {
      auto v = r.u64();
      if (!v) return false;
      emplace_number_record(key, *v, out);
      return true;
    }
    case 'f': {
      auto f = r.with<discard_filter::MetadataDiscardFilter>(
          [](cbor::Reader& rr, const cbor::Item& h) { return payloads::read_discard_filter(rr, h); });
      if (!f) return false;
      out.emplace<DiscardDocMetadataRecord>(DiscardDocMetadataRecord{std::move(*f)});
      return true;
    }
    case 'b': {
      auto q = r.with<subscription::SyncQuerySet>(
          [](cbor::Reader& rr, const cbor::Item& h) { return payloads::read_query_set_v3(rr, h); });
      if (!q) return false;
      out.emplace<SubscriptionsRecord>(SubscriptionsRecord{std::move(*q)});
      return true;
    }
    case 's': {
      if (!r.array(3)) return false;
      auto k = r.key();
      if (!k) return false;
      auto s = r.with<crdt::Summary>([](cbor::Reader& rr, const cbor::Item& h) { return crdt::read_summary(rr, h); });
      if (!s || !r.at_end()) return false;
      out.emplace<SummaryRecord>(std::move(k->first), std::move(k->second), std::move(*s));
      return true;
    }
    case 'd': {
      if (!r.array(3)) return false;
      auto k = r.key();
      if (!k) return false;
      auto d = r.with<crdt::document::DocumentDiff>(
          [](cbor::Reader& rr, const cbor::Item& h) { return crdt::document::read_document_diff(rr, h); });
      if (!d || !r.at_end()) return false;
      out.emplace<DiffRecord>(std::move(k->first), std::move(k->second), std::move(*d));
      return true;
    }
    case 'a':
    case 'r':
    case 'q': {
      if (!r.array(2)) return false;
      auto k = r.key();
      if (!k || !r.at_end()) return false;
      emplace_key_record(key, std::move(k->first), std::move(k->second), out);
      return true;
    }
    case 't': {
      if (!r.array(4)) return false;
      auto k = r.key();
      if (!k) return false;
      auto dot = r.with<crdt::Dot>([](cbor::Reader& rr, const cbor::Item& h) { return crdt::read_dot(rr, h); });
      if (!dot) return false;
      auto ctx = r.trace_context();
      if (!ctx || !r.at_end()) return false;
      store::propagation::PropagationTraceInfo info{
          {std::make_shared<const std::string>(k->first.view()), k->second.to_owned(), *dot}, std::move(*ctx)};
      out.emplace<PropagationTraceRecord>(PropagationTraceRecord{std::move(info)});
      return true;
    }
    default:
      // "n" with a payload, or a letter of another version.
      return false;
  }
}

}  // namespace

namespace {

// The direct path for the records that carry only a number or a key, most of a file's records
// by count, and for summary and diff records: their bytes are decoded where they lie, without
// an item per field. It takes only what it can settle completely (definite heads within the
// input, valid UTF-8, a valid id, a summary as the writers make it, diff bytes that decode);
// anything else is left untouched for the item-wise reading, which alone gives NoOp or finds
// the fault, so what both read is the same.
class Direct {
 public:
  explicit Direct(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t pos() const { return p_; }
  bool byte(std::uint8_t b) {
    if (p_ >= in_.size() || in_[p_] != b) return false;
    ++p_;
    return true;
  }
  std::optional<std::uint8_t> any() {
    if (p_ >= in_.size()) return std::nullopt;
    return in_[p_++];
  }
  // A definite head of `major` (any width, as the item-wise reading takes).
  std::optional<std::uint64_t> head(std::uint8_t major) {
    if (p_ >= in_.size() || in_[p_] >> 5 != major) return std::nullopt;
    const std::uint8_t info = in_[p_] & 0x1f;
    if (info < 24) {
      ++p_;
      return info;
    }
    if (info > 27) return std::nullopt;
    const std::size_t n = std::size_t{1} << (info - 24);
    if (n >= in_.size() - p_) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 1; i <= n; ++i) v = (v << 8) | in_[p_ + i];
    p_ += 1 + n;
    return v;
  }
  std::span<const std::uint8_t> rest() const { return in_.subspan(p_); }
  void advance(std::size_t n) { p_ += n; }
  std::optional<std::span<const std::uint8_t>> string(std::uint8_t major) {
    const std::size_t at = p_;
    auto len = head(major);
    if (!len || *len > in_.size() - p_) {
      p_ = at;
      return std::nullopt;
    }
    auto s = in_.subspan(p_, static_cast<std::size_t>(*len));
    p_ += s.size();
    return s;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t p_ = 0;
};

// The payload of a summary or diff record: the key, then the summary as the writers make it
// (any other form is left to read_summary) or the diff's TLV bytes, kept undecoded (bytes that
// hold no diff are left to the item-wise reading, which makes the record NoOp). Kept out of line:
// the number and key records, most of a file's records, take the short road without it.
[[gnu::noinline]] bool summary_or_diff(Direct& d, char key, Record::Value& value) {
  if (!d.byte(0x83)) return false;
  auto coll = d.string(3);
  if (!coll || !valid_name(*coll)) return false;
  auto id_bytes = d.string(2);
  if (!id_bytes) return false;
  auto id = checked_id(*id_bytes);
  if (!id) return false;
  auto name = [&] { return CollName::owned(std::string(reinterpret_cast<const char*>(coll->data()), coll->size())); };
  if (key == 's') {
    crdt::Summary summary;
    auto used = crdt::slim_direct::read_summary_prefix(d.rest(), summary);
    if (!used) return false;
    d.advance(*used);
    value.emplace<SummaryRecord>(name(), DocIdRef(std::move(*id)), std::move(summary));
    return true;
  }
  auto tlv = d.string(2);
  if (!tlv) return false;
  auto diff = crdt::document::DocumentDiff::from_bytes(*tlv);
  if (!diff) return false;
  value.emplace<DiffRecord>(name(), DocIdRef(std::move(*id)), std::move(*diff));
  return true;
}

// The record whose body (what follows its one-entry map head) starts `in`, when the direct path
// can read it: the body's length, or 0 with `out` untouched.
std::size_t decode_direct_body(std::span<const std::uint8_t> in, Record& out, Keys keys) {
  Direct d(in);
  if (!d.byte(0x61)) return 0;  // the one-letter text key
  auto letter = d.any();
  if (!letter) return 0;
  const char key = static_cast<char>(*letter);
  auto& value = out.value();
  switch (key) {
    case 'e':
    case 'm':
    case 'p':
    case 'u':
    case 'z': {
      auto v = d.head(0);
      if (!v) return 0;
      emplace_number_record(key, *v, value);
      break;
    }
    case 'a':
    case 'r':
    case 'q': {
      if (!d.byte(0x82)) return 0;
      auto coll = d.string(3);
      if (!coll || !valid_name(*coll)) return 0;
      auto id_bytes = d.string(2);
      if (!id_bytes) return 0;
      const std::string_view name(reinterpret_cast<const char*>(coll->data()), coll->size());
      if (keys == Keys::Borrowed) {
        if (!valid_id_bytes(*id_bytes)) return 0;
        emplace_key_record(key, name, BorrowedId{*id_bytes}, value);
        break;
      }
      auto id = checked_id(*id_bytes);
      if (!id) return 0;
      emplace_key_record(key, CollName::owned(std::string(name)), DocIdRef(std::move(*id)), value);
      break;
    }
    case 's':
    case 'd':
      if (!summary_or_diff(d, key, value)) return 0;
      break;
    default:
      return 0;
  }
  return d.pos();
}

// The record whose map head the reader just returned, when the direct path can read it; the
// reader then stands after the item.
bool decode_direct(cbor::Reader& reader, const cbor::Item& head, Record& out, Keys keys) {
  if (head.type != cbor::Type::Map || head.indefinite || head.arg != 1 || head.tag_count != 0) return false;
  const std::size_t start = reader.position();
  const std::size_t n = decode_direct_body(reader.input().subspan(start), out, keys);
  if (n == 0) return false;
  reader.close_decoded(start + n);
  return true;
}

}  // namespace

std::size_t decode_direct_front(std::span<const std::uint8_t> in, Record& out) {
  // The one-entry map head, definite and untagged, as decode_direct takes it from the reader.
  if (in.empty() || in[0] != 0xa1) return 0;
  const std::size_t n = decode_direct_body(in.subspan(1), out, Keys::Borrowed);
  return n == 0 ? 0 : 1 + n;
}

void decode_record_into(cbor::Reader& reader, const cbor::Item& head, Record& out, bool* clean, Keys keys) {
  if (decode_direct(reader, head, out, keys)) {
    if (clean) *clean = true;
    return;
  }
  decode_record_itemwise_into(reader, head, out, clean, keys);
}

void decode_record_itemwise_into(cbor::Reader& reader, const cbor::Item& head, Record& out, bool* clean,
                                 Keys keys) {
  const std::size_t base = reader.depth() - (head.type == cbor::Type::Map || head.type == cbor::Type::Array ? 1 : 0);
  ItemReader r(reader, keys);
  bool read = false;
  if (head.type == cbor::Type::Map && (head.indefinite || head.arg == 1)) {
    if (auto k = r.next_value()) {
      if (auto key = variant_key(*k)) read = payload(r, *key, out.value()) && r.at_end();
    }
  }
  r.skip_to_end(base);
  if (clean) *clean = r.clean();
  if (!read) out.value().emplace<NoOpRecord>();
}

Record decode_record(cbor::Reader& reader, const cbor::Item& head, bool* clean) {
  Record rec = NoOpRecord{};
  decode_record_into(reader, head, rec, clean);
  return rec;
}

Record decode_record(std::span<const std::uint8_t> item) {
  cbor::Reader reader(item);
  auto head = reader.next();
  if (!head || head->type == cbor::Type::End) return NoOpRecord{};
  Record rec = decode_record(reader, *head);
  if (!reader.finish()) return NoOpRecord{};
  return rec;
}

}  // namespace zelto::sync_docs::record::v14
