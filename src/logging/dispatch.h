// Where events and spans go: the process-wide list of sinks.
//
// A sink is one output or one layer (standard error, the host callback, a rotating file, a
// filter wrapping another sink). Every event is offered to every sink on the emitting thread;
// sinks must therefore be thread-safe and must not block on slow output (queue instead).
// A standard-error sink is installed when the library loads; the logging set-up replaces the
// list as a whole with set_sinks().
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace zelto::logging {

class Sink {
 public:
  virtual ~Sink();

  // The most verbose level this sink may record; the call-site pre-check is the maximum
  // over all sinks. Call rebuild_interest() after this value changes.
  virtual Level max_level() const noexcept { return kStaticMaxLevel; }
  // Finer filter (e.g. by target), asked before on_event for events that passed max_level.
  virtual bool enabled(Level level, std::string_view target) const noexcept { return true; }

  virtual void on_event(const Event& event) = 0;
  // An event that passed max_level(): on_event when enabled() lets it through. A sink whose
  // gates decide again inside on_event what enabled() decided decides each of them once here.
  virtual void offer(const Event& event) {
    if (enabled(event.level, event.target)) on_event(event);
  }

  // Whether the span hooks below do anything. A sink that only writes lines answers false, so that
  // while no installed sink observes spans a span's life costs it no visit of the sinks. Asked
  // whenever the sinks change (as max_level() is).
  virtual bool observes_spans() const noexcept { return true; }

  // Span lifecycle. `span` stays valid for the duration of the call only, unless the sink
  // keeps a copy of the shared pointer it can obtain through parent chains of later events.
  virtual void on_span_new(const SpanRecord& span) {}
  virtual void on_span_enter(const SpanRecord& span) {}
  virtual void on_span_exit(const SpanRecord& span) {}
  virtual void on_span_close(const SpanRecord& span) {}
  virtual void on_follows_from(const SpanRecord& span, const SpanRecord& cause) {}
  virtual void on_span_record(const SpanRecord& span, const Field& recorded) {}
};

using SinkList = std::vector<std::shared_ptr<Sink>>;

// Replaces every installed sink; returns the previous list. Thread-safe; an event being
// dispatched concurrently finishes on the list it started with.
SinkList set_sinks(SinkList sinks);
// Appends one sink to the installed list.
void add_sink(std::shared_ptr<Sink> sink);
// Removes one sink (compared by pointer); returns whether it was installed.
bool remove_sink(const Sink* sink);
// The installed sinks.
SinkList sinks();

// Recomputes the call-site pre-check after a sink's max_level() changed.
void rebuild_interest();

// The line of the standard-error sink (and of host-facing text outputs):
// "<RFC 3339 local time, microseconds> <LEVEL, 5 wide> <span path> <target's first component>: <message> <fields>"
std::string format_line(const Event& event);

// Writes each event as one line (format_line) to standard error.
class StderrSink final : public Sink {
 public:
  explicit StderrSink(Level max_level = Level::Info) noexcept : max_level_(max_level) {}
  Level max_level() const noexcept override { return max_level_; }
  void on_event(const Event& event) override;

 private:
  Level max_level_;
};

// Makes `sinks` the only sinks of the calling thread for the lifetime of the guard: events and
// spans of this thread reach them instead of the process-wide list (which other threads keep
// using). While any thread holds one, every call site's pre-check passes up to the build's
// maximum level, so these sinks decide alone. Guards nest per thread.
class ScopedThreadSinks {
 public:
  explicit ScopedThreadSinks(SinkList sinks);
  ~ScopedThreadSinks();
  ScopedThreadSinks(const ScopedThreadSinks&) = delete;
  ScopedThreadSinks& operator=(const ScopedThreadSinks&) = delete;

 private:
  std::shared_ptr<const SinkList> sinks_;
  std::shared_ptr<const SinkList> previous_;
};

// Installs `sinks` for the lifetime of the guard and restores the previous list (tests).
class ScopedSinks {
 public:
  explicit ScopedSinks(SinkList sinks) : previous_(set_sinks(std::move(sinks))) {}
  ~ScopedSinks() { set_sinks(std::move(previous_)); }
  ScopedSinks(const ScopedSinks&) = delete;
  ScopedSinks& operator=(const ScopedSinks&) = delete;

 private:
  SinkList previous_;
};

}  // namespace zelto::logging
