/*
 * Writes a classic pcap file: the constructor emits the 24-byte file header, and each add appends
 * a 16-byte record header and an IPv6/UDP packet built around the payload. Capture fields are
 * little-endian while packet fields are in network order, so the put helpers must not be mixed.
 * Output goes through stdio buffering, so the file should be read only after the writer is
 * destroyed.
 */
#include "link2/testing/pcap.h"

#include <stdexcept>
#include <vector>

namespace zelto::link2::testing {
namespace {

// Raw IP: each packet starts at its IP header, with no Ethernet header before it.
constexpr std::uint32_t kLinkTypeRaw = 101;

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {  // the capture file's own (little) order
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16le(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put16be(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

PcapWriter::PcapWriter(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "wb")) {
  if (file_ == nullptr) throw std::runtime_error("cannot write " + path.string());
  std::vector<std::uint8_t> header;
  // The magic number tells readers the byte order and that timestamps are in microseconds. Format
  // version 2.4 follows, then zone and accuracy, the snapshot length and the link type.
  put32(header, 0xa1b2c3d4);
  put16le(header, 2);
  put16le(header, 4);
  put32(header, 0);
  put32(header, 0);
  put32(header, 65535);
  put32(header, kLinkTypeRaw);
  std::fwrite(header.data(), 1, header.size(), file_);
}

PcapWriter::~PcapWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

void PcapWriter::add(quic::Instant at, const quic::SocketAddress& from, const quic::SocketAddress& to,
                     std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> packet;
  // Counts the UDP header too: a 1200-byte payload gives 1208. With no extension headers it is
  // also the IPv6 payload length. The field has 16 bits, so the payload may be at most 65527
  // bytes.
  const auto udp_length = static_cast<std::uint16_t>(8 + payload.size());
  // IPv6: version 6, no traffic class or flow label, next header UDP (17), hop limit 64.
  packet.insert(packet.end(), {0x60, 0, 0, 0});
  put16be(packet, udp_length);
  packet.push_back(17);
  packet.push_back(64);
  // to_v6 throws on an IPv4 address; that happens before anything is written, so no partial record
  // is left.
  auto src = from.address().to_v6().to_bytes();
  auto dst = to.address().to_v6().to_bytes();
  packet.insert(packet.end(), src.begin(), src.end());
  packet.insert(packet.end(), dst.begin(), dst.end());
  put16be(packet, from.port());
  put16be(packet, to.port());
  put16be(packet, udp_length);
  put16be(packet, 0);  // no checksum: the capture tools do not insist on one
  packet.insert(packet.end(), payload.begin(), payload.end());

  auto since = at.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Only the part below a second: 3600.25 s is stored as 3600 and 250000.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - seconds);
  std::vector<std::uint8_t> record;
  put32(record, static_cast<std::uint32_t>(seconds.count()));
  put32(record, static_cast<std::uint32_t>(micros.count()));
  // Captured and original length are equal because packets are stored whole: 1200 payload bytes
  // make 40 + 8 + 1200 = 1248.
  put32(record, static_cast<std::uint32_t>(packet.size()));
  put32(record, static_cast<std::uint32_t>(packet.size()));
  std::fwrite(record.data(), 1, record.size(), file_);
  std::fwrite(packet.data(), 1, packet.size(), file_);
}

}  // namespace zelto::link2::testing
