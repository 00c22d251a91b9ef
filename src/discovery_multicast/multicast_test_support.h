// What the multicast discovery tests share: datagrams built by an outside writer (python3-cbor2
// writes the CBOR body, the envelope header is put around it here) and announce texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support/hex.h"
#include "test_support/run.h"
#include "transports/announce/announce.h"

namespace zelto::discovery_multicast::testing {

// The body python3-cbor2 writes for a Python literal (cbor2 is in scope as `cbor2`).
inline std::vector<std::uint8_t> py_body(const std::string& literal) {
  return test_support::unhex(
      test_support::run_python("import cbor2,sys\nsys.stdout.write(cbor2.dumps(" + literal + ").hex())\n"));
}

// A TLV envelope of one type tag around `body`: the tag's header byte is BEV64 of (tag << 1),
// one byte (value × 2 + 1) for tags below 64; the length is BEV64 too, one or two bytes.
inline std::vector<std::uint8_t> envelope(std::uint8_t tag, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(tag * 4 + 1)};
  const std::size_t n = body.size();
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n * 2 + 1));
  } else {
    out.push_back(static_cast<std::uint8_t>(((n >> 8) << 2) | 0x02));
    out.push_back(static_cast<std::uint8_t>(n & 0xFF));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The discovery announce of a peer with network id `network`.
inline std::string announce_of(std::uint32_t network) {
  transports::LocalDiscoveryAnnounce a;
  a.network_id = transports::NetworkId{network};
  return a.display();
}

// The 61-byte datagram of app id "a", sync group 0, announce "b", port 5000, adv_ms 3000.
inline constexpr std::string_view kSmallHex =
    "25 77 A1 66 41 63 74 69 76 65 A5 66 61 70 70 5F 69 64 61 61 6A 73 79 6E 63 5F 67 72 6F 75 70 00 68 61 6E 6E 6F "
    "75 6E 63 65 61 62 64 70 6F 72 74 19 13 88 66 61 64 76 5F 6D 73 19 0B B8";

}  // namespace zelto::discovery_multicast::testing
