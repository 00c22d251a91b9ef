#include "sync_docs/cause/dyn.h"

namespace zelto::sync_docs::error {

DynError dyn_error(std::string message) { return std::make_shared<tlv::errors::MessageCause>(std::move(message)); }

DynError source_of(const DynError& e) {
  if (!e) return nullptr;
  const Cause* s = e->source();
  if (!s) return nullptr;
  // The source lives inside its owner, so the handle shares the owner's count.
  return DynError(e, s);
}

std::string message_of(const DynError& e) { return e ? e->message() : std::string(); }

std::string debug_of(const DynError& e) { return e ? e->debug() : std::string("None"); }

}  // namespace zelto::sync_docs::error
