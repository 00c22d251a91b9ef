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

std::optional<AcceptorState> AcceptorTable::remove(const streams::Topic& topic) {
  std::unique_lock lk(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) return std::nullopt;
  auto state = std::move(it->second);
  topics_.erase(it);
  return state;
}

std::size_t AcceptorTable::size() const {
  std::shared_lock lk(mu_);
  return topics_.size();
}

}  // namespace zelto::link2::endpoint
