#include "peer/network/route_maintenance/reconcile.h"

namespace zelto::peer::network::route_maintenance {

Reconciliation reconcile_routes(const Routes& selected, Routes& installed, MissingSince& missing_since,
                                time::Instant now, time::Duration grace) {
  Reconciliation out;
  for (auto it = installed.begin(); it != installed.end();) {
    const auto chosen = selected.find(it->first);
    if (chosen == selected.end()) {
      missing_since.try_emplace(it->first, now);
      ++it;
      continue;
    }
    missing_since.erase(it->first);
    if (chosen->second == it->second) {
      ++it;
      continue;
    }
    // The new route goes in below, with the additions.
    out.removals.emplace_back(it->first, it->second);
    it = installed.erase(it);
  }

  for (auto it = missing_since.begin(); it != missing_since.end();) {
    // A clock that went back counts as no time passed.
    const time::Duration age = now > it->second ? now - it->second : time::Duration::zero();
    if (age < grace) {
      ++it;
      continue;
    }
    if (auto gone = installed.find(it->first); gone != installed.end()) {
      out.removals.emplace_back(gone->first, gone->second);
      installed.erase(gone);
    }
    it = missing_since.erase(it);
  }

  for (const auto& [prefix, route] : selected) {
    if (installed.try_emplace(prefix, route).second) out.additions.emplace_back(prefix, route);
  }
  return out;
}

}  // namespace zelto::peer::network::route_maintenance
