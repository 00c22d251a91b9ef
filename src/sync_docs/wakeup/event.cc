/*
 * Turns a wakeup event into text by visiting the variant, giving the alternative's name and then
 * its fields in braces.
 */
#include "sync_docs/wakeup/event.h"

#include <fmt/format.h>

namespace zelto::sync_docs::wakeup {

std::string debug(const DocumentsEvent& event) {
  // std::visit needs an overload for every alternative, so an event type added to the variant
  // without one here fails to compile.
  struct V {
    // Doubled braces are fmt's escape for a literal brace.
    std::string operator()(const DbChange& e) const {
      return fmt::format("DbChange {{ commit_id: {}, instant: {} }}", e.commit_id, e.instant.debug());
    }
    std::string operator()(const LocalSubChange& e) const {
      return fmt::format("LocalSubChange {{ instant: {} }}", e.instant.debug());
    }
    std::string operator()(const RemoteIdentityChange& e) const {
      return fmt::format("RemoteIdentityChange {{ instant: {} }}", e.instant.debug());
    }
  };
  return std::visit(V{}, event);
}

}  // namespace zelto::sync_docs::wakeup
