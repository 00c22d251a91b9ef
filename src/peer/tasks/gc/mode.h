#pragma once
// What one replication garbage-collection request covers: which applications, and whether the
// session clean-up also clears state after evictions. Requests that agree on both can be merged,
// so that a burst of evictions costs one sweep.
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "types/ids/document_id.h"

namespace zelto::peer::tasks::gc {

// Which applications a sweep visits.
struct GCScope {
  enum class Kind { AllApps, SpecificApps, RandomSelection };
  Kind kind = Kind::AllApps;
  // Only for SpecificApps.
  std::set<std::string> apps;

  static GCScope all_apps() { return {}; }
  static GCScope specific_apps(std::set<std::string> ids) { return {Kind::SpecificApps, std::move(ids)}; }
  // A random share of the applications, as large as `replication_gc_apps_fraction` says.
  static GCScope random_selection() { return {Kind::RandomSelection, {}}; }

  // AllApps, SpecificApps({"a", "b"}), RandomSelection.
  std::string debug() const;
  friend bool operator==(const GCScope&, const GCScope&) = default;
};

// One evicted document as the eviction reports it: its collection and its id.
using EvictedItem = std::pair<std::string, types::DocumentId>;

// What the session clean-up is told of evictions: nothing, everything, or the items evicted.
// The list is shared and never changed once made, so requests copy it for free.
class EvictedItems {
 public:
  enum class Kind { None, All, List };

  static EvictedItems none() { return EvictedItems(Kind::None, nullptr); }
  static EvictedItems all() { return EvictedItems(Kind::All, nullptr); }
  static EvictedItems list(std::vector<EvictedItem> items) {
    return EvictedItems(Kind::List, std::make_shared<const std::vector<EvictedItem>>(std::move(items)));
  }

  Kind kind() const noexcept { return kind_; }
  bool is_none() const noexcept { return kind_ == Kind::None; }
  // The items of a List; empty otherwise.
  const std::vector<EvictedItem>& items() const noexcept;
  // The shared list of a List, for a consumer that keeps it; null otherwise.
  const std::shared_ptr<const std::vector<EvictedItem>>& shared_items() const noexcept { return items_; }

  // None, All, List(n items).
  std::string debug() const;

 private:
  EvictedItems(Kind kind, std::shared_ptr<const std::vector<EvictedItem>> items)
      : kind_(kind), items_(std::move(items)) {}
  Kind kind_;
  std::shared_ptr<const std::vector<EvictedItem>> items_;
};

struct GCMode {
  GCScope scope;
  EvictedItems evicted_items = EvictedItems::none();

  // Every application, no eviction clean-up: the background sweep and the start of every
  // post-eviction request.
  static GCMode all_apps() { return GCMode{}; }

  // None becomes the new items; a list gains them at its end; All stays All (the items add
  // nothing to it).
  GCMode with_eviction_cleanup(std::vector<EvictedItem> items) const;
  GCMode assuming_everything_evicted() const;

  // GCMode { scope: AllApps, evicted_items: None }
  std::string debug() const;
};

// The merge of two requests' evicted items or scopes; none when they cannot run as one sweep.
std::optional<EvictedItems> merge(const EvictedItems& group, const EvictedItems& task);
std::optional<GCScope> merge(const GCScope& group, const GCScope& task);
std::optional<GCMode> merge(const GCMode& group, const GCMode& task);

// How many of `app_count` applications a RandomSelection sweep visits: the fraction rounded up,
// never more than there are. A fraction that is not a number, or below zero, selects none.
std::size_t random_selection_size(double fraction, std::size_t app_count) noexcept;

}  // namespace zelto::peer::tasks::gc
