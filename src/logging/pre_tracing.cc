/*
 * Stores span and event records and later replays them in order into one or several sinks. Each
 * callback turns its arguments into an owned record through append_with, with copy_of sharing one
 * copy per span; dump_to takes the whole batch under the mutex and replays it after unlocking.
 * dump_to_current_sinks picks the calling thread's sinks and fans out unless there is exactly one.
 * HeldEvents puts a buffer of its own through the same replay, at most once.
 */
#include "logging/pre_tracing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

namespace zelto::logging::pre_tracing {

namespace {

bool takes(const Sink& sink, Level level, std::string_view target) noexcept {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(sink.max_level()) &&
         sink.enabled(level, target);
}

}  // namespace

// Copies parents first by recursion: for a new span 7 under a new span 3, it stores 3, then 7
// pointing at that copy. Values recorded on a span after its copy was made travel as separate
// Record entries.
PreTracingSubscriber::SpanPtr PreTracingSubscriber::copy_of(const SpanRecord* span) {
  if (span == nullptr) return nullptr;
  // Ids are never reused, so an id names the same span for the whole process.
  if (auto it = copies_.find(span->id()); it != copies_.end()) return it->second;
  auto copy = SpanRecord::copy(*span, copy_of(span->parent().get()));
  copies_.emplace(span->id(), copy);
  return copy;
}

template <class Make>
void PreTracingSubscriber::append_with(Make&& make) {
  // `make` runs under the lock because copy_of touches copies_, and not at all when the buffer is
  // full, so a refused record copies no spans. With capacity 2, a third record only raises
  // dropped_ to 1.
  std::lock_guard lock(mutex_);
  if (records_.size() >= capacity_) {
    ++dropped_;
    return;
  }
  records_.push_back(make());
}

void PreTracingSubscriber::on_event(const Event& event) {
  // Copied before the lock is taken, which keeps these allocations out of the critical section;
  // only copy_of needs the mutex.
  std::string target(event.target);
  std::string message(event.message);
  std::vector<Field> fields(event.fields.begin(), event.fields.end());
  append_with([&]() -> Data {
    return EventRecord{event.level,      std::move(target),       std::move(message),
                       std::move(fields), copy_of(event.span), event.location};
  });
}

void PreTracingSubscriber::on_span_new(const SpanRecord& span) {
  append_with([&]() -> Data { return NewSpan{copy_of(&span)}; });
}
void PreTracingSubscriber::on_span_enter(const SpanRecord& span) {
  append_with([&]() -> Data { return Enter{copy_of(&span)}; });
}
void PreTracingSubscriber::on_span_exit(const SpanRecord& span) {
  append_with([&]() -> Data { return Exit{copy_of(&span)}; });
}
void PreTracingSubscriber::on_follows_from(const SpanRecord& span, const SpanRecord& cause) {
  append_with([&]() -> Data { return FollowsFrom{copy_of(&span), copy_of(&cause)}; });
}
void PreTracingSubscriber::on_span_record(const SpanRecord& span, const Field& recorded) {
  append_with([&]() -> Data { return Record{copy_of(&span), recorded}; });
}

std::size_t PreTracingSubscriber::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::uint64_t PreTracingSubscriber::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void PreTracingSubscriber::dump_to(Sink& target) {
  std::vector<Data> records;
  std::uint64_t newly_dropped = 0;
  {
    std::lock_guard lock(mutex_);
    // After the swap the records own their spans through shared_ptr, so copies_ can be cleared and
    // the replay can run unlocked: a target that logs back into this buffer does not deadlock.
    records.swap(records_);
    copies_.clear();
    // dropped_ is never reset, so a replay reports the difference: with 5 dropped and 3 already
    // reported, it reports 2.
    newly_dropped = dropped_ - dropped_reported_;
    dropped_reported_ = dropped_;
  }
  for (auto& data : records) {
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, NewSpan>) {
            target.on_span_new(*r.span);
          } else if constexpr (std::is_same_v<R, Record>) {
            target.on_span_record(*r.span, r.value);
          } else if constexpr (std::is_same_v<R, FollowsFrom>) {
            target.on_follows_from(*r.span, *r.cause);
          } else if constexpr (std::is_same_v<R, Enter>) {
            target.on_span_enter(*r.span);
          } else if constexpr (std::is_same_v<R, Exit>) {
            target.on_span_exit(*r.span);
          } else {
            if (!takes(target, r.level, r.target)) return;
            target.on_event(Event{r.level, r.target, r.message, r.fields, r.span.get(), r.location});
          }
        },
        data);
  }
  if (newly_dropped > 0 && takes(target, Level::Warn, "zelto_logging::pre_tracing")) {
    std::string message = fmt::format(
        "{} record(s) logged before logging was set up were dropped: the pre-tracing buffer was full",
        newly_dropped);
    std::array<Field, 1> fields{field("dropped", newly_dropped)};
    target.on_event(Event{Level::Warn, "zelto_logging::pre_tracing", message, fields, nullptr,
                          std::source_location::current()});
  }
}

std::shared_ptr<PreTracingSubscriber> pre_tracing_subscriber() {
  // Never destroyed: instances open and log from static constructors and late threads.
  static auto* buffer = new std::shared_ptr<PreTracingSubscriber>(std::make_shared<PreTracingSubscriber>());
  return *buffer;
}

void dump_pre_tracing_to(Sink& target) { pre_tracing_subscriber()->dump_to(target); }

void dump_pre_tracing() { dump_to_current_sinks(*pre_tracing_subscriber()); }

void dump_to_current_sinks(PreTracingSubscriber& buffer) {
  SinkList targets = sinks();
  // Replaying into the buffer itself (the thread still has it as its default) would only loop.
  std::erase_if(targets, [&](const auto& s) { return s == nullptr || s.get() == &buffer; });
  // An empty list takes the fan-out path as well, which empties the buffer with no receiver.
  if (targets.size() == 1) {
    buffer.dump_to(*targets.front());
    return;
  }
  // Several sinks: each sees every record, in order.
  class Fanout final : public Sink {
   public:
    explicit Fanout(const SinkList& list) : list_(list) {}
    // Gives the highest level among the sinks, so that dump_to passes on whatever at least one may
    // want; on_event then asks each sink. With maxima 1 and 3, a level 2 event can reach only the
    // second.
    Level max_level() const noexcept override {
      std::uint8_t max = 0;
      for (const auto& s : list_) max = std::max(max, static_cast<std::uint8_t>(s->max_level()));
      return static_cast<Level>(max == 0 ? 1 : max);
    }
    bool enabled(Level level, std::string_view target) const noexcept override {
      for (const auto& s : list_) {
        if (takes(*s, level, target)) return true;
      }
      return false;
    }
    void on_event(const Event& e) override {
      for (const auto& s : list_) {
        if (takes(*s, e.level, e.target)) s->on_event(e);
      }
    }
    void on_span_new(const SpanRecord& r) override { for (const auto& s : list_) s->on_span_new(r); }
    void on_span_enter(const SpanRecord& r) override { for (const auto& s : list_) s->on_span_enter(r); }
    void on_span_exit(const SpanRecord& r) override { for (const auto& s : list_) s->on_span_exit(r); }
    void on_follows_from(const SpanRecord& r, const SpanRecord& c) override {
      for (const auto& s : list_) s->on_follows_from(r, c);
    }
    void on_span_record(const SpanRecord& r, const Field& f) override {
      for (const auto& s : list_) s->on_span_record(r, f);
    }

   private:
    const SinkList& list_;
  };
  Fanout fanout(targets);
  buffer.dump_to(fanout);
}

void HeldEvents::release() {
  // The exchange lets one caller through, so the destructor does nothing after an explicit
  // release. A Capture on the calling thread must have ended first: otherwise the buffer is the
  // only current sink, is left out of the targets, and the held events reach nobody.
  if (released_.exchange(true, std::memory_order_acq_rel)) return;
  dump_to_current_sinks(*buffer_);
}

}  // namespace zelto::logging::pre_tracing
