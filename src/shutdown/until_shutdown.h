#pragma once
// A cell that keeps a shared part of a component reachable until the instance is closed.
//
// Every access names what it is about to do ("get service", "begin a transaction"); after the
// cell has been shut down the access fails with an UntilShutdownError naming that action. There is
// no borrow that ends the process instead: a closed instance is something a host can always reach
// (a call racing its own close), so the error always goes to the caller.
//
// The cell's shutdown only empties it: it never shuts the held value down. A borrow taken
// before the shutdown stays valid until the guard is dropped; the last guard destroys the value.
// No operation takes a lock: readers load the pointer, writers swap it atomically.

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "shutdown/shutdown.h"

namespace zelto::shutdown {

namespace detail {
// Ends the process through the panic hook (kept out of line so this header stays light).
[[noreturn]] void panic(std::string_view message);
}  // namespace detail

// An access to an emptied cell. `action` must refer to static storage (callers pass literals).
class UntilShutdownError {
 public:
  explicit constexpr UntilShutdownError(std::string_view action) noexcept : action_(action) {}

  [[nodiscard]] constexpr std::string_view action() const noexcept { return action_; }
  // "Attempted to <action> after the Zelto instance was closed"
  [[nodiscard]] std::string message() const;
  // UntilShutdownError("<action, escaped>")
  [[nodiscard]] std::string debug_string() const;

  bool operator==(const UntilShutdownError&) const = default;

 private:
  std::string_view action_;
};

// A borrow of the cell's value taken at one instant; it keeps the value alive while it exists,
// whatever happens to the cell meanwhile.
template <class T>
class GuardSome {
 public:
  [[nodiscard]] const T& operator*() const {
    if (!value_) detail::panic("a GuardSome to always contain something");
    return *value_;
  }
  [[nodiscard]] const T* operator->() const { return &**this; }
  [[nodiscard]] const std::shared_ptr<const T>& shared() const noexcept { return value_; }

 private:
  template <class U>
  friend class UntilShutdown;
  explicit GuardSome(std::shared_ptr<const T> value) : value_(std::move(value)) {}
  std::shared_ptr<const T> value_;
};

template <class T>
class UntilShutdown {
 public:
  explicit UntilShutdown(T value) : cell_(std::make_shared<const T>(std::move(value))) {}

  // Moving takes the content over; the moved-from cell is empty.
  UntilShutdown(UntilShutdown&& other) noexcept
      : cell_(other.cell_.exchange(nullptr, std::memory_order_acq_rel)) {}
  UntilShutdown& operator=(UntilShutdown&&) = delete;
  UntilShutdown(const UntilShutdown&) = delete;
  UntilShutdown& operator=(const UntilShutdown&) = delete;
  ~UntilShutdown() = default;

  // The content at this instant, or nullptr when the cell is empty.
  [[nodiscard]] std::shared_ptr<const T> load() const {
    return cell_.load(std::memory_order_acquire);
  }

  void store(T value) { replace(std::make_shared<const T>(std::move(value))); }

  void store_option(std::optional<T> value) {
    if (value.has_value()) {
      store(std::move(*value));
    } else {
      remove();
    }
  }

  // Empties the cell; the value is destroyed here unless a guard still holds it.
  void remove() { replace(nullptr); }

  [[nodiscard]] std::expected<GuardSome<T>, UntilShutdownError> try_borrow_to(
      std::string_view action) const {
    std::shared_ptr<const T> value = load();
    if (!value) return std::unexpected(UntilShutdownError(action));
    return GuardSome<T>(std::move(value));
  }

  // Empties the cell; the held value's own shutdown is not called.
  [[nodiscard]] Task<Residue> shutdown() const { return empty_cell(this); }

 private:
  static Task<Residue> empty_cell(const UntilShutdown* self) {
    self->replace(nullptr);
    co_return Residue{};
  }

  void replace(std::shared_ptr<const T> next) const {
    // Readers that loaded the old content hold their own references, so dropping the cell's
    // reference here can only destroy the value when no reader has it.
    std::shared_ptr<const T> previous = cell_.exchange(std::move(next), std::memory_order_acq_rel);
    previous.reset();
  }

  mutable std::atomic<std::shared_ptr<const T>> cell_;
};

}  // namespace zelto::shutdown

template <>
struct fmt::formatter<zelto::shutdown::UntilShutdownError> : fmt::formatter<std::string_view> {
  auto format(const zelto::shutdown::UntilShutdownError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
