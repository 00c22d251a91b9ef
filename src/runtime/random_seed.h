#pragma once
// Seeds for generators and hash mixes that only need to differ from use to use and be unknown
// outside the process: shard choices, jittered delays, hash keys. Not for identifiers or keys.
#include <cstdint>

namespace zelto::runtime {

// The next of a process-wide sequence: the system's random device is read once, at the first
// call, and each call then takes the next value of a SplitMix64 sequence from it. Any thread.
std::uint64_t random_seed() noexcept;

}  // namespace zelto::runtime
