#pragma once
// The topics bound on the endpoint: what each accepts and whom its streams are offered to.
// Connections look a topic up on every incoming stream while hosts bind and release topics on
// other threads.

#include <memory>
#include <mutex>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "link2/compression/compression.h"
#include "link2/streams/datastream.h"
#include "link2/streams/seams.h"

namespace zelto::link2::host {
class ConcreteStreamCandidate;
}  // namespace zelto::link2::host

namespace zelto::link2::endpoint {

// The host's acceptor of one topic: handed every stream candidate peers open on it.
using AcceptorCallback = std::function<void(std::shared_ptr<host::ConcreteStreamCandidate>)>;

struct AcceptorState {
  std::vector<compression::CompressionScheme> accepted_compressions;
  // Shared so that a reader can call it after the table's lock is gone.
  std::shared_ptr<const AcceptorCallback> callback;
  streams::Reliability reliability = streams::Reliability::Reliable;
};

class AcceptorTable {
 public:
  // False when the topic is bound already (the new state is dropped, the old one kept).
  bool insert(const streams::Topic& topic, AcceptorState state);
  // The topic's whole state at one moment, or nothing when it is not bound.
  std::optional<AcceptorState> find(const streams::Topic& topic) const;
  std::optional<streams::Reliability> reliability(const streams::Topic& topic) const;
  // What a connection needs of the topic's acceptor when a peer opens a stream on it.
  std::optional<streams::AcceptorInfo> info(const streams::Topic& topic) const;
  // The removed state; the caller releases it outside the table's lock.
  std::optional<AcceptorState> remove(const streams::Topic& topic);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<streams::Topic, AcceptorState> topics_;
};

}  // namespace zelto::link2::endpoint
