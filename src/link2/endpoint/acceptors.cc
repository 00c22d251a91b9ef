/*
 * Keeps one acceptor state per bound topic behind a reader-writer lock: lookups share the lock,
 * while binding and releasing take it alone. Lookups return copies, so nothing handed out points
 * into the map.
 */
#include "link2/endpoint/acceptors.h"

namespace zelto::link2::endpoint {

bool AcceptorTable::insert(const streams::Topic& topic, AcceptorState state) {
  std::unique_lock lk(mu_);
  return topics_.try_emplace(topic, std::move(state)).second;
}

std::optional<AcceptorState> AcceptorTable::find(const streams::Topic& topic) const {
  std::shared_lock lk(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) return std::nullopt;
  return it->second;
}

std::optional<streams::Reliability> AcceptorTable::reliability(const streams::Topic& topic) const {
  std::shared_lock lk(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) return std::nullopt;
  return it->second.reliability;
}

std::optional<streams::AcceptorInfo> AcceptorTable::info(const streams::Topic& topic) const {
  auto state = find(topic);
  if (!state) return std::nullopt;
  streams::AcceptorInfo info;
  info.reliability = state->reliability;
  for (const auto& s : state->accepted_compressions) info.accepted_scheme_ids.push_back(s.scheme_id);
  info.debug = "Acceptor(" + topic.str() + ")";
  // The offer holds its own share of the callback, so one taken before the topic is removed can
  // still deliver. A null pointer or an empty function drops the candidate.
  info.offer = [callback = state->callback](std::shared_ptr<host::ConcreteStreamCandidate> candidate) {
    if (callback && *callback) (*callback)(std::move(candidate));
  };
  return info;
}

std::optional<AcceptorState> AcceptorTable::remove(const streams::Topic& topic) {
  std::unique_lock lk(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) return std::nullopt;
  // Moved out before the erase, which would otherwise destroy the callback while the lock is held.
  auto state = std::move(it->second);
  topics_.erase(it);
  return state;
}

std::size_t AcceptorTable::size() const {
  std::shared_lock lk(mu_);
  return topics_.size();
}

}  // namespace zelto::link2::endpoint
