#pragma once
// Typed records as envelope payloads: JSON (8), CBOR (9, and 35 for a
// document id's canonical CBOR) and zero-copy archives (10). Packaging layers
// above the primary encoding are undone before a value is read.
//
// JSON records map through Boost.JSON (value_from / try_value_to), CBOR
// records through the cbor codec, archives through the archive framework. An
// archive from outside is always validated before it is read in place.
#include <boost/json/parse_options.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <type_traits>
#include <vector>

#include "archive/core.h"
#include "cbor/codec.h"
#include "tlv/envelope.h"
#include "tlv/packagers/errors.h"
#include "tlv/packaging.h"

namespace zelto::tlv::packagers::serializations {

// Nesting budget of the JSON and CBOR readers: a budget of 128 where entering
// an array or object spends one unit and entering with one unit left fails,
// so at most 127 levels are open at once (the CBOR reader's default).
inline constexpr std::size_t kMaxDepth = 127;

// Which formats a record type maps to; a format the type does not map to is
// reported as unsupported at run time.
template <class T>
concept JsonReadable = std::is_same_v<T, boost::json::value> || boost::json::has_value_to<T>::value;
template <class T>
concept JsonWritable = boost::json::has_value_from<T>::value;
template <class T>
concept CborMapped = requires { sizeof(cbor::Codec<T>); };

namespace detail {

inline errors::JsonError json_error(const boost::system::error_code& ec) {
  return errors::JsonError{ec.message(), std::string(ec.category().name()) + ":" + std::to_string(ec.value())};
}

// One JSON text with nothing but whitespace after it.
inline std::expected<boost::json::value, SerializationError> parse_json(std::span<const std::uint8_t> in) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  boost::json::parser p(boost::json::storage_ptr(), opt);
  boost::system::error_code ec;
  p.write(reinterpret_cast<const char*>(in.data()), in.size(), ec);
  if (ec) return std::unexpected(SerializationError::json(json_error(ec)));
  return p.release();
}

template <class T>
std::expected<T, SerializationError> from_json_value(const boost::json::value& jv) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    return jv;
  } else if constexpr (!JsonReadable<T>) {
    return std::unexpected(SerializationError::unsupported(SerializationFormat::JSON));
  } else {
    auto r = boost::json::try_value_to<T>(jv);
    if (!r) return std::unexpected(SerializationError::json(json_error(r.error())));
    return std::move(*r);
  }
}

template <class T>
std::expected<T, SerializationError> read_value(std::span<const std::uint8_t> in, TypeTag format) {
  if (format == TypeTag::JSON) {
    auto jv = parse_json(in);
    if (!jv) return std::unexpected(jv.error());
    return from_json_value<T>(*jv);
  }
  if (format == TypeTag::ARKV) return std::unexpected(SerializationError::unsupported(SerializationFormat::ARKV));
  if constexpr (CborMapped<T>) {
    auto r = cbor::from_bytes<T>(in);
    if (!r) return std::unexpected(SerializationError::cbor(std::move(r.error())));
    return std::move(*r);
  } else {
    return std::unexpected(SerializationError::unsupported(SerializationFormat::CBOR));
  }
}

// Reads an envelope whose layers are already undone, by its primary encoding.
template <class T>
std::expected<T, Error> read_envelope_value(std::span<const std::uint8_t> in, TypeTag primary) {
  switch (primary) {
    case TypeTag::JSON:
    case TypeTag::CBOR:
    case TypeTag::ZeltoDocumentIdCBORV1: {
      auto r = read_value<T>(in, primary);
      if (!r) return std::unexpected(errors::to_tlv_error(std::move(r.error())));
      return std::move(*r);
    }
    case TypeTag::ARKV:
      return std::unexpected(errors::to_tlv_error(SerializationError::unsupported(SerializationFormat::ARKV)));
    default:
      return std::unexpected(errors::to_tlv_error(SerializationError::not_a_serialization_format()));
  }
}

inline std::expected<void, Error> require_archive(TypeTag primary) {
  if (primary == TypeTag::ARKV) return {};
  if (auto f = errors::serialization_format_from(primary))
    return std::unexpected(errors::to_tlv_error(SerializationError::unsupported(*f)));
  return std::unexpected(errors::to_tlv_error(SerializationError::not_a_serialization_format()));
}

}  // namespace detail

// ---- Writers ---------------------------------------------------------------

// The value bytes of a record: JSON for tag 8, refused for tag 10 (archives
// are written by serialize_arkv_with), CBOR for any other tag.
template <class T>
std::expected<std::vector<std::uint8_t>, SerializationError> _serialize(const T& record, TypeTag format) {
  if (format == TypeTag::JSON) {
    if constexpr (!JsonWritable<T>) {
      return std::unexpected(SerializationError::unsupported(SerializationFormat::JSON));
    } else {
    std::vector<std::uint8_t> out;
    out.reserve(128);
    try {
      boost::json::value jv = boost::json::value_from(record);
      std::string s = boost::json::serialize(jv);
      out.insert(out.end(), s.begin(), s.end());
    } catch (const boost::system::system_error& e) {
      return std::unexpected(SerializationError::json(detail::json_error(e.code())));
    }
    return out;
    }
  }
  if (format == TypeTag::ARKV) return std::unexpected(SerializationError::unsupported(SerializationFormat::ARKV));
  if constexpr (CborMapped<T>) {
    return cbor::to_bytes(record);
  } else {
    return std::unexpected(SerializationError::unsupported(SerializationFormat::CBOR));
  }
}

// The record as an envelope: no semantic tag, the single type tag given.
template <class T>
std::expected<TLV, SerializationError> serialize(const T& record, TypeTag format) {
  auto b = _serialize(record, format);
  if (!b) return std::unexpected(b.error());
  return TLV(std::nullopt, {format}, std::move(*b));
}

// The record's zero-copy archive as an envelope with the single type tag 10,
// written through the caller's writer, which may be a subclass carrying
// interners (such writers refer to themselves and cannot be moved, so they
// are taken by reference) or a reused buffer. The writer is spent afterwards.
template <archive::Archivable T>
std::expected<TLV, SerializationError> serialize_arkv_with(const T& record, archive::Writer& writer) {
  archive::write(writer, record);
  auto bytes = std::move(writer).finish();
  if (!bytes) return std::unexpected(SerializationError::arkv(bytes.error()));
  return TLV(std::nullopt, {TypeTag::ARKV}, std::move(*bytes));
}

// As above with a writer of its own: a fresh one, or a plain writer handed over.
template <archive::Archivable T>
std::expected<TLV, SerializationError> serialize_arkv_with(const T& record, archive::Writer&& writer = {}) {
  return serialize_arkv_with(record, writer);
}

// ---- Readers ---------------------------------------------------------------

// One whole value of the given format (JSON: trailing whitespace only; CBOR:
// nothing after the item), at most 128 levels deep.
template <class T>
std::expected<T, SerializationError> deserialize(std::span<const std::uint8_t> in, TypeTag format) {
  return detail::read_value<T>(in, format);
}

// Undoes the layers in place, then reads the value. Afterwards the envelope
// holds the decoded value under its primary encoding alone.
template <class T>
std::expected<T, Error> deserialize_mut(TLV& tlv) {
  if (auto u = unpackage(tlv); !u) return std::unexpected(errors::to_tlv_error(std::move(u.error())));
  return detail::read_envelope_value<T>(tlv.value.bytes(), tlv.primary());
}

template <class T>
std::expected<T, Error> deserialize(TLV&& tlv) {
  TLV local = std::move(tlv);
  return deserialize_mut<T>(local);
}

// As deserialize_mut, for records that borrow strings and byte strings from
// the buffer the envelope was decoded from. Refused when the value is owned.
template <class T>
std::expected<T, Error> deserialize_borrowing(TLV& tlv) {
  if (auto u = unpackage(tlv); !u) return std::unexpected(errors::to_tlv_error(std::move(u.error())));
  if (tlv.value.is_owned()) return std::unexpected(Error::deserialization_message("TLV data is owned, not referenced"));
  return detail::read_envelope_value<T>(tlv.value.bytes(), tlv.primary());
}

// Reads without changing the envelope (layers are undone into a temporary).
template <class T>
std::expected<T, Error> deserialize_ref(const TLV& tlv) {
  auto u = unpackage_borrowed(tlv);
  if (!u) return std::unexpected(errors::to_tlv_error(std::move(u.error())));
  return detail::read_envelope_value<T>(u->value.bytes(), u->primary());
}

// Runs `reader` over the archived root where it lies (after undoing layers
// into a temporary). The archive is validated first; a rejected archive is a
// DeserializationError with its ARKVError. The reader must not keep
// references into the archive.
template <archive::Archivable T, class F>
auto with_arkv_access(const TLV& tlv, F&& reader)
    -> std::expected<std::invoke_result_t<F, typename archive::Archive<T>::View>, Error> {
  using R = std::invoke_result_t<F, typename archive::Archive<T>::View>;
  auto u = unpackage_borrowed(tlv);
  if (!u) return std::unexpected(errors::to_tlv_error(std::move(u.error())));
  if (auto ok = detail::require_archive(u->primary()); !ok) return std::unexpected(ok.error());
  auto view = archive::access<T>(u->value.bytes());
  if (!view) return std::unexpected(errors::to_tlv_error(SerializationError::arkv(view.error())));
  if constexpr (std::is_void_v<R>) {
    std::forward<F>(reader)(*view);
    return {};
  } else {
    return std::forward<F>(reader)(*view);
  }
}

// The archived root converted into an owned record. Despite the name the
// archive is validated before it is read: archives arrive from peers.
template <archive::Archivable T>
std::expected<T, Error> deserialize_arkv_ref_unchecked(const TLV& tlv) {
  auto u = unpackage_borrowed(tlv);
  if (!u) return std::unexpected(errors::to_tlv_error(std::move(u.error())));
  if (auto ok = detail::require_archive(u->primary()); !ok) return std::unexpected(ok.error());
  auto r = archive::from_archive<T>(u->value.bytes());
  if (!r) return std::unexpected(errors::to_tlv_error(SerializationError::arkv(r.error())));
  return std::move(*r);
}

}  // namespace zelto::tlv::packagers::serializations
