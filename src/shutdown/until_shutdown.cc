/*
 * Builds the two texts of the closed error, a plain sentence and a form with the action quoted,
 * and forwards the cell header's panic.
 */
#include "shutdown/until_shutdown.h"

#include "logging/panic.h"
#include "text_utils/debug_text.h"

namespace zelto::shutdown {

namespace detail {

void panic(std::string_view message) { zelto::panic(message); }

}  // namespace detail

std::string UntilShutdownError::message() const {
  return fmt::format("Attempted to {} after the Zelto instance was closed", action_);
}

std::string UntilShutdownError::debug_string() const {
  return "UntilShutdownError(" + text_utils::debug_quote(action_) + ")";
}

}  // namespace zelto::shutdown
