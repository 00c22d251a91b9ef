#pragma once
// Whether this machine has the IPv6 loopback address, for the tests of IPv6 literals to skip
// where it lacks one (a container without IPv6, say).
#include <optional>
#include <string>

namespace zelto::test_support {

// Why a TCP socket cannot be bound to [::1]:0 here, or nothing when it can.
std::optional<std::string> no_ipv6_loopback();

}  // namespace zelto::test_support
