/*
 * Converts replication messages between UnifiedMessage and a versioned CBOR enum. On the way in,
 * read_cbor finds the variant from its key and reads the body, and try_into_latest then turns the
 * result into a UnifiedMessage or an error. On the way out, try_into_versioned chooses the form
 * for the wanted version and write_cbor encodes it. Versions 3 and 2 are recognised on reading,
 * but their content is discarded and they can be neither converted nor written.
 */
#include "peer/service/message/compat.h"

#include <string>

#include "types/overloaded.h"

namespace zelto::peer::service::message {

namespace {

// The position of a key is the variant index that read_body switches on, so the order is part of
// the format. Integer keys are positions, not versions: integer 2 means "4", and integer 5 is out
// of range while the text "5" gives index 1.
constexpr std::string_view kKeys[] = {"n", "5", "4", "3", "2"};

// The variant index a map key names, or the error of a key that names none.
std::expected<std::size_t, cbor::Error> variant_of_key(const cbor::Item& key) {
  if (key.type == cbor::Type::Unsigned) {
    if (key.arg < std::size(kKeys)) return static_cast<std::size_t>(key.arg);
    return std::unexpected(cbor::invalid_value("integer `" + std::to_string(key.arg) + "`", "variant index 0 <= i < 5"));
  }
  if (key.type == cbor::Type::Text) {
    const std::string name = key.text();
    for (std::size_t i = 0; i < std::size(kKeys); ++i)
      if (name == kKeys[i]) return i;
    return std::unexpected(cbor::unknown_variant(name, kKeys));
  }
  return std::unexpected(cbor::invalid_type(cbor::describe(key), "variant identifier"));
}

// Reads the value that follows the key. An End in its place means the map stopped after the key.
std::expected<CompatMessage, cbor::Error> read_body(cbor::Reader& r, std::size_t variant) {
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*head));
  switch (variant) {
    case 0:
      if (head->type != cbor::Type::Null)
        return std::unexpected(cbor::invalid_type(cbor::describe(*head), "unit variant"));
      return CompatMessage(CompatOther{});
    case 1: {
      auto m = V5Message::read_cbor(r, *head);
      if (!m) return std::unexpected(std::move(m.error()));
      return CompatMessage(std::move(*m));
    }
    case 2: {
      auto m = V4UnifiedMessage::read_cbor(r, *head);
      if (!m) return std::unexpected(std::move(m.error()));
      return CompatMessage(std::move(*m));
    }
    default:
      // Indexes 3 and 4 land here. The body is skipped whole so that the reader stands behind it
      // and read_cbor can still check that the map ends there.
      if (auto s = r.skip_rest(*head); !s) return std::unexpected(std::move(s.error()));
      if (variant == 3) return CompatMessage(CompatV3{});
      return CompatMessage(CompatV2{});
  }
}

}  // namespace

std::expected<UnifiedMessage, Error> CompatMessage::try_into_latest() && {
  using R = std::expected<UnifiedMessage, Error>;
  // The handlers take mutable references because the content is moved out; the message is used up
  // by the call.
  return std::visit(
      types::Overloaded{
          [](CompatOther&) -> R { return UnifiedMessage::other(); },
          [](V5Message& m) -> R {
            auto native = std::move(m).try_into_native();
            if (!native) return std::unexpected(Error::decoding(DecodingError::invalid_payload(native.error())));
            // Decoding worked but gave no native message. That counts as an unknown message, not
            // as an error.
            if (!*native) return UnifiedMessage::other();
            return UnifiedMessage(std::move(**native));
          },
          [](V4UnifiedMessage& m) -> R { return std::move(m).try_into_latest(); },
          [](CompatV3&) -> R { return std::unexpected(Error::incompatible_message_version(LegacyMessageVersion::V3)); },
          [](CompatV2&) -> R { return std::unexpected(Error::incompatible_message_version(LegacyMessageVersion::V2)); },
      },
      v_);
}

std::expected<void, EncodingError> CompatMessage::write_cbor(cbor::Writer& w) const {
  using R = std::expected<void, EncodingError>;
  return std::visit(
      types::Overloaded{
          [&](const CompatOther&) -> R {
            // Written as bare text, without a map. read_cbor accepts this form and also a map from
            // "n" to null.
            w.text("n");
            return {};
          },
          [&](const V5Message& m) -> R {
            w.map(1);
            w.text("5");
            m.write_cbor(w);
            return {};
          },
          [&](const V4UnifiedMessage& m) -> R {
            w.map(1);
            w.text("4");
            m.write_cbor(w);
            return {};
          },
          [](const CompatV3&) -> R {
            // The value holds nothing of the original body, so there is nothing to encode. The
            // writer is left untouched.
            return std::unexpected(
                EncodingError::serialization("the enum variant CompatMessage::V3 cannot be serialized"));
          },
          [](const CompatV2&) -> R {
            return std::unexpected(
                EncodingError::serialization("the enum variant CompatMessage::V2 cannot be serialized"));
          },
      },
      v_);
}

std::expected<CompatMessage, cbor::Error> CompatMessage::read_cbor(cbor::Reader& r, const cbor::Item& head) {
  if (head.type == cbor::Type::Text) {
    const std::string name = head.text();
    if (name == "n") return CompatMessage(CompatOther{});
    // Every other variant carries a value.
    for (std::string_view k : kKeys)
      if (name == k) return std::unexpected(cbor::invalid_type("unit variant", "newtype variant"));
    return std::unexpected(cbor::unknown_variant(name, kKeys));
  }
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "enum CompatMessage"));
  // An indefinite map does not announce its size, so its entry count can only be checked after the
  // body.
  if (!head.indefinite && head.arg != 1) return std::unexpected(cbor::invalid_length(head.arg, "map with a single key"));
  auto key = r.next();
  if (!key) return std::unexpected(std::move(key.error()));
  if (key->type == cbor::Type::End) return std::unexpected(cbor::invalid_length(0, "map with a single key"));
  // Finishes the key before it is interpreted, so that read_body starts at the value even if the
  // key has several parts.
  if (auto s = r.skip_rest(*key); !s) return std::unexpected(std::move(s.error()));
  auto variant = variant_of_key(*key);
  if (!variant) return std::unexpected(std::move(variant.error()));
  auto body = read_body(r, *variant);
  if (!body) return body;
  // An indefinite map must end after its one entry.
  auto end = r.next();
  if (!end) return std::unexpected(std::move(end.error()));
  // Definite maps pass through here as well. Anything other than End is a further entry, reported
  // as length 2 without reading on.
  if (end->type != cbor::Type::End) return std::unexpected(cbor::invalid_length(2, "map with a single key"));
  return body;
}

std::expected<CompatMessage, Error> try_into_versioned(UnifiedMessage m, DocSyncMessageVersion version) {
  if (m.is_other()) return CompatMessage(CompatOther{});
  // Only document messages have a V5 form. Others fall through to V4 even when V5 was asked for,
  // so the result can be older than the requested version. The document is read through a pointer
  // into m, which is why m is moved only afterwards.
  if (version == DocSyncMessageVersion::V5) {
    if (const auto* d = m.doc()) return CompatMessage(V5Message::from_native(*d));
  }
  auto v4 = V4UnifiedMessage::try_from(std::move(m));
  if (!v4) return std::unexpected(std::move(v4.error()));
  return CompatMessage(std::move(*v4));
}

}  // namespace zelto::peer::service::message
