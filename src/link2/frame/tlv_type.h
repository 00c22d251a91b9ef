#pragma once
// The type byte of a link frame. A type with the high bit set is optional: a receiver that does
// not know it counts it and skips it, while an unknown type without the bit ends the stream or
// the link.
#include <compare>
#include <cstdint>
#include <string>

namespace zelto::link2::frame {

struct TlvType {
  std::uint8_t value = 0;

  static const TlvType Datagram;
  static const TlvType OpenStream;
  // Optimistic open of an unreliable stream: understood, never sent.
  static const TlvType OptimisticOpenUnreliableStream;
  static const TlvType AcceptStream;
  static const TlvType AcceptUnreliableStream;
  static const TlvType RefuseUnreliableStream;
  static const TlvType CloseUnreliableStream;
  static const TlvType Hello;
  static const TlvType Ihu;
  static const TlvType Arguments;
  static const TlvType CompressionScheme;
  static const TlvType FieldUpdate;

  constexpr bool optional() const { return (value & 0x80) != 0; }
  // The name of a known type ("FieldUpdate"), else the decimal number ("2", "128").
  std::string display() const;

  friend constexpr bool operator==(TlvType a, TlvType b) = default;
  friend constexpr auto operator<=>(TlvType a, TlvType b) = default;
};

inline constexpr TlvType TlvType::Datagram{0x00};
inline constexpr TlvType TlvType::OpenStream{0x01};
inline constexpr TlvType TlvType::OptimisticOpenUnreliableStream{0x02};
inline constexpr TlvType TlvType::AcceptStream{0x03};
inline constexpr TlvType TlvType::AcceptUnreliableStream{0x04};
inline constexpr TlvType TlvType::RefuseUnreliableStream{0x06};
inline constexpr TlvType TlvType::CloseUnreliableStream{0x07};
inline constexpr TlvType TlvType::Hello{0x08};
inline constexpr TlvType TlvType::Ihu{0x09};
inline constexpr TlvType TlvType::Arguments{0x0A};
inline constexpr TlvType TlvType::CompressionScheme{0x80};
inline constexpr TlvType TlvType::FieldUpdate{0x81};

}  // namespace zelto::link2::frame
