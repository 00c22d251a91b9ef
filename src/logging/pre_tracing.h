// The buffer that keeps what is logged before the process-wide subscriber exists.
//
// While the subscriber is being assembled (and the tracing configuration reports what it read),
// the buffer is the building thread's only sink; once the subscriber is installed, the buffer is
// replayed into it, so the subscriber sees the same spans, entries and events as if it had been
// there from the start. Records keep their order; the buffer holds at most kCapacity of them and
// counts what it had to drop, which the replay reports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "logging/dispatch.h"

namespace zelto::logging::pre_tracing {

class PreTracingSubscriber final : public Sink {
 public:
  static constexpr std::size_t kCapacity = 4096;

  explicit PreTracingSubscriber(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  Level max_level() const noexcept override { return kStaticMaxLevel; }
  bool enabled(Level, std::string_view) const noexcept override { return true; }

  void on_event(const Event& event) override;
  void on_span_new(const SpanRecord& span) override;
  void on_span_enter(const SpanRecord& span) override;
  void on_span_exit(const SpanRecord& span) override;
  void on_follows_from(const SpanRecord& span, const SpanRecord& cause) override;
  void on_span_record(const SpanRecord& span, const Field& recorded) override;

  // Replays everything recorded so far into `target` and empties the buffer; records that arrive
  // meanwhile stay for the next replay. Spans reach the target whatever its filter says; events
  // only when the target takes them. Dropped records are reported to the target as one warning.
  void dump_to(Sink& target);

  std::size_t size() const;
  // Records refused because the buffer was full, since the process started.
  std::uint64_t dropped() const;

 private:
  using SpanPtr = std::shared_ptr<const SpanRecord>;
  struct NewSpan { SpanPtr span; };
  struct Record { SpanPtr span; Field value; };
  struct FollowsFrom { SpanPtr span; SpanPtr cause; };
  struct Enter { SpanPtr span; };
  struct Exit { SpanPtr span; };
  struct EventRecord {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    SpanPtr span;
    std::source_location location;
  };
  using Data = std::variant<NewSpan, Record, FollowsFrom, EventRecord, Enter, Exit>;

  template <class Make>
  void append_with(Make&& make);
  // The buffer's own copy of a span (and of its parents), made when it is first seen and kept
  // until the replay: the original may be gone by then. Called with mutex_ held.
  SpanPtr copy_of(const SpanRecord* span);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<Data> records_;
  std::unordered_map<std::uint64_t, SpanPtr> copies_;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_reported_ = 0;
};

// The one buffer of the process.
std::shared_ptr<PreTracingSubscriber> pre_tracing_subscriber();

// Makes the process buffer the calling thread's only sink until the guard goes.
class ScopedPreTracing {
 public:
  ScopedPreTracing() : guard_(SinkList{pre_tracing_subscriber()}) {}

 private:
  ScopedThreadSinks guard_;
};

// Replays the process buffer into the calling thread's current sinks.
void dump_pre_tracing();
void dump_pre_tracing_to(Sink& target);
// Replays `buffer` into the calling thread's current sinks, each of them seeing every record in
// order (the buffer itself, if it is one of them, is left out).
void dump_to_current_sinks(PreTracingSubscriber& buffer);

// Events held back until the outputs they are meant for exist: what an instance reports while it
// opens, before its on-disk log files are set up. While a `Capture` lives, the calling thread's
// events go into the holder alone; `release` replays them once, in order, into the sinks current
// then. A holder dropped unreleased replays on its way out, so that an opening which fails before
// the outputs exist still says what it held.
class HeldEvents {
 public:
  HeldEvents() = default;
  ~HeldEvents() { release(); }
  HeldEvents(const HeldEvents&) = delete;
  HeldEvents& operator=(const HeldEvents&) = delete;

  class Capture {
   public:
    explicit Capture(const HeldEvents& held) : guard_(SinkList{held.buffer_}) {}

   private:
    ScopedThreadSinks guard_;
  };

  void release();

 private:
  std::shared_ptr<PreTracingSubscriber> buffer_ = std::make_shared<PreTracingSubscriber>();
  std::atomic<bool> released_{false};
};

}  // namespace zelto::logging::pre_tracing
