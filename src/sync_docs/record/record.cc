/*
 * Turns records that borrow from a caller's data or a reader's buffer into records that own their
 * parts, and renders records as text. Both full conversions visit the variant: kinds with a name,
 * id, summary, diff or query set have a handler of their own, and a generic last handler passes
 * the other kinds on as they are. deep_owned copies and leaves its source intact, into_owned moves
 * what is already owned, and into_deep_owned moves only an owned diff.
 */
#include "sync_docs/record/record.h"
#include "types/overloaded.h"

#include <fmt/format.h>

namespace zelto::sync_docs::record {

namespace {
using zelto::types::Overloaded;

// Writes two lowercase digits per byte and keeps leading zeros, so the bytes 10 and 255 give
// "0aff" and the reserved size is exact.
std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The {:?} format quotes and escapes the name, so a quote or line break in it can't blur the log
// line.
std::string key_debug(const CollName& coll, const DocIdRef& id) {
  return fmt::format("coll: {:?}, doc_id: {}", coll.view(), hex(id.bytes()));
}
}  // namespace

// Record::kind() casts the variant's index to RecordKind, so these names are right only while the
// enum and Record::Value list the kinds in the same order.
std::string_view kind_name(RecordKind kind) {
  switch (kind) {
    case RecordKind::AssumedRecipientEpoch: return "AssumedRecipientEpoch";
    case RecordKind::AssumedRecipientSubscriptions: return "AssumedRecipientSubscriptions";
    case RecordKind::AssumedRecipientBasis: return "AssumedRecipientBasis";
    case RecordKind::SenderEpoch: return "SenderEpoch";
    case RecordKind::DiscardDocMetadata: return "DiscardDocMetadata";
    case RecordKind::Summary: return "Summary";
    case RecordKind::Diff: return "Diff";
    case RecordKind::Subscriptions: return "Subscriptions";
    case RecordKind::AddSubscriptionId: return "AddSubscriptionId";
    case RecordKind::RemoveSubscriptionId: return "RemoveSubscriptionId";
    case RecordKind::SummaryRequestsExpected: return "SummaryRequestsExpected";
    case RecordKind::SummaryRequest: return "SummaryRequest";
    case RecordKind::SummaryRequestsEnclosed: return "SummaryRequestsEnclosed";
    case RecordKind::EndSessionSync: return "EndSessionSync";
    case RecordKind::UpdateFilePriority: return "UpdateFilePriority";
    case RecordKind::PropagationTrace: return "PropagationTrace";
    case RecordKind::NoOp: return "NoOp";
  }
  // Reached only by a value outside the enumerators; with no default case above, a compiler can
  // warn about a kind that was added without a name.
  return "Unknown";
}

// Copies even the parts that are already owned. A new kind that can borrow needs its own handler
// here: the generic one would copy its views and pointers as they are, and the result would dangle
// once the lender is gone.
Record Record::deep_owned() const {
  return std::visit(
      Overloaded{
          [](const SummaryRecord& r) -> Record {
            return SummaryRecord{r.coll.deep_owned(), r.doc_id.to_owned(), r.doc_summary.deep_owned()};
          },
          [](const DiffRecord& r) -> Record {
            return DiffRecord{r.coll.deep_owned(), r.doc_id.to_owned(), r.doc_diff.deep_owned()};
          },
          [](const AddSubscriptionIdRecord& r) -> Record {
            return AddSubscriptionIdRecord{r.coll.deep_owned(), r.doc_id.to_owned(), r.priority};
          },
          [](const RemoveSubscriptionIdRecord& r) -> Record {
            return RemoveSubscriptionIdRecord{r.coll.deep_owned(), r.doc_id.to_owned(), r.priority};
          },
          [](const SummaryRequestRecord& r) -> Record {
            return SummaryRequestRecord{r.coll.deep_owned(), r.doc_id.to_owned()};
          },
          [](const SubscriptionsRecord& r) -> Record { return SubscriptionsRecord{r.query_set.deep_owned()}; },
          [](const auto& r) -> Record { return r; },
      },
      v_);
}

// Saves cloning an owned diff. The collection name and id are copied even when owned.
Record Record::into_deep_owned() && {
  if (auto* d = std::get_if<DiffRecord>(&v_)) {
    // The diff moves over; only the borrowed key parts are copied.
    return DiffRecord{d->coll.deep_owned(), d->doc_id.to_owned(), std::move(d->doc_diff).into_owned()};
  }
  // The other kinds take the const copying path, so this record keeps its content although it was
  // called as an rvalue.
  return deep_owned();
}

// The handlers must take their record by &&. With a const reference, the generic auto&& handler
// would be the better match for the moved variant, and borrowed names and ids would pass through
// unowned.
Record Record::into_owned() && {
  return std::visit(
      Overloaded{
          [](SummaryRecord&& r) -> Record {
            // to_owned() has no moving form, so an id is copied even when owned, while the name
            // and summary move if the record owns them.
            return SummaryRecord{std::move(r.coll).into_owned(), r.doc_id.to_owned(), std::move(r.doc_summary).into_owned()};
          },
          [](DiffRecord&& r) -> Record {
            return DiffRecord{std::move(r.coll).into_owned(), r.doc_id.to_owned(), std::move(r.doc_diff).into_owned()};
          },
          [](AddSubscriptionIdRecord&& r) -> Record {
            return AddSubscriptionIdRecord{std::move(r.coll).into_owned(), r.doc_id.to_owned(), r.priority};
          },
          [](RemoveSubscriptionIdRecord&& r) -> Record {
            return RemoveSubscriptionIdRecord{std::move(r.coll).into_owned(), r.doc_id.to_owned(), r.priority};
          },
          [](SummaryRequestRecord&& r) -> Record {
            return SummaryRequestRecord{std::move(r.coll).into_owned(), r.doc_id.to_owned()};
          },
          [](SubscriptionsRecord&& r) -> Record { return SubscriptionsRecord{std::move(r.query_set).into_owned()}; },
          [](auto&& r) -> Record { return std::move(r); },
      },
      std::move(v_));
}

// Gives the kind's name around its content: sender epoch 7 prints as "SenderEpoch(7)", a no-op as
// "NoOp()". There is no generic handler, so a new kind doesn't compile until it gets one, and each
// handler must return std::string because std::visit wants a single result type.
std::string Record::debug() const {
  std::string content = std::visit(
      Overloaded{
          [](const AssumedRecipientEpochRecord& r) { return fmt::format("{}", r.epoch); },
          [](const AssumedRecipientSubscriptionsRecord& r) { return hex(r.hash.bytes); },
          [](const AssumedRecipientBasisRecord& r) { return fmt::format("{}", r.basis); },
          [](const SenderEpochRecord& r) { return fmt::format("{}", r.epoch); },
          [](const DiscardDocMetadataRecord& r) {
            const auto& f = r.filter.flags;
            // The flags print without names; only their position in the brackets tells them apart,
            // so the order of the arguments matters to whoever reads the log.
            return fmt::format("everything: {}, flags: [{}, {}, {}]", r.filter.scope.is_everything(),
                               f.receiver_discards_remote_summaries, f.receiver_discards_remote_id_subs,
                               f.sender_discards_remote_summaries);
          },
          [](const SummaryRecord& r) {
            return key_debug(r.coll, r.doc_id) + ", doc_summary: " + r.doc_summary.get().debug();
          },
          [](const DiffRecord& r) { return key_debug(r.coll, r.doc_id); },
          [](const SubscriptionsRecord& r) {
            // Only the number of queries is printed, not their content, which keeps the line short
            // for large sets.
            const auto& q = r.query_set.get();
            return fmt::format("everything: {}, collections: {}", q.everything.has_value(), q.queries.size());
          },
          [](const AddSubscriptionIdRecord& r) {
            return key_debug(r.coll, r.doc_id) + fmt::format(", priority: {}", r.priority.code);
          },
          [](const RemoveSubscriptionIdRecord& r) {
            return key_debug(r.coll, r.doc_id) + fmt::format(", priority: {}", r.priority.code);
          },
          [](const SummaryRequestsExpectedRecord& r) { return fmt::format("{}", r.count); },
          [](const SummaryRequestRecord& r) { return key_debug(r.coll, r.doc_id); },
          [](const SummaryRequestsEnclosedRecord& r) { return fmt::format("{}", r.count); },
          [](const EndSessionSyncRecord& r) { return fmt::format("{}", r.marker); },
          [](const UpdateFilePriorityRecord& r) { return fmt::format("{}", r.priority.code); },
          [](const PropagationTraceRecord& r) { return r.info.debug(); },
          [](const NoOpRecord&) { return std::string(); },
      },
      v_);
  return std::string(kind_name(kind())) + "(" + content + ")";
}

}  // namespace zelto::sync_docs::record
