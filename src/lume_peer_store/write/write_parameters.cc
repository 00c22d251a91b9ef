/*
 * Takes a handle for each limit and for the format switch by parameter name. The type given in
 * each lookup must match its handle field, and the store reference itself is not kept.
 */
#include "lume_peer_store/write/write_parameters.h"

#include "lume_peer_store/write/batched_write.h"
#include "lume_peer_store/write/write_policy.h"

namespace zelto::lume_peer_store::collection {

WriteParameters::WriteParameters(const configuration::ParameterStore& parameters)
    : soft_size_limit_(parameters.cached<std::uint64_t>(kSoftLimitParam)),
      hard_size_limit_(parameters.cached<std::uint64_t>(kHardLimitParam)),
      batch_memory_limit_(parameters.cached<std::uint64_t>(kBatchMemoryParam)),
      index_flush_bytes_(parameters.cached<std::uint64_t>(kIndexFlushParam)),
      archived_format_(parameters.cached<bool>(kArkvParam)) {}

}  // namespace zelto::lume_peer_store::collection
