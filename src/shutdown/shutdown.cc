// GCC 12 reports Asio's coroutine frame recycling (operator new paired with its aligned free) as
// a mismatched deallocation once the frame code is inlined here; the pairing is Asio's own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "shutdown/shutdown.h"

namespace zelto::shutdown {

Residue make_composite(std::vector<Residue> parts) {
  return Residue::hold(CompositeResidue{std::move(parts)});
}

Residue make_list(std::vector<Residue> items) {
  if (items.empty()) return Residue{};
  return Residue::hold(ResidueList{std::move(items)});
}

namespace detail {

Task<Residue> empty_now() { co_return Residue{}; }

Task<Residue> run_fields(std::vector<FieldRef> fields) {
  std::vector<Residue> parts;
  parts.reserve(fields.size());
  for (const FieldRef& field : fields) {
    // The field's operation is created only now, after the previous one has completed, and is
    // released before the next field is started.
    parts.push_back(co_await field.start(field.object));
  }
  co_return make_composite(std::move(parts));
}

}  // namespace detail
}  // namespace zelto::shutdown
