#pragma once
// The parameters the write path reads on every write, each watched once for the store: a write
// then reads the current value of its handle instead of finding the parameter by name and
// subscribing to it again. A value changed at run time reaches the next read.
#include <cstdint>

#include "configuration/store.h"

namespace zelto::lume_peer_store::collection {

class WriteParameters {
 public:
  // The parameters must be declared (ParameterStore::watch ends the process otherwise).
  explicit WriteParameters(const configuration::ParameterStore& parameters);

  std::uint64_t soft_size_limit() const { return soft_size_limit_.get(); }
  std::uint64_t hard_size_limit() const { return hard_size_limit_.get(); }
  std::uint64_t batch_memory_limit() const { return batch_memory_limit_.get(); }
  std::uint64_t index_flush_bytes() const { return index_flush_bytes_.get(); }
  bool archived_format() const { return archived_format_.get(); }

 private:
  configuration::CachedParameter<std::uint64_t> soft_size_limit_;
  configuration::CachedParameter<std::uint64_t> hard_size_limit_;
  configuration::CachedParameter<std::uint64_t> batch_memory_limit_;
  configuration::CachedParameter<std::uint64_t> index_flush_bytes_;
  configuration::CachedParameter<bool> archived_format_;
};

}  // namespace zelto::lume_peer_store::collection
