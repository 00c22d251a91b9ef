/*
 * Turns session messages and update-file records into INFO log lines. A message is formatted and
 * logged at once, while records go into an ordered list of entries, each either a run (a kind and
 * a count) or a whole record. Nothing about records reaches the log until finalize renders the
 * list to text, emits one event per entry and empties it. The adapter returned by record_tracer
 * puts this behind the RecordTracer interface, whose finalize takes no direction, so the direction
 * is fixed at construction.
 */
#include "sync_docs/protocol_tracer/protocol_tracer.h"

#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "zql_parser/lexer/log_text.h"

namespace zelto::sync_docs::protocol_tracer {

namespace {

using record::RecordKind;

// The kinds whose records are counted per run rather than kept one by one.
bool counted_in_runs(RecordKind kind) noexcept {
  switch (kind) {
    case RecordKind::Summary:
    case RecordKind::Diff:
    case RecordKind::AddSubscriptionId:
    case RecordKind::RemoveSubscriptionId:
    case RecordKind::SummaryRequest:
      return true;
    // A kind not listed above, including one added later, is kept whole and logged through its
    // full debug text.
    default:
      return false;
  }
}

class WriterTracer final : public record::RecordTracer {
 public:
  WriterTracer(protocol::ProtocolVersion version, MessageDirection direction) : tracer_(version), direction_(direction) {}
  void trace_record(record::Record record) override { tracer_.trace_record(std::move(record)); }
  // The tracer is left empty: a second finalize logs nothing twice.
  void finalize() override { std::move(tracer_).finalize(direction_); }

 private:
  UpdateRecordTracer tracer_;
  MessageDirection direction_;
};

}  // namespace

std::string_view to_string(MessageDirection direction) noexcept {
  return direction == MessageDirection::Send ? "SEND" : "RECV";
}

std::string_view message_kind(const message::DocMessage& message) noexcept {
  struct Kind {
    std::string_view operator()(const message::ProgressPayload&) const { return "progress"; }
    std::string_view operator()(const message::UpdatePayload&) const { return "update"; }
    std::string_view operator()(const message::UpdateCanceledPayload&) const { return "update_canceled"; }
    std::string_view operator()(const message::ResetPayload&) const { return "reset"; }
    std::string_view operator()(const message::DisablePayload&) const { return "disable"; }
  };
  // There is no catch-all overload, so a payload type added to the variant without a name here
  // fails to compile.
  return std::visit(Kind{}, message.variant());
}

std::string message_line(MessageDirection direction, const message::DocMessage& message,
                         protocol::ProtocolVersion version) {
  std::string details;
  // Tests for the payload type, not its size: an empty chunk still prints " (0 bytes)", and other
  // kinds leave the suffix empty.
  if (const auto* update = message.get_if<message::UpdatePayload>()) {
    details = fmt::format(" ({} bytes)", update->data().size());
  }
  return fmt::format("[{}] {} {}{}", protocol::to_string(version), to_string(direction), message_kind(message), details);
}

void trace_protocol_message(MessageDirection direction, const message::DocMessage& message,
                            protocol::ProtocolVersion version) {
  ZLOG_INFO(kTarget, message_line(direction, message, version));
}

void UpdateRecordTracer::trace_record(record::Record record) {
  // Read before the record is moved from below.
  const RecordKind kind = record.kind();
  if (!counted_in_runs(kind)) {
    entries_.emplace_back(std::move(record));
    return;
  }
  // Only the last entry can grow, which keeps the log in record order: Diff, Diff, Summary, Diff
  // gives runs of 2, 1 and 1, not one run of 3 diffs.
  if (!entries_.empty()) {
    if (auto* run = std::get_if<Run>(&entries_.back()); run && run->kind == kind) {
      ++run->count;
      return;
    }
  }
  entries_.emplace_back(Run{kind, 1});
}

std::vector<std::string> UpdateRecordTracer::record_texts() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) {
    if (const auto* run = std::get_if<Run>(&entry)) {
      out.push_back(fmt::format("{}x {} records", run->count, record::kind_name(run->kind)));
    } else {
      // A propagation trace names its document (collection and id); no other record printed
      // whole carries anything of the documents.
      const auto& record = std::get<record::Record>(entry);
      // Literals are stripped first, then schema_text decides whether the rest may be shown. Both
      // happen at rendering time, so a secrecy scope must be active during finalize to have an
      // effect.
      out.push_back(record.kind() == RecordKind::PropagationTrace
                        ? logging::schema_text(zql_parser::without_literals(record.debug()))
                        : record.debug());
    }
  }
  return out;
}

void UpdateRecordTracer::finalize(MessageDirection direction) && {
  const std::string_view version = protocol::to_string(version_);
  for (auto& text : record_texts()) {
    ZLOG_INFO(kTarget, "TRACE RECORD", logging::field("protocol_version", version),
              logging::field("direction", to_string(direction)), logging::field("record", std::move(text)));
  }
  entries_.clear();
}

std::unique_ptr<record::RecordTracer> record_tracer(protocol::ProtocolVersion version, MessageDirection direction) {
  return std::make_unique<WriterTracer>(version, direction);
}

}  // namespace zelto::sync_docs::protocol_tracer
