#pragma once
// The topics bound on the endpoint: what each accepts and whom its streams are offered to.
// Connections look a topic up on every incoming stream while hosts bind and release topics on
// other threads.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "link2/endpoint/datastream_types.h"
#include "link2/endpoint/endpoint_command.h"

namespace zelto::link2::endpoint {

struct AcceptorState {
  std::vector<compression::CompressionScheme> accepted_compressions;
  datastreams::AcceptorCallback callback;
  datastreams::Reliability reliability = datastreams::Reliability::Reliable;
};

class AcceptorTable {
 public:
  // False when the topic is bound already (the new state is dropped, the old one kept).
  bool insert(const datastreams::Topic& topic, AcceptorState state);
  // The topic's whole state at one moment, or nothing when it is not bound.
  std::optional<AcceptorState> find(const datastreams::Topic& topic) const;
  std::optional<datastreams::Reliability> reliability(const datastreams::Topic& topic) const;
  // The removed state; the caller releases it outside the table's lock.
  std::optional<AcceptorState> remove(const datastreams::Topic& topic);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<datastreams::Topic, AcceptorState> topics_;
};

}  // namespace zelto::link2::endpoint
