/*
 * Turns the reasons attached to connect and disconnect decisions into the fixed names that logs
 * print. The two free functions are plain switches over their enums, and MeshDecision::reason_name
 * chooses between them by the alternative its variant holds, without looking at the decision's
 * kind.
 */
#include "mesh_topology/decision.h"

namespace zelto::mesh_topology {

std::string_view connect_reason_name(ConnectReason r) noexcept {
  switch (r) {
    case ConnectReason::PickedNotInLocalMesh: return "PickedNotInLocalMesh";
    case ConnectReason::PickedDifferentBipartiteGroup: return "PickedDifferentBipartiteGroup";
    case ConnectReason::PickedFurtherHopDistance: return "PickedFurtherHopDistance";
    case ConnectReason::PickedLowerRedundancyPenalty: return "PickedLowerRedundancyPenalty";
    case ConnectReason::PickedFewerPeerConnections: return "PickedFewerPeerConnections";
    case ConnectReason::PickedEqual: return "PickedEqual";
    case ConnectReason::OnlyOption: return "OnlyOption";
    case ConnectReason::CooldownRetry: return "CooldownRetry";
    case ConnectReason::Forced: return "Forced";
    case ConnectReason::Churn: return "Churn";
  }
  // With no default in the switch, a compiler can warn when a new enumerator lacks a name. This
  // line answers for an integer cast to none of the enumerators.
  return "Unknown";
}

std::string_view evict_reason_name(EvictReason r) noexcept {
  switch (r) {
    case EvictReason::ExcessPickedHigherRedundancyPenalty: return "ExcessPickedHigherRedundancyPenalty";
    case EvictReason::ExcessPickedOlderConnection: return "ExcessPickedOlderConnection";
    case EvictReason::ExcessPickedFurtherHopDistance: return "ExcessPickedFurtherHopDistance";
    case EvictReason::ExcessPickedMoreConnectedPeer: return "ExcessPickedMoreConnectedPeer";
    case EvictReason::ExcessPickedEqual: return "ExcessPickedEqual";
    case EvictReason::ExcessSameBipartiteGroup: return "ExcessSameBipartiteGroup";
    case EvictReason::ExcessPickedNotInLocalMesh: return "ExcessPickedNotInLocalMesh";
  }
  return "Unknown";
}

std::string_view MeshDecision::reason_name() const noexcept {
  if (const auto* c = std::get_if<ConnectReason>(&reason)) return connect_reason_name(*c);
  // When get_if finds no ConnectReason, EvictReason is the one alternative left, so std::get does
  // not throw out of this noexcept function. A third alternative would need its own branch before
  // this line.
  return evict_reason_name(std::get<EvictReason>(reason));
}

}  // namespace zelto::mesh_topology
