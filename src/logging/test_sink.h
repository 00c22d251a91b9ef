// A sink that records what reaches it, for tests of any component that logs.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/dispatch.h"

namespace zelto::logging {

class CaptureSink final : public Sink {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    // Names of the enclosing spans, outermost first, and their levels.
    std::vector<std::string> spans;
    std::vector<Level> span_levels;
    std::uint64_t span_id = 0;
  };

  explicit CaptureSink(Level max_level = kStaticMaxLevel) : max_level_(max_level) {}

  Level max_level() const noexcept override { return max_level_; }

  void on_event(const Event& event) override {
    Record record{event.level, std::string(event.target), std::string(event.message),
                  std::vector<Field>(event.fields.begin(), event.fields.end()), {}, {}, 0};
    for (const SpanRecord* s = event.span; s != nullptr; s = s->parent().get()) {
      record.spans.insert(record.spans.begin(), s->name());
      record.span_levels.insert(record.span_levels.begin(), s->level());
    }
    record.span_id = event.span ? event.span->id() : 0;
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(record));
  }
  void on_span_new(const SpanRecord& span) override { note("new", span.name()); }
  void on_span_enter(const SpanRecord& span) override { note("enter", span.name()); }
  void on_span_exit(const SpanRecord& span) override { note("exit", span.name()); }
  void on_span_close(const SpanRecord& span) override { note("close", span.name()); }
  void on_follows_from(const SpanRecord& span, const SpanRecord& cause) override {
    note("follows", span.name() + "<-" + cause.name());
  }

  std::vector<Record> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The messages of the events of `level`, in order; of those from `target` alone when one is given.
  std::vector<std::string> messages(Level level, std::string_view target = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.level == level && (target.empty() || e.target == target)) out.push_back(e.message);
    }
    return out;
  }
  // Span lifecycle notes such as "enter outer", in order.
  std::vector<std::string> span_log() const {
    std::lock_guard lock(mutex_);
    return span_log_;
  }

 private:
  void note(const char* what, const std::string& name) {
    std::lock_guard lock(mutex_);
    span_log_.push_back(std::string(what) + " " + name);
  }

  Level max_level_;
  mutable std::mutex mutex_;
  std::vector<Record> events_;
  std::vector<std::string> span_log_;
};

// Every event as the standard-error line writes it (with its spans and their fields), for tests
// that look at what a line shows.
class LineSink final : public Sink {
 public:
  explicit LineSink(Level max_level = Level::Debug) : max_level_(max_level) {}
  Level max_level() const noexcept override { return max_level_; }
  void on_event(const Event& event) override {
    std::string line = format_line(event);
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  Level max_level_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The installed sinks with `sink` after them, for a ScopedSinks that captures while the process's
// own sinks, and the interest they set (which spans exist, for one), stay as they are.
inline SinkList installed_sinks_and(std::shared_ptr<Sink> sink) {
  SinkList list = sinks();
  list.push_back(std::move(sink));
  return list;
}

// The events at debug level and above while it lives, beside the installed sinks.
class LogCapture {
 public:
  LogCapture() : scoped_(installed_sinks_and(sink_)) {}
  bool has(std::string_view message) const { return count(message) != 0; }
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (auto& e : sink_->events()) n += e.message == message ? 1 : 0;
    return n;
  }
  std::vector<CaptureSink::Record> events() const { return sink_->events(); }

 private:
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>(Level::Debug);
  ScopedSinks scoped_;
};

}  // namespace zelto::logging
