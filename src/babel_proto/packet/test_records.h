// Shorthands for the Babel packet tests: addresses, prefixes, durations and record printing.
#pragma once

#include <ostream>
#include <string>

#include "babel_proto/packet/tlv.h"

namespace zelto::babel_proto::tlv::testing {

inline IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }
inline Prefix pfx(const char* text, std::uint8_t plen) { return Prefix{ip(text), plen}; }
inline time::Duration cs(std::int64_t centis) { return std::chrono::milliseconds(centis * 10); }

std::string describe(const Tlv& tlv);

}  // namespace zelto::babel_proto::tlv::testing

namespace zelto::babel_proto::tlv {
// Test failures print records readably.
inline void PrintTo(const Tlv& tlv, std::ostream* os) { *os << testing::describe(tlv); }
}  // namespace zelto::babel_proto::tlv
