#pragma once
// A capture file of the wire's datagrams (raw IPv6 with UDP headers), for capture tools in tests.

#include <cstdio>
#include <filesystem>
#include <span>

#include "link2/quic/quic.h"

namespace zelto::link2::testing {

class PcapWriter {
 public:
  explicit PcapWriter(const std::filesystem::path& path);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;
  // Both addresses must be IPv6.
  void add(quic::Instant at, const quic::SocketAddress& from, const quic::SocketAddress& to,
           std::span<const std::uint8_t> payload);

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace zelto::link2::testing
