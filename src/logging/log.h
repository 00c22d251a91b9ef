// The structured logging facade: every component logs through these macros and spans.
//
//   ZLOG_INFO("zelto::shutdown", "Shutting down", zelto::logging::field("component", name));
//
//   auto span = zelto::logging::Span(Level::Debug, "sync_session", field("peer", id));
//   auto entered = span.enter();   // events on this thread now carry the span
//
// Call sites only ever see this header. Where events end up (standard error, the host's
// callback, rotating files, filters) is decided by the sinks installed in the dispatcher
// (logging/dispatch.h), so outputs can be added or replaced without touching any call site.
//
// Cost when disabled: one constant comparison against the build-time maximum level and one
// relaxed atomic load; the message and field expressions are not evaluated.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <new>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

namespace zelto::logging {

// Numbered as the host sees them: ERROR 1 (least verbose) to TRACE 5 (most verbose).
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The upper-case name: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;

// The most verbose level compiled in. Trace call sites fold to nothing and reach no sink.
#ifndef ZELTO_LOG_STATIC_MAX_LEVEL
#define ZELTO_LOG_STATIC_MAX_LEVEL 4
#endif
inline constexpr Level kStaticMaxLevel = static_cast<Level>(ZELTO_LOG_STATIC_MAX_LEVEL);

namespace detail {
// The most verbose level that any installed sink may want; 0 when no sink wants anything.
// Maintained by the dispatcher whenever sinks change (see Dispatcher::rebuild_interest).
extern std::atomic<std::uint8_t> g_max_level;
}  // namespace detail

// The cheap pre-check of every call site. Sinks may still reject the event by target.
[[nodiscard]] inline bool enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(kStaticMaxLevel) &&
         static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// The full check the sinks decide: is an event at this level for this target recorded anywhere?
[[nodiscard]] bool enabled_for(Level level, std::string_view target) noexcept;

// ---------------------------------------------------------------------------------------------
// Fields

// A value rendered by fmt for a type the facade does not know; written as-is (no quotes).
struct Display {
  std::string text;
  bool operator==(const Display&) const = default;
};

// std::string values are written quoted in the line format; Display values plainly.
using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Display>;

// A field's name. Nearly every name is a string literal, which lives as long as the program: it
// is borrowed, so that a line costs no allocation for its names (many are past the small-string
// limit). A name made at run time is owned. Either reads as the same text.
class FieldName {
 public:
  FieldName() = default;
  // A literal, or another constant array that lives as long: borrowed, never copied.
  template <std::size_t N>
  FieldName(const char (&literal)[N]) noexcept  // NOLINT(google-explicit-constructor)
      : borrowed_(literal), borrowed_size_(std::char_traits<char>::length(literal)) {}
  FieldName(std::string name) noexcept : owned_(std::move(name)) {}  // NOLINT(google-explicit-constructor)
  FieldName(std::string_view name) : owned_(name) {}                // NOLINT(google-explicit-constructor)

  std::string_view view() const noexcept {
    return borrowed_ != nullptr ? std::string_view(borrowed_, borrowed_size_) : std::string_view(owned_);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
  operator std::string() const { return std::string(view()); }   // NOLINT(google-explicit-constructor)
  bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }

  // One overload per kind of text, so that none is reached through a conversion of either side.
  friend bool operator==(const FieldName& a, const FieldName& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const FieldName& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const FieldName& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const FieldName& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend std::string operator+(const FieldName& a, std::string_view b) {
    std::string out(a.view());
    out += b;
    return out;
  }
  friend std::string operator+(std::string_view a, const FieldName& b) {
    std::string out(a);
    out += b.view();
    return out;
  }
  friend std::ostream& operator<<(std::ostream& os, const FieldName& name);

 private:
  const char* borrowed_ = nullptr;
  std::size_t borrowed_size_ = 0;
  std::string owned_;
};

struct Field {
  FieldName name;
  FieldValue value;
  bool operator==(const Field&) const = default;
};

namespace detail {
template <class T>
[[nodiscard]] FieldValue field_value(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return FieldValue(static_cast<bool>(value));
  } else if constexpr (std::is_same_v<V, FieldValue>) {
    return FieldValue(std::forward<T>(value));
  } else if constexpr (std::is_same_v<V, Display>) {
    return FieldValue(std::forward<T>(value));
  } else if constexpr (std::is_enum_v<V> && !fmt::is_formattable<V>::value) {
    return FieldValue(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return FieldValue(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<V>) {
    return FieldValue(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<V>) {
    return FieldValue(static_cast<double>(value));
  } else if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
    // A C string may be NULL (e.g. from the C boundary).
    return value != nullptr ? FieldValue(std::string(value)) : FieldValue(Display{"null"});
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return FieldValue(std::string(std::string_view(value)));
  } else {
    return FieldValue(Display{fmt::format("{}", value)});
  }
}

// A literal's name is borrowed; any other text (a mutable buffer too) is copied.
template <std::size_t N>
[[nodiscard]] FieldName name_of(const char (&literal)[N]) noexcept {
  return FieldName(literal);
}
template <std::size_t N>
[[nodiscard]] FieldName name_of(char (&buffer)[N]) {
  return FieldName(std::string_view(buffer));
}
[[nodiscard]] inline FieldName name_of(std::string&& name) noexcept { return FieldName(std::move(name)); }
[[nodiscard]] inline FieldName name_of(std::string_view name) { return FieldName(name); }

template <class N>
concept FieldNameText = std::is_convertible_v<N, std::string_view>;

// A span's name by the same rule: a literal's is borrowed, any other text is copied by its record.
struct SpanNameOf {
  std::string_view text;
  bool borrowed;
};
template <std::size_t N>
[[nodiscard]] SpanNameOf span_name_of(const char (&literal)[N]) noexcept {
  return {std::string_view(literal, std::char_traits<char>::length(literal)), true};
}
template <std::size_t N>
[[nodiscard]] SpanNameOf span_name_of(char (&buffer)[N]) noexcept {
  return {std::string_view(buffer), false};
}
[[nodiscard]] inline SpanNameOf span_name_of(std::string_view name) noexcept { return {name, false}; }
}  // namespace detail

template <detail::FieldNameText N, class T>
[[nodiscard]] Field field(N&& name, T&& value) {
  return Field{detail::name_of(std::forward<N>(name)), detail::field_value(std::forward<T>(value))};
}

// A field written plainly (no quotes) even when it is text, e.g. an error's message.
template <detail::FieldNameText N, class T>
[[nodiscard]] Field display(N&& name, const T& value) {
  return Field{detail::name_of(std::forward<N>(name)), FieldValue(Display{fmt::format("{}", value)})};
}

// The value as the line format writes it: text quoted with escapes, everything else plainly.
std::string format_value(const FieldValue& value);

// ---------------------------------------------------------------------------------------------
// What a line never shows in the clear
//
// Lines reach the host, standard error, files beside the store and collectors, whatever the
// store's encryption. So a user's data never enters a line: a document's values and id, a
// statement's literals and arguments, the bounds of key spans and ranges, filters, attachment
// metadata. The names of the schema (collections, indexes, fields) and statement texts, which
// hold them, are shown while no encrypted instance is open in the process: an encrypted store
// hides its schema too, and logging is process-wide while instances come and go. Both are
// decided where the field is made, so every sink and the buffer before the subscriber see the
// same text.

// What stands in for a value that is not shown.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// A field for a user's value: always written as [REDACTED]. The value is named at the call site
// so that a reader sees what is withheld; it is never formatted.
template <detail::FieldNameText N, class T>
[[nodiscard]] Field redacted(N&& name, const T& /*value*/) {
  return Field{detail::name_of(std::forward<N>(name)), FieldValue(Display{std::string(kRedacted)})};
}

// Whether schema names and statement texts are withheld now: while the process holds an open
// encrypted instance.
[[nodiscard]] bool schema_is_secret() noexcept;

// Held by an open encrypted instance: schema names are withheld while any is held. Movable.
class SecretSchema {
 public:
  SecretSchema() noexcept;
  ~SecretSchema();
  SecretSchema(SecretSchema&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  SecretSchema& operator=(SecretSchema&& other) noexcept;
  SecretSchema(const SecretSchema&) = delete;
  SecretSchema& operator=(const SecretSchema&) = delete;

 private:
  bool held_ = true;
};

// A schema name (or a text made of them) in a composed field: itself, or [REDACTED] while
// schema names are withheld.
[[nodiscard]] std::string schema_text(std::string_view text);

// A field for a schema name or a statement text: as field() writes it, or [REDACTED] while
// schema names are withheld.
template <detail::FieldNameText N, class T>
[[nodiscard]] Field schema_name(N&& name, T&& value) {
  if (schema_is_secret()) {
    return Field{detail::name_of(std::forward<N>(name)), FieldValue(Display{std::string(kRedacted)})};
  }
  return field(std::forward<N>(name), std::forward<T>(value));
}

// ---------------------------------------------------------------------------------------------
// Spans

// A span's name as its record holds it: a view of a literal, or of the text its record owns. It
// reads, compares and joins as the text would.
class SpanName {
 public:
  explicit SpanName(std::string_view text) noexcept : text_(text) {}

  std::string_view view() const noexcept { return text_; }
  operator std::string_view() const noexcept { return text_; }  // NOLINT(google-explicit-constructor)
  operator std::string() const { return std::string(text_); }   // NOLINT(google-explicit-constructor)
  bool empty() const noexcept { return text_.empty(); }
  std::size_t size() const noexcept { return text_.size(); }

  friend bool operator==(SpanName a, SpanName b) noexcept { return a.text_ == b.text_; }
  friend bool operator==(SpanName a, std::string_view b) noexcept { return a.text_ == b; }
  friend bool operator==(SpanName a, const std::string& b) noexcept { return a.text_ == b; }
  friend bool operator==(SpanName a, const char* b) noexcept { return a.text_ == std::string_view(b); }
  friend std::string operator+(SpanName a, std::string_view b) {
    std::string out(a.text_);
    out += b;
    return out;
  }
  friend std::string operator+(std::string_view a, SpanName b) {
    std::string out(a);
    out += b.text_;
    return out;
  }
  friend std::ostream& operator<<(std::ostream& os, SpanName name);

 private:
  std::string_view text_;
};

// The fields a span was made with, in the order given.
class SpanFields {
 public:
  SpanFields(const Field* first, std::size_t count) noexcept : first_(first), count_(count) {}

  const Field* begin() const noexcept { return first_; }
  const Field* end() const noexcept { return first_ + count_; }
  const Field* data() const noexcept { return first_; }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  const Field& operator[](std::size_t i) const noexcept { return first_[i]; }
  const Field& at(std::size_t i) const;
  operator std::span<const Field>() const noexcept { return {first_, count_}; }  // NOLINT(google-explicit-constructor)

 private:
  const Field* first_;
  std::size_t count_;
};

// The shared record behind a Span. Sinks read it; only the facade writes it. A record is one heap
// block: its fields and a name made at run time live in the block after it.
class SpanRecord {
  struct Key {
    explicit Key() = default;
  };

 public:
  // A record of its own with the level, name and fields of `of`, under `parent` (a new id).
  static std::shared_ptr<const SpanRecord> copy(const SpanRecord& of, std::shared_ptr<const SpanRecord> parent);

  // Made only by the facade (the key is its own), in a block with room for the fields and name.
  SpanRecord(Key, Level level, std::string_view name, bool name_borrowed, std::byte* const& tail,
             std::size_t field_count, void (*fill)(void* context, Field* out), void* context,
             std::shared_ptr<const SpanRecord> parent);
  ~SpanRecord();
  SpanRecord(const SpanRecord&) = delete;
  SpanRecord& operator=(const SpanRecord&) = delete;

  std::uint64_t id() const noexcept { return id_; }
  Level level() const noexcept { return level_; }
  SpanName name() const noexcept { return SpanName(name_); }
  SpanFields fields() const noexcept { return {fields_, field_count_}; }
  // The span that was current where this one was created (none for a root span).
  const std::shared_ptr<const SpanRecord>& parent() const noexcept { return parent_; }
  // Ids of the spans this one follows from (e.g. a task's root span and its spawn site).
  std::vector<std::uint64_t> follows_from() const;
  // Values recorded on the live span after it was created (Span::record), latest per name.
  std::vector<Field> recorded_fields() const;
  // Whether any value was recorded so far: a line under the span reads its fields where they
  // are unless one was.
  bool has_recorded_fields() const noexcept { return has_recorded_.load(std::memory_order_acquire); }

 private:
  friend class Span;
  // A live record: the fields are made by `fill` into the record's block, `name` is borrowed as
  // it is (a literal) or copied there.
  static std::shared_ptr<const SpanRecord> make(Level level, std::string_view name, bool name_borrowed,
                                                std::size_t field_count, void (*fill)(void* context, Field* out),
                                                void* context, std::shared_ptr<const SpanRecord> parent);

  std::uint64_t id_;
  Level level_;
  bool name_borrowed_;
  // Set, under follows_mutex_, with the first value recorded.
  mutable std::atomic<bool> has_recorded_{false};
  std::string_view name_;
  Field* fields_ = nullptr;
  std::size_t field_count_ = 0;
  std::shared_ptr<const SpanRecord> parent_;
  mutable std::mutex follows_mutex_;
  mutable std::vector<std::uint64_t> follows_from_;
  mutable std::vector<Field> recorded_;  // guarded by follows_mutex_
};

// A handle on a span; copies share the span, which closes when the last copy goes.
// An empty (disabled) Span is valid: entering it does nothing.
//
// A span's name is borrowed when it is a string literal (or another constant array that lives as
// long) and copied otherwise. Nothing of a disabled span is made beyond its arguments.
//
// Tasks: capture the Span by value into the task and enter it around each resumption
// (never hold an Entered guard across a suspension point); the task executor does this.
class Span {
 public:
  class Entered;

  Span() = default;
  // A span whose parent is the current span of this thread.
  template <detail::FieldNameText N, class... F>
    requires(std::same_as<std::remove_cvref_t<F>, Field> && ...)
  Span(Level level, N&& name, F&&... fields) {
    if (enabled(level)) make(level, detail::span_name_of(name), /*root=*/false, std::forward<F>(fields)...);
  }

  // A span without a parent (a task's root span); record its spawn site with follows_from().
  template <detail::FieldNameText N, class... F>
    requires(std::same_as<std::remove_cvref_t<F>, Field> && ...)
  static Span root(Level level, N&& name, F&&... fields) {
    Span span;
    if (enabled(level)) span.make(level, detail::span_name_of(name), /*root=*/true, std::forward<F>(fields)...);
    return span;
  }

  // The innermost span entered on this thread, or an empty Span.
  static Span current();

  bool is_none() const noexcept { return record_ == nullptr; }
  explicit operator bool() const noexcept { return record_ != nullptr; }
  const std::shared_ptr<const SpanRecord>& record() const noexcept { return record_; }
  std::uint64_t id() const noexcept { return record_ ? record_->id() : 0; }

  // Records that this span is caused by `cause` without being its child. No-op if either is empty.
  const Span& follows_from(const Span& cause) const;
  // Records a value on the live span (a field whose value is known only later, such as how a
  // piece of blocking work was run). A later value of the same name replaces the earlier one.
  template <class T>
  const Span& record(std::string_view name, T&& value) const {
    if (record_) record_field(field(name, std::forward<T>(value)));
    return *this;
  }

  // Makes this span current on this thread until the guard goes (guards nest LIFO per thread).
  [[nodiscard]] Entered enter() const;

  // Runs f with this span entered.
  template <class Fn>
  decltype(auto) in_scope(Fn&& fn) const {
    auto guard = enter();
    return std::forward<Fn>(fn)();
  }

  class Entered {
   public:
    Entered(Entered&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
    Entered& operator=(Entered&&) = delete;
    Entered(const Entered&) = delete;
    ~Entered();

   private:
    friend class Span;
    explicit Entered(const SpanRecord* record) noexcept : record_(record) {}
    const SpanRecord* record_;
  };

 private:
  // The caller's fields are moved (or copied, when given as lvalues) straight into the record.
  template <class... F>
  void make(Level level, detail::SpanNameOf name, bool root, F&&... fields) {
    auto fill = [&](Field* out) {
      (void)out;
      std::size_t i = 0;
      ((::new (static_cast<void*>(out + i++)) Field(std::forward<F>(fields))), ...);
      (void)i;
    };
    using Fill = decltype(fill);
    open(level, name.text, name.borrowed, root, sizeof...(F),
         [](void* context, Field* out) { (*static_cast<Fill*>(context))(out); }, &fill);
  }
  void open(Level level, std::string_view name, bool borrowed, bool root, std::size_t field_count,
            void (*fill)(void* context, Field* out), void* context);
  void record_field(Field f) const;
  explicit Span(std::shared_ptr<const SpanRecord> record) : record_(std::move(record)) {}

  std::shared_ptr<const SpanRecord> record_;
};

// ---------------------------------------------------------------------------------------------
// Events

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  // The innermost entered span of the emitting thread, or null.
  const SpanRecord* span;
  std::source_location location;
};

namespace detail {
void dispatch_event(const Event& event);

const SpanRecord* current_span_record() noexcept;

// The call site's fields are made where the array holds them (ZLOG_EVENT builds it from them),
// so that none is moved on its way to the sinks.
template <class T, std::size_t N>
void emit(Level level, std::string_view target, std::string_view message, std::source_location location,
          const std::array<T, N>& fields) {
  static_assert(std::same_as<T, Field>, "log fields are built with zelto::logging::field(name, value)");
  dispatch_event(Event{level, target, message, std::span<const Field>(fields.data(), fields.size()),
                       current_span_record(), location});
}
inline void emit(Level level, std::string_view target, std::string_view message, std::source_location location) {
  dispatch_event(Event{level, target, message, {}, current_span_record(), location});
}
}  // namespace detail

}  // namespace zelto::logging

// fmt writes a field's name as its text.
template <>
struct fmt::formatter<zelto::logging::FieldName> : fmt::formatter<std::string_view> {
  auto format(const zelto::logging::FieldName& name, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(name.view(), ctx);
  }
};

// And a span's name.
template <>
struct fmt::formatter<zelto::logging::SpanName> : fmt::formatter<std::string_view> {
  auto format(const zelto::logging::SpanName& name, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(name.view(), ctx);
  }
};

// ZLOG_<LEVEL>(target, message, fields...): message is anything convertible to std::string_view
// (a literal, std::string, fmt::format(...)); neither it nor the fields are evaluated when the
// level is disabled.
#define ZLOG_EVENT(level, target, message, ...)                                            \
  do {                                                                                     \
    if (::zelto::logging::enabled(level)) {                                                \
      ::zelto::logging::detail::emit(level, target, message,                               \
                                     ::std::source_location::current()                     \
                                         __VA_OPT__(, ::std::array{__VA_ARGS__}));          \
    }                                                                                      \
  } while (false)

#define ZLOG_ERROR(target, message, ...) \
  ZLOG_EVENT(::zelto::logging::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZLOG_WARN(target, message, ...) \
  ZLOG_EVENT(::zelto::logging::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZLOG_INFO(target, message, ...) \
  ZLOG_EVENT(::zelto::logging::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZLOG_DEBUG(target, message, ...) \
  ZLOG_EVENT(::zelto::logging::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZLOG_TRACE(target, message, ...) \
  ZLOG_EVENT(::zelto::logging::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
