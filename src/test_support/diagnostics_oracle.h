#pragma once
// Python's json module asked about a transports diagnostics text: the checks a host's parser
// makes of it, and a summary of what it holds for the test to compare.
#include <string>

namespace zelto::test_support {

// Checks `json` (duplicate keys, key order, types, sorted id lists, and that Python writes the
// parsed document back as the same compact text, floats as repr writes them) and returns, one
// line each: "<connection_type> <connected> <disconnected>" per transport, "udp" and the fifteen
// counters, and each latency summary's name, count and the repr of its three values. A failed
// check fails the test and its message is the returned text.
std::string summarise_transports_diagnostics(const std::string& json);

}  // namespace zelto::test_support
