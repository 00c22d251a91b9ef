// Lazy deserialisation: a value that travels and rests in its serialised form and is decoded
// only when something needs its content.
//
// A holder keeps the serialised input (F) it was built from and a once-filled cell for the
// decoded value (T). Passing a holder on, storing it again or cloning it never decodes; a holder
// that was never decoded, or only decoded for reading, goes out as exactly the input it came
// in as. Taking the value for change drops the input (it no longer describes the value), and the
// value is then encoded anew when the holder is turned back into F.
//
//   state           input    value
//   serialised only present  empty     <- protect
//   decoded         present  set       <- protect_wrap, ensure_deserialized
//   value only      absent   set       <- wrap, deserialized_mut
//
// The codec says how T is read from and written to F:
//
//   struct Codec {
//     static std::expected<T, DecodeError> deserialize(const F&);
//     static std::expected<F, EncodeError> serialize(const T&);
//   };
//
// Specialise LazyDeserialize<F, T> for the usual pairing, or pass a marker type as Codec when one
// T has several serialised forms.
#pragma once

#include <atomic>
#include <concepts>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::lazde {

template <class F, class T>
struct LazyDeserialize;  // specialise: static deserialize(const F&) and serialize(const T&)

inline constexpr std::string_view kTraceTarget = "lazde";

namespace detail {
[[noreturn]] void inconsistent_state();
[[noreturn]] void missing_after_exclusive();

template <class X>
std::string describe(const X& x) {
  if constexpr (requires { { x.debug() } -> std::convertible_to<std::string>; }) {
    return x.debug();
  } else {
    return "..";
  }
}
}  // namespace detail

template <class F, class T, class Codec = LazyDeserialize<F, T>>
class Lazde {
 public:
  using DecodeResult = decltype(Codec::deserialize(std::declval<const F&>()));
  using DecodeError = typename DecodeResult::error_type;
  using EncodeResult = decltype(Codec::serialize(std::declval<const T&>()));
  using EncodeError = typename EncodeResult::error_type;
  static_assert(std::is_same_v<typename DecodeResult::value_type, T>, "the codec must decode into T");
  static_assert(std::is_same_v<typename EncodeResult::value_type, F>, "the codec must encode into F");

  // A holder of a value that has no serialised form yet.
  static Lazde wrap(T value) {
    ZLOG_TRACE(kTraceTarget, "wrapping deserialized value in lazy deserialization wrapper");
    return Lazde(std::nullopt, std::move(value));
  }
  // A holder of a still-serialised input.
  static Lazde protect(F input) {
    ZLOG_TRACE(kTraceTarget, "protecting still-serialized input with lazy deserialization wrapper");
    return Lazde(std::move(input));
  }
  // A holder of an input and the value decoded from it.
  static Lazde protect_wrap(F input, T value) {
    ZLOG_TRACE(kTraceTarget, "protecting (and wrapping) with lazy deserialization wrapper");
    return Lazde(std::optional<F>(std::move(input)), std::move(value));
  }

  // Clone: the input when present, and the value only when it was decoded already (cloning
  // never decodes).
  Lazde(const Lazde& o) : input_(o.input_) {
    if (o.ready_.load(std::memory_order_acquire)) set_value(*o.value_);
    check_consistent();
  }
  Lazde& operator=(const Lazde& o) {
    if (this != &o) *this = Lazde(o);
    return *this;
  }
  // Moving leaves the source with neither input nor value: it must not be used again. (With
  // exclusive access the cell is set exactly when the optional holds a value.)
  // The parts move straight across and the source's are then dropped: a holder is moved several
  // times on its way from the reader to its record, and a move through a temporary doubles that.
  // The cell is read and cleared without ordering: a move needs exclusive access to both holders,
  // so whatever gave it that access already ordered it after the decode that set the cell (a
  // locked exchange here was most of what moving a document cost).
  Lazde(Lazde&& o) noexcept
      : input_(std::move(o.input_)), ready_(o.ready_.load(std::memory_order_relaxed)), value_(std::move(o.value_)) {
    o.ready_.store(false, std::memory_order_relaxed);
    o.input_.reset();
    o.value_.reset();
  }
  Lazde& operator=(Lazde&& o) noexcept {
    if (this != &o) {
      input_ = std::move(o.input_);
      o.input_.reset();
      value_ = std::move(o.value_);
      o.value_.reset();
      ready_.store(o.ready_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      o.ready_.store(false, std::memory_order_relaxed);
    }
    return *this;
  }
  ~Lazde() = default;

  // A fresh decoding of the input, leaving the holder unchanged (for short-lived reads of a
  // value the caller does not keep).
  DecodeResult init_from_input() const {
    if (!input_) detail::inconsistent_state();
    ZLOG_TRACE(kTraceTarget, "deserializing value now");
    return Codec::deserialize(*input_);
  }

  // Decodes into the cell unless it is set already; the input stays. Concurrent callers wait
  // for one decoding; after a failure the cell stays empty and a later call tries again.
  std::expected<const T*, DecodeError> ensure_deserialized() const {
    if (ready_.load(std::memory_order_acquire)) return &*value_;
    std::lock_guard lock(mu_);
    if (ready_.load(std::memory_order_acquire)) return &*value_;
    auto decoded = init_from_input();
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    value_.emplace(std::move(*decoded));
    ready_.store(true, std::memory_order_release);
    return &*value_;
  }

  // The value for change: decodes if needed, then drops the input.
  std::expected<T*, DecodeError> deserialized_mut() {
    if (auto r = ensure_deserialized(); !r) return std::unexpected(std::move(r.error()));
    if (!ready_.load(std::memory_order_acquire)) detail::missing_after_exclusive();
    input_.reset();
    return &*value_;
  }

  // Consumes the holder into its value; the flag tells whether this call had to decode. On a
  // decoding error the holder is dropped.
  std::expected<std::pair<T, bool>, DecodeError> into_deserialized_did_deserialize() && {
    bool decoded_now = false;
    if (!ready_.load(std::memory_order_acquire)) {
      auto r = ensure_deserialized();
      if (!r) {
        Lazde dropped(std::move(*this));
        return std::unexpected(std::move(r.error()));
      }
      decoded_now = true;
    }
    Lazde consumed(std::move(*this));
    consumed.input_.reset();
    return std::pair<T, bool>(std::move(*consumed.value_), decoded_now);
  }

  // Consumes the holder into its serialised form: the input as it came when present, otherwise
  // the value encoded anew.
  EncodeResult into_serialized() && {
    Lazde consumed(std::move(*this));
    if (consumed.input_) return std::move(*consumed.input_);
    if (!consumed.ready_.load(std::memory_order_acquire)) detail::inconsistent_state();
    ZLOG_TRACE(kTraceTarget, "re-serializing deserialized value");
    return Codec::serialize(*consumed.value_);
  }

  // The serialised input, when the holder still has it.
  const F* input() const noexcept { return input_ ? &*input_ : nullptr; }
  // The decoded value, when the cell is set.
  const T* value_if_deserialized() const noexcept {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }
  bool is_deserialized() const noexcept { return ready_.load(std::memory_order_acquire); }

  // Diagnostic text: "Lazde { input: ..., value: ... }".
  std::string debug() const {
    std::string out = "Lazde { input: ";
    out += input_ ? "Some(" + detail::describe(*input_) + ")" : std::string("None");
    out += ", value: ";
    const T* v = value_if_deserialized();
    out += v ? "Some(" + detail::describe(*v) + ")" : std::string("<uninit>");
    out += " }";
    return out;
  }

 private:
  explicit Lazde(F input) : input_(std::move(input)) {}
  Lazde(std::optional<F> input, T value)
      : input_(std::move(input)), ready_(true), value_(std::in_place, std::move(value)) {}
  void set_value(T v) {
    value_.emplace(std::move(v));
    ready_.store(true, std::memory_order_release);
  }
  void check_consistent() const {
    if (!input_ && !ready_.load(std::memory_order_acquire)) detail::inconsistent_state();
  }

  std::optional<F> input_;
  mutable std::mutex mu_;
  mutable std::atomic<bool> ready_{false};
  mutable std::optional<T> value_;
};

}  // namespace zelto::lazde
