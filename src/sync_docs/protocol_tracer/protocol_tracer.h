#pragma once
// The protocol trace: every session message and a summary of every update file a session sends
// or receives, written to the log at INFO under the target "zelto_sync_docs::protocol_tracer".
// It is off unless "enable_doc_sync_protocol_trace" is on; the callers read that parameter every
// time (before each message, before each file) and only then call in here.
//
//   [V25] SEND update (16384 bytes)
//   TRACE RECORD protocol_version=V25 direction=RECV record="3x Diff records"
//
// Records that come in long runs (summaries, diffs, id-subscription changes, summary requests)
// are counted per run of one kind; every other record is kept and logged with its content.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync_docs/message/doc_message.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/record/record.h"
#include "sync_docs/record/writer.h"

namespace zelto::sync_docs::protocol_tracer {

inline constexpr std::string_view kTarget = "zelto_sync_docs::protocol_tracer";
inline constexpr std::string_view kParameter = "enable_doc_sync_protocol_trace";

enum class MessageDirection : std::uint8_t { Send, Recv };
// "SEND" or "RECV".
std::string_view to_string(MessageDirection direction) noexcept;

// The kind of a message as the trace names it: "progress" (an Ack or a Nack), "update",
// "update_canceled", "reset" or "disable".
std::string_view message_kind(const message::DocMessage& message) noexcept;

// "[<version>] <direction> <kind>", and " (<n> bytes)" for an update chunk.
std::string message_line(MessageDirection direction, const message::DocMessage& message,
                         protocol::ProtocolVersion version);

// Logs one session message.
void trace_protocol_message(MessageDirection direction, const message::DocMessage& message,
                            protocol::ProtocolVersion version);

class UpdateRecordTracer {
 public:
  explicit UpdateRecordTracer(protocol::ProtocolVersion version) : version_(version) {}

  void trace_record(record::Record record);
  // The `record` field of every entry, in order: "12x Diff records", "SenderEpoch(7)".
  std::vector<std::string> record_texts() const;
  // Logs one "TRACE RECORD" event per entry.
  void finalize(MessageDirection direction) &&;

 private:
  struct Run {
    record::RecordKind kind;
    std::uint64_t count;
  };
  protocol::ProtocolVersion version_;
  std::vector<std::variant<Run, record::Record>> entries_;
};

// The tracer for the record writer and the integration of received files, which know the
// direction only by where they stand: the trace is logged when the file is finished.
std::unique_ptr<record::RecordTracer> record_tracer(protocol::ProtocolVersion version, MessageDirection direction);

}  // namespace zelto::sync_docs::protocol_tracer
