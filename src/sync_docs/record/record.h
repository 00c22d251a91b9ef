#pragma once
// The native update-file record: what the update creator hands the writer and what the reader
// yields, whatever record version travels on the wire.
//
// While an update is built, records borrow collection names, document ids and summaries from
// the caller's data; a borrowed record must not outlive what it borrows. into_deep_owned() gives
// a copy that owns everything (for the protocol tracer). Records read from a file own their
// payloads and borrow their collection names and document ids from the reader's buffer until
// the next record is read; into_owned() keeps one longer.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "crdt/causal/summary.h"
#include "crdt/diff/versioned_diff.h"
#include "store/propagation.h"
#include "sync_docs/discard_filter/discard_filter.h"
#include "sync_docs/subscription/query_set.h"
#include "types/ids/document_id.h"
#include "types/ids/priority.h"


namespace zelto::sync_docs::record {

// A collection name, borrowed or owned. A borrowed name holds no string of its own, so a
// temporary record built in a co_await argument owns no memory: g++ 12 mishandles the string
// members of such temporaries (seen as an invalid free when every name held one).
class CollName {
 public:
  CollName(std::string_view borrowed) : v_(borrowed) {}                 // NOLINT: borrowing is the common case
  CollName(const char* borrowed) : v_(std::string_view(borrowed)) {}  // NOLINT
  static CollName owned(std::string name) {
    CollName c;
    c.v_ = std::move(name);
    return c;
  }
  std::string_view view() const {
    if (auto* s = std::get_if<std::string>(&v_)) return *s;
    return std::get<std::string_view>(v_);
  }
  bool is_owned() const noexcept { return std::holds_alternative<std::string>(v_); }
  CollName deep_owned() const { return owned(std::string(view())); }
  // An owned name moves over; a borrowed one is copied.
  CollName into_owned() && {
    if (auto* s = std::get_if<std::string>(&v_)) return owned(std::move(*s));
    return deep_owned();
  }
  friend bool operator==(const CollName& a, const CollName& b) { return a.view() == b.view(); }

 private:
  CollName() = default;
  std::variant<std::string_view, std::string> v_;
};

// A document id as its TLV bytes: borrowed from validated bytes, or an owned id (whose bytes
// may sit inside the id, so they are asked of it each time rather than kept as a span that a
// move would leave behind).
class DocIdRef {
 public:
  DocIdRef(types::DocumentId id) : id_(std::move(id)) {}  // NOLINT
  // The caller guarantees that the bytes are a valid id's envelope.
  static DocIdRef borrowed(std::span<const std::uint8_t> tlv_bytes) { return DocIdRef(tlv_bytes); }
  static DocIdRef borrowed(const types::DocumentId& id) { return borrowed(id.bytes()); }
  std::span<const std::uint8_t> bytes() const { return id_ ? id_->bytes() : bytes_; }
  bool is_owned() const noexcept { return id_.has_value(); }
  // An owned id; borrowed bytes were validated when borrowed, so they are not checked again.
  types::DocumentId to_owned() const {
    if (id_) return *id_;
    return types::DocumentId::from_tlv_unchecked(bytes_);
  }
  friend bool operator==(const DocIdRef& a, const DocIdRef& b) { return std::ranges::equal(a.bytes(), b.bytes()); }

 private:
  explicit DocIdRef(std::span<const std::uint8_t> tlv_bytes) : bytes_(tlv_bytes) {}
  std::optional<types::DocumentId> id_;
  std::span<const std::uint8_t> bytes_;
};

// A value borrowed from the caller or owned by the record.
template <class T>
class Held {
 public:
  Held(T owned) : v_(std::move(owned)) {}  // NOLINT
  static Held borrowed(const T& v) {
    Held h;
    h.v_ = &v;
    return h;
  }
  const T& get() const {
    if (auto* p = std::get_if<const T*>(&v_)) return **p;
    return std::get<T>(v_);
  }
  bool is_owned() const noexcept { return std::holds_alternative<T>(v_); }
  Held deep_owned() const { return Held(T(get())); }
  // An owned value moves over; a borrowed one is copied.
  Held into_owned() && {
    if (auto* v = std::get_if<T>(&v_)) return Held(std::move(*v));
    return deep_owned();
  }
  // The owned value, for a holder that gives it away; none when borrowed.
  T* owned_mut() noexcept { return std::get_if<T>(&v_); }
  friend bool operator==(const Held& a, const Held& b) { return a.get() == b.get(); }

 private:
  Held() : v_(static_cast<const T*>(nullptr)) {}
  std::variant<const T*, T> v_;
};

struct AssumedRecipientEpochRecord {
  std::uint64_t epoch = 0;
  friend bool operator==(const AssumedRecipientEpochRecord&, const AssumedRecipientEpochRecord&) = default;
};
struct AssumedRecipientSubscriptionsRecord {
  subscription::SubscriptionsRecordHash hash;
  friend bool operator==(const AssumedRecipientSubscriptionsRecord&, const AssumedRecipientSubscriptionsRecord&) = default;
};
struct AssumedRecipientBasisRecord {
  std::uint64_t basis = 0;  // a session-sync marker
  friend bool operator==(const AssumedRecipientBasisRecord&, const AssumedRecipientBasisRecord&) = default;
};
struct SenderEpochRecord {
  std::uint64_t epoch = 0;
  friend bool operator==(const SenderEpochRecord&, const SenderEpochRecord&) = default;
};
struct DiscardDocMetadataRecord {
  discard_filter::MetadataDiscardFilter filter;
  friend bool operator==(const DiscardDocMetadataRecord&, const DiscardDocMetadataRecord&) = default;
};
struct SummaryRecord {
  CollName coll;
  DocIdRef doc_id;
  Held<crdt::Summary> doc_summary;
  friend bool operator==(const SummaryRecord&, const SummaryRecord&) = default;
};
struct DiffRecord {
  CollName coll;
  DocIdRef doc_id;
  Held<crdt::document::DocumentDiff> doc_diff;
};
struct SubscriptionsRecord {
  Held<subscription::SyncQuerySet> query_set;
};
struct AddSubscriptionIdRecord {
  CollName coll;
  DocIdRef doc_id;
  types::Priority priority;
  friend bool operator==(const AddSubscriptionIdRecord&, const AddSubscriptionIdRecord&) = default;
};
struct RemoveSubscriptionIdRecord {
  CollName coll;
  DocIdRef doc_id;
  types::Priority priority;
  friend bool operator==(const RemoveSubscriptionIdRecord&, const RemoveSubscriptionIdRecord&) = default;
};
struct SummaryRequestsExpectedRecord {
  std::uint64_t count = 0;
  friend bool operator==(const SummaryRequestsExpectedRecord&, const SummaryRequestsExpectedRecord&) = default;
};
struct SummaryRequestRecord {
  CollName coll;
  DocIdRef doc_id;
  friend bool operator==(const SummaryRequestRecord&, const SummaryRequestRecord&) = default;
};
struct SummaryRequestsEnclosedRecord {
  std::uint64_t count = 0;
  friend bool operator==(const SummaryRequestsEnclosedRecord&, const SummaryRequestsEnclosedRecord&) = default;
};
struct EndSessionSyncRecord {
  std::uint64_t marker = 0;  // the session-sync marker the update ends
  friend bool operator==(const EndSessionSyncRecord&, const EndSessionSyncRecord&) = default;
};
// The update file's priority: system (code 399) or a user level. It never leaves the peer.
struct UpdateFilePriorityRecord {
  types::Priority priority;
  friend bool operator==(const UpdateFilePriorityRecord&, const UpdateFilePriorityRecord&) = default;
};
struct PropagationTraceRecord {
  store::propagation::PropagationTraceInfo info;
};
struct NoOpRecord {
  friend bool operator==(const NoOpRecord&, const NoOpRecord&) = default;
};

// The record kinds, in the order of the record's alternatives.
enum class RecordKind : std::uint8_t {
  AssumedRecipientEpoch,
  AssumedRecipientSubscriptions,
  AssumedRecipientBasis,
  SenderEpoch,
  DiscardDocMetadata,
  Summary,
  Diff,
  Subscriptions,
  AddSubscriptionId,
  RemoveSubscriptionId,
  SummaryRequestsExpected,
  SummaryRequest,
  SummaryRequestsEnclosed,
  EndSessionSync,
  UpdateFilePriority,
  PropagationTrace,
  NoOp,
};
std::string_view kind_name(RecordKind kind);

class Record {
 public:
  using Value = std::variant<AssumedRecipientEpochRecord, AssumedRecipientSubscriptionsRecord,
                             AssumedRecipientBasisRecord, SenderEpochRecord, DiscardDocMetadataRecord, SummaryRecord,
                             DiffRecord, SubscriptionsRecord, AddSubscriptionIdRecord, RemoveSubscriptionIdRecord,
                             SummaryRequestsExpectedRecord, SummaryRequestRecord, SummaryRequestsEnclosedRecord,
                             EndSessionSyncRecord, UpdateFilePriorityRecord, PropagationTraceRecord, NoOpRecord>;

  template <class R>
    requires std::is_constructible_v<Value, R&&>
  Record(R&& r) : v_(std::forward<R>(r)) {}  // NOLINT: every record kind converts

  RecordKind kind() const noexcept { return static_cast<RecordKind>(v_.index()); }
  const Value& value() const noexcept { return v_; }
  Value& value() noexcept { return v_; }
  Value into_value() && { return std::move(v_); }
  template <class R>
  const R* get_if() const noexcept {
    return std::get_if<R>(&v_);
  }

  // The same record owning every part: names and ids copied, summaries, diffs and query sets
  // cloned (an owned diff moves over); the trace key shares its parts.
  Record into_deep_owned() &&;
  Record deep_owned() const;
  // The same record owning its names and ids (borrowed ones copied); summaries, diffs and query
  // sets it owns move over, borrowed ones are copied.
  Record into_owned() &&;

  // The kind and its content, for logs and test failures.
  std::string debug() const;

 private:
  Value v_;
};

}  // namespace zelto::sync_docs::record
