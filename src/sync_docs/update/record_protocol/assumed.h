#pragma once
// What a received update assumed about the local peer, as the document-store side of integration
// checks it: the local store epoch the sender believed in and, when that belief came from a
// confirmed session basis, the basis it rests on.
//
//   AssumedEpochInfo info{.epoch = 7, .basis_info = AssumedBasisInfo{.assumed = 4, .actual_initiated = 4}};
//   if (auto r = check_assumed_epoch(info, store_epoch); !r) return r;   // the update is refused
#include <cstdint>
#include <optional>
#include <string>

#include "sync_docs/error/error.h"

namespace zelto::sync_docs::update {

// The local session sync an update should have been based on: one the local peer initiated with
// marker n, or one it is still to initiate with marker n.
struct ActualLocalSessionSync {
  bool pending = false;  // Anticipated when true, Initiated otherwise
  std::uint64_t marker = 0;

  // "Initiated(n)" or "Anticipated(n)".
  std::string debug() const;
  friend bool operator==(const ActualLocalSessionSync&, const ActualLocalSessionSync&) = default;
};

// The refusal of an update whose assumed session basis is not the local one.
error::Error outdated_session_basis(std::uint64_t assumed, ActualLocalSessionSync actual);

struct AssumedBasisInfo {
  std::uint64_t assumed = 0;           // the session-sync marker the sender assumed
  std::uint64_t actual_initiated = 0;  // the marker of the last session sync the local peer initiated

  // The error that tells the remote a further session sync is needed: the local-session-basis
  // refusal naming the next marker, or the reset of an exhausted marker counter.
  error::Error into_further_session_sync_needed() &&;

  std::string debug() const;
  friend bool operator==(const AssumedBasisInfo&, const AssumedBasisInfo&) = default;
};

struct AssumedEpochInfo {
  std::uint64_t epoch = 0;                     // the local store epoch the update assumes
  std::optional<AssumedBasisInfo> basis_info;  // present when it came from the session basis check

  // "AssumedEpochInfo { epoch: 7, basis_info: Some(AssumedBasisInfo { assumed: 4, actual_initiated: 4 }) }".
  std::string debug() const;
  friend bool operator==(const AssumedEpochInfo&, const AssumedEpochInfo&) = default;
};

// The assumed-epoch check against the epoch read from the store: equal passes; otherwise the
// update fails, with the basis's further-session-sync error when the assumption carried a basis,
// else with the local-epoch refusal.
error::Result<void> check_assumed_epoch(const AssumedEpochInfo& info, std::uint64_t store_epoch);

}  // namespace zelto::sync_docs::update
