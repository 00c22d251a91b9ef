/*
 * Makes changed copies of a request's mode, joins two modes where one sweep can serve both, and
 * turns a fraction into a number of applications. Merging a mode merges the evicted items first
 * and the scopes second, and gives nothing as soon as one of them fails. Item lists are shared and
 * constant, so joining two builds a new vector and leaves both inputs as they were.
 */
#include "peer/tasks/gc/mode.h"

#include <cmath>

namespace zelto::peer::tasks::gc {

std::string GCScope::debug() const {
  switch (kind) {
    case Kind::AllApps:
      return "AllApps";
    case Kind::RandomSelection:
      return "RandomSelection";
    case Kind::SpecificApps:
      break;
  }
  std::string out = "SpecificApps({";
  bool first = true;
  for (const auto& id : apps) {
    // The exchange returns the old value of the flag, so the first id gets no separator and later
    // ones do.
    if (!std::exchange(first, false)) out += ", ";
    out += '"' + id + '"';
  }
  return out + "})";
}

const std::vector<EvictedItem>& EvictedItems::items() const noexcept {
  // None and All hold no list, yet a reference must be returned: the static vector outlives the
  // call.
  static const std::vector<EvictedItem> kEmpty;
  return items_ ? *items_ : kEmpty;
}

std::string EvictedItems::debug() const {
  switch (kind_) {
    case Kind::None:
      return "None";
    case Kind::All:
      return "All";
    case Kind::List:
      break;
  }
  // The items themselves may be thousands of ids: the count is what a reader of the log needs.
  return "List(" + std::to_string(items().size()) + " items)";
}

GCMode GCMode::with_eviction_cleanup(std::vector<EvictedItem> items) const {
  GCMode out = *this;
  switch (evicted_items.kind()) {
    case EvictedItems::Kind::All:
      break;
    case EvictedItems::Kind::None:
      out.evicted_items = EvictedItems::list(std::move(items));
      break;
    case EvictedItems::Kind::List: {
      // The list may be shared with other modes, so the items are appended to a copy of it.
      std::vector<EvictedItem> joined = evicted_items.items();
      joined.insert(joined.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
      out.evicted_items = EvictedItems::list(std::move(joined));
      break;
    }
  }
  return out;
}

GCMode GCMode::assuming_everything_evicted() const {
  GCMode out = *this;
  out.evicted_items = EvictedItems::all();
  return out;
}

std::string GCMode::debug() const {
  return "GCMode { scope: " + scope.debug() + ", evicted_items: " + evicted_items.debug() + " }";
}

std::optional<EvictedItems> merge(const EvictedItems& group, const EvictedItems& task) {
  using Kind = EvictedItems::Kind;
  // A sweep with eviction clean-up and one without do different work: they never merge.
  if (group.is_none() || task.is_none()) {
    if (group.is_none() && task.is_none()) return EvictedItems::none();
    return std::nullopt;
  }
  if (group.kind() == Kind::All || task.kind() == Kind::All) return EvictedItems::all();
  std::vector<EvictedItem> joined = group.items();
  // Items present in both lists stay twice: nothing here removes duplicates.
  joined.insert(joined.end(), task.items().begin(), task.items().end());
  return EvictedItems::list(std::move(joined));
}

std::optional<GCScope> merge(const GCScope& group, const GCScope& task) {
  using Kind = GCScope::Kind;
  if (group.kind == Kind::AllApps || task.kind == Kind::AllApps) return GCScope::all_apps();
  // What is left here is a specific set against a random share, in either order, which has no
  // common scope.
  if (group.kind != task.kind) return std::nullopt;
  if (group.kind == Kind::RandomSelection) return GCScope::random_selection();
  std::set<std::string> both = group.apps;
  both.insert(task.apps.begin(), task.apps.end());
  return GCScope::specific_apps(std::move(both));
}

std::optional<GCMode> merge(const GCMode& group, const GCMode& task) {
  auto items = merge(group.evicted_items, task.evicted_items);
  if (!items) return std::nullopt;
  auto scope = merge(group.scope, task.scope);
  if (!scope) return std::nullopt;
  return GCMode{std::move(*scope), std::move(*items)};
}

std::size_t random_selection_size(double fraction, std::size_t app_count) noexcept {
  // The fraction is a system parameter: a value outside [0, 1] must not select more applications
  // than there are, nor turn into an undefined conversion.
  if (!(fraction > 0.0)) return 0;
  // Rounding up lets a small share still pick something: 0.04 of 30 is 1.2, which gives 2, and
  // 0.04 of 1 gives 1.
  const double wanted = std::ceil(fraction * static_cast<double>(app_count));
  // The negated test also catches NaN, which an infinite fraction of zero applications yields; the
  // answer is then app_count, 0.
  if (!(wanted < static_cast<double>(app_count))) return app_count;
  return static_cast<std::size_t>(wanted);
}

}  // namespace zelto::peer::tasks::gc
