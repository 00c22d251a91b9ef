#include "logging/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <shared_mutex>
#include <stdexcept>

#include "logging/dispatch.h"
#include "logging/line_parts.h"
#include "logging/text.h"
#include "text_utils/debug_quote_into.h"
#include "text_utils/debug_text.h"

#ifdef __has_include
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif

namespace zelto::logging {

using namespace std::string_view_literals;

namespace detail {
// Matches the standard-error sink installed at load (INFO).
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Info)};
}  // namespace detail

namespace {

struct DispatchState {
  // Readers copy the list pointer per event (under the shared lock only for that copy);
  // writers build a new list and swap it in, so a dispatch in progress keeps its own list.
  std::shared_mutex mutex;
  std::shared_ptr<const SinkList> list;
};

// Never destroyed: spans and events may still be dispatched from static destructors and
// from threads that outlive main.
DispatchState& state() {
  static DispatchState* s = [] {
    auto* st = new DispatchState;
    st->list = std::make_shared<const SinkList>(SinkList{std::make_shared<StderrSink>()});
    return st;
  }();
  return *s;
}

// The calling thread's own sinks while a ScopedThreadSinks guard is alive.
thread_local std::shared_ptr<const SinkList> t_thread_sinks;
// Threads that hold such a guard now; while any does, call sites pass up to the build maximum.
std::atomic<int> g_scoped_threads{0};

std::shared_ptr<const SinkList> snapshot() {
  // A thread has sinks of its own only while its guard counts it among the scoped threads, so
  // while none is counted its thread-local (a call into the dynamic loader to reach, at every
  // log call site and span) need not be read.
  if (g_scoped_threads.load(std::memory_order_relaxed) > 0 && t_thread_sinks) return t_thread_sinks;
  auto& st = state();
  std::shared_lock lock(st.mutex);
  return st.list;
}

// Whether some installed sink observes spans (or some thread has sinks of its own, which may).
std::atomic<bool> g_span_observers{true};

void recompute_locked(const SinkList& list) {
  std::uint8_t max = 0;
  bool observers = false;
  for (const auto& sink : list) {
    if (sink) max = std::max(max, static_cast<std::uint8_t>(sink->max_level()));
    if (sink && sink->observes_spans()) observers = true;
  }
  if (g_scoped_threads.load(std::memory_order_acquire) > 0) {
    max = static_cast<std::uint8_t>(kStaticMaxLevel);
    observers = true;
  }
  g_span_observers.store(observers, std::memory_order_relaxed);
  max = std::min(max, static_cast<std::uint8_t>(kStaticMaxLevel));
  detail::g_max_level.store(max, std::memory_order_relaxed);
}

bool wants(const Sink& sink, Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(sink.max_level());
}

// Sinks never throw into the code that logs; a failing sink loses that one record.
template <class Fn>
void for_each_sink(Fn&& fn) noexcept {
  auto list = snapshot();
  for (const auto& sink : *list) {
    if (!sink) continue;
    try {
      fn(*sink);
    } catch (...) {
    }
  }
}

// for_each_sink for a span's hooks, which no sink would act on while none observes spans.
template <class Fn>
void for_each_span_observer(Fn&& fn) noexcept {
  if (g_span_observers.load(std::memory_order_relaxed)) for_each_sink(std::forward<Fn>(fn));
}

std::atomic<std::uint64_t> g_next_span_id{1};

thread_local std::vector<std::shared_ptr<const SpanRecord>> t_span_stack;

// The thread's span stack, reached once where it is used: the compiler would otherwise pass the
// thread-local's initialisation guard and call into the dynamic loader again at each use.
std::vector<std::shared_ptr<const SpanRecord>>& span_stack() noexcept {
  auto* stack = &t_span_stack;
  asm("" : "+r"(stack));
  return *stack;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

bool enabled_for(Level level, std::string_view target) noexcept {
  if (!enabled(level)) return false;
  auto list = snapshot();
  for (const auto& sink : *list) {
    if (sink && wants(*sink, level) && sink->enabled(level, target)) return true;
  }
  return false;
}

namespace {
// format_value(value) written into the line: text and numbers go straight in.
void write_value(LineWriter& out, const FieldValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    text_utils::detail::debug_quote_into(out, *text);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    append_integer(out, *i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    append_integer(out, *u);
  } else if (const auto* d = std::get_if<Display>(&value)) {
    out += d->text;
  } else {
    out += format_value(value);
  }
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const FieldName& name) { return os << name.view(); }

std::string format_value(const FieldValue& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return text_utils::debug_quote(s); }
    std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(std::uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const {
      if (std::isnan(v)) return "NaN";
      if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
      std::string s = fmt::format("{}", v);
      // Whole numbers keep a fractional part so they read as floats.
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return s;
    }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const Display& v) const { return v.text; }
  };
  return std::visit(Visitor{}, value);
}

namespace {
// Encrypted instances open now in the process.
std::atomic<std::int64_t> g_secret_schemas{0};
}  // namespace

bool schema_is_secret() noexcept { return g_secret_schemas.load(std::memory_order_acquire) > 0; }

SecretSchema::SecretSchema() noexcept { g_secret_schemas.fetch_add(1, std::memory_order_acq_rel); }

SecretSchema::~SecretSchema() {
  if (held_) g_secret_schemas.fetch_sub(1, std::memory_order_acq_rel);
}

SecretSchema& SecretSchema::operator=(SecretSchema&& other) noexcept {
  if (this != &other) {
    if (held_) g_secret_schemas.fetch_sub(1, std::memory_order_acq_rel);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

std::string schema_text(std::string_view text) {
  return schema_is_secret() ? std::string(kRedacted) : std::string(text);
}

// ---------------------------------------------------------------------------------------------
// Spans

namespace {
// The block of a record: the shared pointer's control block with the record, then room for its
// fields and a copied name. `tail` is told where that room begins when the block is allocated,
// which is before the record is built in it.
constexpr std::size_t kTailAlign = alignof(std::max_align_t);

// A thread keeps a few freed record blocks of the usual size for its next spans, so that a DEBUG
// span made for each decoded row or each commit costs no heap block once its thread has made a
// few. A block may be freed on another thread than the one that took it (a task's span closes
// where the task last ran): each is plain heap memory. Under AddressSanitizer a kept block is
// poisoned until it is taken again, so that a record read after its close is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define ZELTO_SPAN_BLOCKS_POISONED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELTO_SPAN_BLOCKS_POISONED 1
#endif
#endif
#ifdef ZELTO_SPAN_BLOCKS_POISONED
#define ZELTO_SPAN_POISON(block, bytes) ASAN_POISON_MEMORY_REGION(block, bytes)
#define ZELTO_SPAN_UNPOISON(block, bytes) ASAN_UNPOISON_MEMORY_REGION(block, bytes)
#else
#define ZELTO_SPAN_POISON(block, bytes) static_cast<void>(0)
#define ZELTO_SPAN_UNPOISON(block, bytes) static_cast<void>(0)
#endif
constexpr int kSpareBlocks = 16;

// Room for a record with two fields and a name made at run time of a few dozen characters.
constexpr std::size_t kSpareBlockBytes = 448;

// Constant-initialised and trivially destructible, so it can be read in any destructor, also
// after the thread's release below has run.
struct SpareBlocks {
  std::array<void*, kSpareBlocks> blocks{};
  int count = 0;
  bool closed = false;
  // Whether the release below is made on this thread: reaching it costs a look at its guard.
  bool release_made = false;
};
thread_local SpareBlocks t_spare;

// Frees what the thread kept when it ends; a span closed after that frees its block at once.
struct SpareRelease {
  ~SpareRelease() {
    while (t_spare.count > 0) {
      void* block = t_spare.blocks[--t_spare.count];
      ZELTO_SPAN_UNPOISON(block, kSpareBlockBytes);
      ::operator delete(block);
    }
    t_spare.closed = true;
  }
};
thread_local SpareRelease t_spare_release;

// The thread's spares, reached once: the compiler would otherwise call into the dynamic loader
// again at each use of the thread-local.
SpareBlocks& spares() noexcept {
  SpareBlocks* spare = &t_spare;
  asm("" : "+r"(spare));
  return *spare;
}

void* take_block(std::size_t bytes) {
  if (bytes > kSpareBlockBytes) return ::operator new(bytes);
  SpareBlocks& spare = spares();
  if (spare.count == 0) return ::operator new(kSpareBlockBytes);
  void* block = spare.blocks[--spare.count];
  ZELTO_SPAN_UNPOISON(block, kSpareBlockBytes);
  return block;
}

void give_block(void* block, std::size_t bytes) noexcept {
  SpareBlocks& spare = spares();
  if (bytes <= kSpareBlockBytes && spare.count < kSpareBlocks && !spare.closed) {
    // The first block kept makes the thread free its blocks when it ends.
    if (!spare.release_made) [[unlikely]] {
      static_cast<void>(&t_spare_release);
      spare.release_made = true;
    }
    ZELTO_SPAN_POISON(block, kSpareBlockBytes);
    spare.blocks[spare.count++] = block;
    return;
  }
  ::operator delete(block);
}

template <class T>
struct RecordAllocator {
  using value_type = T;

  RecordAllocator(std::size_t tail_bytes, std::byte** tail) noexcept : tail_bytes(tail_bytes), tail(tail) {}
  template <class U>
  RecordAllocator(const RecordAllocator<U>& other) noexcept  // NOLINT(google-explicit-constructor)
      : tail_bytes(other.tail_bytes), tail(other.tail) {}

  T* allocate(std::size_t n) {
    const std::size_t head = head_bytes(n);
    auto* block = static_cast<std::byte*>(take_block(head + tail_bytes));
    *tail = block + head;
    return reinterpret_cast<T*>(block);
  }
  // `tail` is not read again once the record is built; the size is the one allocate() took.
  void deallocate(T* block, std::size_t n) noexcept { give_block(block, head_bytes(n) + tail_bytes); }
  static std::size_t head_bytes(std::size_t n) noexcept {
    return (n * sizeof(T) + kTailAlign - 1) / kTailAlign * kTailAlign;
  }

  template <class U>
  bool operator==(const RecordAllocator<U>&) const noexcept {
    return true;
  }

  std::size_t tail_bytes;
  std::byte** tail;
};

static_assert(alignof(Field) <= kTailAlign);
}  // namespace

SpanRecord::SpanRecord(Key, Level level, std::string_view name, bool name_borrowed, std::byte* const& tail,
                       std::size_t field_count, void (*fill)(void* context, Field* out), void* context,
                       std::shared_ptr<const SpanRecord> parent)
    : id_(g_next_span_id.fetch_add(1, std::memory_order_relaxed)),
      level_(level),
      name_borrowed_(name_borrowed),
      parent_(std::move(parent)) {
  std::byte* room = tail;
  if (field_count > 0) {
    fields_ = reinterpret_cast<Field*>(room);
    fill(context, fields_);
    field_count_ = field_count;
    room += field_count * sizeof(Field);
  }
  if (name_borrowed || name.empty()) {
    name_ = name;
  } else {
    auto* text = reinterpret_cast<char*>(room);
    std::char_traits<char>::copy(text, name.data(), name.size());
    name_ = std::string_view(text, name.size());
  }
}

SpanRecord::~SpanRecord() {
  for_each_span_observer([&](Sink& sink) {
    if (wants(sink, level_)) sink.on_span_close(*this);
  });
  std::destroy_n(fields_, field_count_);
}

std::shared_ptr<const SpanRecord> SpanRecord::make(Level level, std::string_view name, bool name_borrowed,
                                                   std::size_t field_count, void (*fill)(void* context, Field* out),
                                                   void* context, std::shared_ptr<const SpanRecord> parent) {
  const std::size_t tail_bytes = field_count * sizeof(Field) + (name_borrowed ? 0 : name.size());
  std::byte* tail = nullptr;
  return std::allocate_shared<const SpanRecord>(RecordAllocator<SpanRecord>(tail_bytes, &tail), Key(), level, name,
                                                name_borrowed, tail, field_count, fill, context, std::move(parent));
}

std::shared_ptr<const SpanRecord> SpanRecord::copy(const SpanRecord& of, std::shared_ptr<const SpanRecord> parent) {
  const SpanFields fields = of.fields();
  auto fill = [&](Field* out) { std::uninitialized_copy(fields.begin(), fields.end(), out); };
  return make(
      of.level(), of.name_, of.name_borrowed_, fields.size(),
      [](void* context, Field* out) { (*static_cast<decltype(fill)*>(context))(out); }, &fill, std::move(parent));
}

const Field& SpanFields::at(std::size_t i) const {
  if (i >= count_) throw std::out_of_range("span field index out of range");
  return first_[i];
}

std::ostream& operator<<(std::ostream& os, SpanName name) { return os << name.view(); }

std::vector<std::uint64_t> SpanRecord::follows_from() const {
  std::lock_guard lock(follows_mutex_);
  return follows_from_;
}

void Span::open(Level level, std::string_view name, bool borrowed, bool root, std::size_t field_count,
                void (*fill)(void* context, Field* out), void* context) {
  std::shared_ptr<const SpanRecord> parent;
  if (!root) {
    if (auto& stack = span_stack(); !stack.empty()) parent = stack.back();
  }
  auto record = SpanRecord::make(level, name, borrowed, field_count, fill, context, std::move(parent));
  for_each_span_observer([&](Sink& sink) {
    if (wants(sink, level)) sink.on_span_new(*record);
  });
  record_ = std::move(record);
}

Span Span::current() {
  auto& stack = span_stack();
  if (stack.empty()) return Span();
  return Span(stack.back());
}

const Span& Span::follows_from(const Span& cause) const {
  if (!record_ || !cause.record_ || record_ == cause.record_) return *this;
  {
    std::lock_guard lock(record_->follows_mutex_);
    record_->follows_from_.push_back(cause.id());
  }
  for_each_span_observer([&](Sink& sink) {
    if (wants(sink, record_->level())) sink.on_follows_from(*record_, *cause.record_);
  });
  return *this;
}

void Span::record_field(Field f) const {
  {
    std::lock_guard lock(record_->follows_mutex_);
    auto& recorded = record_->recorded_;
    auto it = std::find_if(recorded.begin(), recorded.end(), [&](const Field& r) { return r.name == f.name; });
    if (it != recorded.end()) {
      it->value = f.value;
    } else {
      recorded.push_back(f);
      record_->has_recorded_.store(true, std::memory_order_release);
    }
  }
  for_each_span_observer([&](Sink& sink) {
    if (wants(sink, record_->level())) sink.on_span_record(*record_, f);
  });
}

std::vector<Field> SpanRecord::recorded_fields() const {
  std::lock_guard lock(follows_mutex_);
  return recorded_;
}

Span::Entered Span::enter() const {
  if (!record_) return Entered(nullptr);
  span_stack().push_back(record_);
  for_each_span_observer([&](Sink& sink) {
    if (wants(sink, record_->level())) sink.on_span_enter(*record_);
  });
  return Entered(record_.get());
}

Span::Entered::~Entered() {
  if (!record_) return;
  // Guards are expected to nest; a guard dropped out of order still removes its own entry.
  auto& stack = span_stack();
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (it->get() == record_) {
      // Keep the record alive until the sinks have seen the exit.
      std::shared_ptr<const SpanRecord> keep = std::move(*it);
      stack.erase(std::next(it).base());
      for_each_span_observer([&](Sink& sink) {
        if (wants(sink, keep->level())) sink.on_span_exit(*keep);
      });
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Events and the dispatcher

namespace detail {

const SpanRecord* current_span_record() noexcept {
  auto& stack = span_stack();
  return stack.empty() ? nullptr : stack.back().get();
}

void dispatch_event(const Event& event) {
  for_each_sink([&](Sink& sink) {
    if (wants(sink, event.level)) sink.offer(event);
  });
}

}  // namespace detail

Sink::~Sink() = default;

SinkList set_sinks(SinkList sinks) {
  auto next = std::make_shared<const SinkList>(std::move(sinks));
  std::shared_ptr<const SinkList> previous;
  {
    auto& st = state();
    std::unique_lock lock(st.mutex);
    recompute_locked(*next);
    previous = std::exchange(st.list, std::move(next));
  }
  return previous ? *previous : SinkList{};
}

void add_sink(std::shared_ptr<Sink> sink) {
  std::shared_ptr<const SinkList> old;  // released after the lock: a sink may log when it goes
  auto& st = state();
  std::unique_lock lock(st.mutex);
  SinkList list = *st.list;
  list.push_back(std::move(sink));
  recompute_locked(list);
  old = std::exchange(st.list, std::make_shared<const SinkList>(std::move(list)));
}

bool remove_sink(const Sink* sink) {
  std::shared_ptr<const SinkList> old;  // released after the lock: a sink may log when it goes
  SinkList list;
  auto& st = state();
  std::unique_lock lock(st.mutex);
  list = *st.list;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.get() == sink; });
  if (it == list.end()) return false;
  list.erase(it);
  recompute_locked(list);
  old = std::exchange(st.list, std::make_shared<const SinkList>(std::move(list)));
  lock.unlock();
  return true;
}

SinkList sinks() { return *snapshot(); }

ScopedThreadSinks::ScopedThreadSinks(SinkList sinks)
    : sinks_(std::make_shared<const SinkList>(std::move(sinks))), previous_(t_thread_sinks) {
  t_thread_sinks = sinks_;
  g_scoped_threads.fetch_add(1, std::memory_order_acq_rel);
  rebuild_interest();
}

ScopedThreadSinks::~ScopedThreadSinks() {
  t_thread_sinks = std::move(previous_);
  g_scoped_threads.fetch_sub(1, std::memory_order_acq_rel);
  rebuild_interest();
}

void rebuild_interest() {
  auto& st = state();
  std::unique_lock lock(st.mutex);
  recompute_locked(*st.list);
}

// ---------------------------------------------------------------------------------------------
// Line format

namespace {
// The date and time of one second as a line writes it ("2027-01-03T10:53:28"), kept by each thread
// for the UTC lines of that second: nearly every line of a busy second shares it, and its
// conversion is most of a timestamp's cost. Only UTC is kept, whose text a second always has.
struct SecondText {
  // No second yet (a clock before 1970 gives negative ones).
  time_t second = std::numeric_limits<time_t>::min();
  std::size_t size = 0;
  char text[32] = {};
};
thread_local constinit SecondText t_utc_second;

SecondText& utc_second() noexcept {
  auto* kept = &t_utc_second;
  asm("" : "+r"(kept));
  return *kept;
}

// Two decimal digits of a value below 100.
void append_two_digits(LineWriter& out, long value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}
}  // namespace

void append_timestamp(std::string& out, bool utc) {
  LineWriter writer(out);
  write_timestamp(writer, utc);
}

void write_timestamp(LineWriter& out, bool utc) {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    out += "<unknown time>"sv;
    return;
  }
  write_timestamp_at(out, utc, ts);
}

void append_timestamp_at(std::string& out, bool utc, const timespec& ts) {
  LineWriter writer(out);
  write_timestamp_at(writer, utc, ts);
}

void write_timestamp_at(LineWriter& out, bool utc, const timespec& ts) {
  long offset = 0;
  SecondText local;
  SecondText& second = utc ? utc_second() : local;
  if (second.second != ts.tv_sec) {
    tm when{};
    if ((utc ? gmtime_r(&ts.tv_sec, &when) : localtime_r(&ts.tv_sec, &when)) == nullptr) {
      out += "<unknown time>"sv;
      return;
    }
    second.size = std::strftime(second.text, sizeof second.text, "%Y-%m-%dT%H:%M:%S", &when);
    second.second = ts.tv_sec;
    if (!utc) offset = when.tm_gmtoff;
  }
  // The second, ".{:06}" of the microseconds and the "Z" of a zero offset, appended at once.
  char text[sizeof second.text + 8];
  std::char_traits<char>::copy(text, second.text, second.size);
  char* micros = text + second.size;
  micros[0] = '.';
  long us = ts.tv_nsec / 1000;
  for (int i = 6; i > 0; --i, us /= 10) micros[i] = static_cast<char>('0' + us % 10);
  micros[7] = 'Z';
  if (offset == 0) {
    out.append(text, second.size + 8);
  } else {
    out.append(text, second.size + 7);
    out += offset < 0 ? '-' : '+';
    offset = std::labs(offset);
    append_two_digits(out, offset / 3600);
    out += ':';
    append_two_digits(out, (offset % 3600) / 60);
  }
}

void append_fields(std::string& out, std::span<const Field> fields, bool leading_space, bool ansi) {
  LineWriter writer(out);
  write_fields(writer, fields, leading_space, ansi);
}

void write_fields(LineWriter& out, std::span<const Field> fields, bool leading_space, bool ansi) {
  bool first = !leading_space;
  for (const auto& f : fields) {
    std::string_view name = f.name;
    if (name.starts_with("log.")) continue;
    if (name.starts_with("r#")) name.remove_prefix(2);
    if (ansi) {
      out += first ? "\x1b[3m"sv : " \x1b[3m"sv;
      out += name;
      out += "\x1b[0m\x1b[2m=\x1b[0m"sv;
    } else {
      if (!first) out += ' ';
      out += name;
      out += '=';
    }
    first = false;
    write_value(out, f.value);
  }
}

namespace {
// The span path of a line, outermost first: written from the innermost span up, each span after
// its parents.
void append_span_path(std::string& out, const SpanRecord& span) {
  if (const SpanRecord* parent = span.parent().get()) append_span_path(out, *parent);
  out += span.name();
  if (!span.fields().empty()) {
    out += '{';
    append_fields(out, span.fields(), false);
    out += '}';
  }
  out += ':';
}
}  // namespace

std::string format_line(const Event& event) {
  std::string out;
  // Most lines fit, so a line is one allocation.
  out.reserve(1024);
  append_timestamp(out, /*utc=*/false);
  fmt::format_to(std::back_inserter(out), " {:>5} ", level_name(event.level));
  if (event.span != nullptr) {
    append_span_path(out, *event.span);
    out += ' ';
  }
  out += event.target.substr(0, event.target.find(':'));
  out += ": "sv;
  out += event.message;
  append_fields(out, event.fields, !event.message.empty());
  out += '\n';
  return out;
}

void StderrSink::on_event(const Event& event) {
  std::string line = format_line(event);
  // One write per line so lines from different threads do not interleave; failures are ignored.
  detail::write_all(STDERR_FILENO, line);
}

}  // namespace zelto::logging
