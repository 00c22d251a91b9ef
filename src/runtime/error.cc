/*
 * Turns runtime errors into standard codes and text: an Errc becomes a std::error_code tied to one
 * shared category that supplies its message, while a JoinError builds its sentence from the task
 * id and how the task ended.
 */
#include "runtime/error.h"

#include "text_utils/debug_text.h"

#include <cstdio>

namespace zelto::runtime {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zelto.runtime"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::cancelled: return "task was cancelled";
      case Errc::closed: return "channel closed";
      case Errc::blocking_pool_shutting_down: return "blocking pool shutting down";
      case Errc::no_runtime: return "no runtime context on this thread";
      case Errc::full: return "channel full";
      case Errc::empty: return "channel empty";
      case Errc::no_permits: return "no permits available";
    }
    // Reached by a number that names no Errc, such as 0, since an error_code can carry any int.
    return "unknown runtime error";
  }
};

}  // namespace

const std::error_category& runtime_category() noexcept {
  // Categories compare by address, so every code must refer to this one object.
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), runtime_category()}; }

std::string quote_escaped(std::string_view text) { return text_utils::debug_quote(text); }

std::string JoinError::message() const {
  std::string out = "task " + std::to_string(id);
  if (kind == Kind::cancelled) return out + " was cancelled";
  // The flag decides, not the text: an exception with empty text still gets the quoted part.
  if (has_panic_message) return out + " panicked with message " + quote_escaped(panic_message);
  return out + " panicked";
}

}  // namespace zelto::runtime
