/*
 * Checks the trace as it appears in the log, by capturing events on the tracer's target and
 * comparing them with literal lines. Single messages are checked per kind, then record runs are
 * checked twice, once by feeding the tracer directly and once through a real RecordWriter. The
 * last test looks for document names that must not show up in a propagation trace line. Records
 * are logged only by finalize, so a capture has to be alive at that call but not necessarily while
 * records are being traced.
 */
#include "sync_docs/protocol_tracer/protocol_tracer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "sync_docs/record/record_test_util.h"

namespace zelto::sync_docs::protocol_tracer {
namespace {

using limited_text::LimitedText;
using message::DocMessage;
using protocol::ProtocolVersion;
namespace rec = record;

// The tracer's events while it lives.
class TraceLines {
 public:
  std::vector<logging::CaptureSink::Record> events() const {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink_->events()) {
      // Other code may log while the sink is installed, so events on other targets are dropped
      // before anything is counted.
      if (e.target == kTarget) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e.message);
    return out;
  }
  // The fields of each "TRACE RECORD" event as the log line writes them.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (auto& e : events()) {
      // These checks run on every captured event, so records() suits only captures that hold no
      // message lines.
      EXPECT_EQ(e.level, logging::Level::Info);
      EXPECT_EQ(e.message, "TRACE RECORD");
      std::string line;
      // Joins the fields as name=value with single spaces, in the order they were logged, so a
      // reordered field also fails the comparison.
      for (auto& f : e.fields) line += (line.empty() ? "" : " ") + f.name + "=" + logging::format_value(f.value);
      out.push_back(line);
    }
    return out;
  }

 private:
  // Declared before sinks_, whose initializer uses it. Capturing from Trace upwards means an event
  // logged at the wrong level fails the level check instead of going missing.
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Trace);
  logging::ScopedSinks sinks_{logging::installed_sinks_and(sink_)};
};

// Builds an update chunk whose stated length matches its data, so the size expected in the line is
// the argument itself. Zero has to be accepted too, for the empty-chunk case.
DocMessage update_of(std::size_t bytes) {
  auto p = message::UpdatePayload::try_new(message::UpdateFileIndex(3), 0, bytes,
                                           message::ChunkBytes(std::vector<std::uint8_t>(bytes, 7)));
  EXPECT_TRUE(p.has_value());
  return DocMessage(std::move(*p));
}

TEST(TraceProtocolMessage, OneInfoLinePerMessageNamedByKind) {
  struct Case {
    MessageDirection direction;
    DocMessage message;
    ProtocolVersion version;
    std::string line;
  };
  const std::vector<Case> cases = {
      {MessageDirection::Send, update_of(16384), ProtocolVersion::V25, "[V25] SEND update (16384 bytes)"},
      {MessageDirection::Recv, update_of(0), ProtocolVersion::V27, "[V27] RECV update (0 bytes)"},
      {MessageDirection::Send, DocMessage(message::ProgressPayload{message::AckPayload{}, {}}), ProtocolVersion::V27,
       "[V27] SEND progress"},
      {MessageDirection::Recv,
       DocMessage(message::ProgressPayload{
           message::NackPayload{message::UpdateFileIndex(2), message::NackType::Everything, LimitedText("bad")}, {}}),
       ProtocolVersion::V13, "[V13] RECV progress"},
      {MessageDirection::Send, DocMessage(message::UpdateCanceledPayload{message::UpdateFileIndex(4)}),
       ProtocolVersion::V20, "[V20] SEND update_canceled"},
      {MessageDirection::Recv, DocMessage(message::ResetPayload{std::nullopt, LimitedText("again")}),
       ProtocolVersion::V20, "[V20] RECV reset"},
      {MessageDirection::Send, DocMessage(message::DisablePayload{LimitedText("off")}), ProtocolVersion::V20,
       "[V20] SEND disable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new capture for each case, so the comparison with a one-element list proves that exactly
    // one line was logged for this message.
    TraceLines lines;
    trace_protocol_message(c.direction, c.message, c.version);
    ASSERT_EQ(lines.messages(), std::vector<std::string>{c.line});
    EXPECT_EQ(lines.events()[0].level, logging::Level::Info);
  }
}

TEST(UpdateRecordTracer, RunsOfCountedKindsCollapseAndOtherRecordsKeepTheirContent) {
  const auto id = rec::test_util::doc_id("d1");
  const auto summary = rec::test_util::sample_summary();
  // Each call builds a fresh record that borrows id, which therefore has to outlive the records.
  auto diff = [&] { return rec::Record(rec::DiffRecord{"cars", rec::DocIdRef::borrowed(id), rec::test_util::sample_diff()}); };
  UpdateRecordTracer tracer(ProtocolVersion::V25);
  tracer.trace_record(rec::SenderEpochRecord{7});
  tracer.trace_record(diff());
  tracer.trace_record(diff());
  tracer.trace_record(diff());
  tracer.trace_record(rec::SummaryRecord{"cars", rec::DocIdRef::borrowed(id), rec::Held<crdt::Summary>::borrowed(summary)});
  // The summary in between has closed the first run of three, so this diff starts a new run of 1
  // instead of raising the count to 4.
  tracer.trace_record(diff());
  tracer.trace_record(rec::EndSessionSyncRecord{9});
  for (int i = 0; i < 2; ++i) {
    tracer.trace_record(rec::SummaryRequestRecord{"cars", rec::DocIdRef::borrowed(id)});
  }
  // Adding and removing a subscription are separate kinds, so these neighbours give two runs of 1,
  // not one run of 2.
  tracer.trace_record(rec::AddSubscriptionIdRecord{"cars", rec::DocIdRef::borrowed(id), types::Priority{400}});
  tracer.trace_record(rec::RemoveSubscriptionIdRecord{"cars", rec::DocIdRef::borrowed(id), types::Priority{400}});
  tracer.trace_record(rec::NoOpRecord{});

  // Created only now because tracing itself logs nothing; the 12 records above come out of
  // finalize as 9 events.
  TraceLines lines;
  std::move(tracer).finalize(MessageDirection::Recv);
  // Values are expected in quotes because format_value writes the strings that way.
  const std::string head = "protocol_version=\"V25\" direction=\"RECV\" record=";
  EXPECT_EQ(lines.records(), (std::vector<std::string>{
                                 head + "\"SenderEpoch(7)\"",
                                 head + "\"3x Diff records\"",
                                 head + "\"1x Summary records\"",
                                 head + "\"1x Diff records\"",
                                 head + "\"EndSessionSync(9)\"",
                                 head + "\"2x SummaryRequest records\"",
                                 head + "\"1x AddSubscriptionId records\"",
                                 head + "\"1x RemoveSubscriptionId records\"",
                                 head + "\"NoOp()\"",
                             }));
}

// The writer's tracer sees every record handed over, assumed-recipient ones held back for the
// header too, and logs them when the file is finished, once.
TEST(UpdateRecordTracer, TheWritersTracerLogsTheFileWhenItIsFinished) {
  const auto id = rec::test_util::doc_id("d1");
  rec::test_util::VecSink sink;
  // Installed before the writer exists, so that anything logged too early would be caught by the
  // emptiness check below.
  TraceLines lines;
  {
    rec::RecordWriter writer(sink, ProtocolVersion::V25, rec::EncodingOptions{}, false, rec::UpdateFlavor::DiffSync,
                             record_tracer(ProtocolVersion::V25, MessageDirection::Send));
    // This record must still come first in the trace, and with its content, although the writer
    // defers it.
    ASSERT_TRUE(writer.write(rec::AssumedRecipientEpochRecord{2}).has_value());
    ASSERT_TRUE(writer.write(rec::SenderEpochRecord{3}).has_value());
    for (int i = 0; i < 12; ++i) {
      // Each diff is built from a different i, yet all 12 fall into one run, since runs compare
      // the kind and ignore the content.
      ASSERT_TRUE(writer.write(rec::DiffRecord{"cars", rec::DocIdRef::borrowed(id), rec::test_util::sample_diff(i)}).has_value());
    }
    EXPECT_TRUE(lines.events().empty()) << "nothing before the file is finished";
    // Finalizing the writer is what triggers the trace; the test never calls the tracer itself.
    ASSERT_TRUE(std::move(writer).finalize().has_value());
  }
  const std::string head = "protocol_version=\"V25\" direction=\"SEND\" record=";
  // Compared after the writer is destroyed, so a second round of logging on destruction would show
  // up as extra entries.
  EXPECT_EQ(lines.records(), (std::vector<std::string>{head + "\"AssumedRecipientEpoch(2)\"", head + "\"SenderEpoch(3)\"",
                                                       head + "\"12x Diff records\""}));
}

// A propagation trace names the document it follows; its line withholds the collection (beside
// an encrypted instance) and the document's id.
TEST(UpdateRecordTracer, APropagationTraceLineNamesNoDocument) {
  // The collection and id are made-up words that would not occur in the line by chance, so finding
  // either one means that it leaked.
  const store::propagation::PropagationTraceInfo info{
      store::propagation::DocChangeKey{std::make_shared<const std::string>("zqxcoll"), rec::test_util::doc_id("zqxdoc"),
                                       crdt::Dot(crdt::ActorId::from_siteid64_epoch64(3, 0), 1)},
      std::nullopt};
  for (const bool encrypted : {false, true}) {
    // Holds the secret schema for one iteration only, and keeps it alive past finalize, where the
    // text is rendered. Without it, stripping literals alone has to remove both names.
    std::optional<logging::SecretSchema> secret;
    if (encrypted) secret.emplace();
    UpdateRecordTracer tracer(ProtocolVersion::V25);
    tracer.trace_record(rec::PropagationTraceRecord{info});
    TraceLines lines;
    std::move(tracer).finalize(MessageDirection::Recv);
    ASSERT_EQ(lines.records().size(), 1u);
    const std::string line = lines.records()[0];
    EXPECT_EQ(line.find("zqxdoc"), std::string::npos) << line;
    EXPECT_EQ(line.find("zqxcoll"), std::string::npos) << line;
    // The two searches above would also pass on an empty line, so this proves that the record was
    // logged: replaced entirely when encrypted, otherwise still recognisable by its kind.
    EXPECT_NE(line.find(encrypted ? "record=\"[REDACTED]\"" : "record=\"PropagationTrace("), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zelto::sync_docs::protocol_tracer
