/*
 * Renders the message errors as text, in a short display form for the carrier and a debug form
 * that nests the cause. Both switch on the stored kind and then read the matching variant
 * alternative through an accessor. They dereference that accessor's pointer unchecked, which holds
 * because the constructors are private and each factory pairs a kind with its own alternative.
 */
#include "peer/service/message/errors.h"

#include <fmt/format.h>

namespace zelto::peer::service::message {

std::string_view to_string(LegacyMessageVersion v) noexcept { return v == LegacyMessageVersion::V2 ? "V2" : "V3"; }

std::string_view to_string(Feature f) noexcept {
  return f == Feature::UpdateCanceled ? "UpdateCanceled" : "ProgressDirective";
}

std::string DecodingError::detail() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        // Alternatives without a branch of their own fall to message(), so a new cause type must
        // offer that method or get a branch here.
        if constexpr (std::is_same_v<C, std::monostate>)
          return {};
        else if constexpr (std::is_same_v<C, sync_docs::message::InvalidPayload>)
          return c.to_string();
        else
          return c.message();
      },
      cause_);
}

std::string DecodingError::debug() const {
  switch (kind_) {
    // A new kind needs its factory to store the alternative read here; with another one the
    // accessor returns null.
    case Kind::Codec: return fmt::format("Codec({})", codec_error()->debug());
    case Kind::TLV: return fmt::format("TLV({})", tlv_error()->debug());
    case Kind::UnknownCompatVersion: return "UnknownCompatVersion";
    case Kind::InvalidPayload:
      return fmt::format("InvalidPayload {{ payload_type: \"{}\", problem: \"{}\" }}", invalid_payload()->payload_type,
                         invalid_payload()->problem);
    case Kind::InvalidAttachmentPayload: return fmt::format("InvalidAttachmentPayload({})", attachment_error()->debug());
  }
  // Reached only by a value outside the enumerators; each listed kind returns above.
  return "Unknown";
}

std::string EncodingError::debug() const {
  if (kind_ == Kind::Serialization) return fmt::format("Serialization(\"{}\")", detail_);
  return fmt::format("UnsupportedFeature {{ version: {}, feature: {} }}", sync_docs::protocol::to_string(version_),
                     to_string(feature_));
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::IncompleteData: return "The provided replication message data was incomplete";
    case Kind::IncompatibleMessageVersion:
      return fmt::format("Replication message received from an incompatible message version ({})",
                         to_string(*legacy_version()));
    case Kind::DecodingError: return "Failed to decode a replication message";
    case Kind::EncodingError: {
      const auto& e = *encoding_error();
      // The writer's detail is left out of this text and shows in debug() only, whereas an
      // unsupported feature names its version, as in "version V4: ProgressDirective".
      if (e.kind() == EncodingError::Kind::Serialization) return "Failed to encode a replication message";
      return fmt::format("Attempted to send data that is not supported at message version {}: {}",
                         sync_docs::protocol::to_string(e.version()), to_string(e.feature()));
    }
    // The text comes from the error code's category, so it can differ between platforms.
    case Kind::IoError: return io_error()->message();
  }
  return "Unknown replication message error";
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::IncompleteData: return "IncompleteData";
    case Kind::IncompatibleMessageVersion:
      return fmt::format("IncompatibleMessageVersion({})", to_string(*legacy_version()));
    case Kind::DecodingError: return fmt::format("DecodingError({})", decoding_error()->debug());
    case Kind::EncodingError: return fmt::format("EncodingError({})", encoding_error()->debug());
    case Kind::IoError: return fmt::format("IoError({})", io_error()->message());
  }
  return "Unknown";
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

}  // namespace zelto::peer::service::message
