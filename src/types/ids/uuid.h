#pragma once
// Random identifiers of the UUID form, for what the instance names on its own (transactions kept
// open by id, requests, live queries).
#include <array>
#include <cstdint>
#include <string>

namespace zelto::types {

using Uuid = std::array<std::uint8_t, 16>;

// A fresh random UUID of version 4, variant 1, from a per-thread generator seeded from the
// system's random source.
Uuid random_uuid_v4();

// The standard hyphenated text form, lower case: "00112233-4455-6677-8899-aabbccddeeff".
std::string uuid_text(const Uuid& bytes);

}  // namespace zelto::types
