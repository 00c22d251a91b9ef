// The errors of the replication message format: what the encoder, or the conversion of a frame read
// into the native message, reports.
// Every decoding failure shows the same text to the carrier; the kind and its cause are kept for
// logs and tests.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "sync_docs/message/values.h"
#include "sync_docs/protocol/version.h"
#include "tlv/codec.h"
#include "tlv/errors.h"
#include "types/ids/attachment_id.h"

namespace zelto::peer::service::message {

using sync_docs::protocol::DocSyncMessageVersion;

// The message versions older peers wrote, which this build reads only to refuse them.
enum class LegacyMessageVersion : std::uint8_t { V2, V3 };
// "V2", "V3".
std::string_view to_string(LegacyMessageVersion v) noexcept;

// What a message version cannot carry.
enum class Feature : std::uint8_t { UpdateCanceled, ProgressDirective };
// "UpdateCanceled", "ProgressDirective".
std::string_view to_string(Feature f) noexcept;

class DecodingError {
 public:
  enum class Kind : std::uint8_t { Codec, TLV, UnknownCompatVersion, InvalidPayload, InvalidAttachmentPayload };

  // Cutting a frame out of a byte stream failed.
  static DecodingError codec(tlv::codec::CodecError e) { return DecodingError(Kind::Codec, std::move(e)); }
  // The envelope, or the CBOR or JSON value inside it, is malformed.
  static DecodingError tlv(tlv::Error e) { return DecodingError(Kind::TLV, std::move(e)); }
  // A well-formed value that is no envelope this build knows (a newer peer's version).
  static DecodingError unknown_compat_version() { return DecodingError(Kind::UnknownCompatVersion, std::monostate{}); }
  // A doc-sync payload its own validation refused.
  static DecodingError invalid_payload(sync_docs::message::InvalidPayload p) {
    return DecodingError(Kind::InvalidPayload, p);
  }
  // Attachment-id bytes that are no valid id.
  static DecodingError invalid_attachment_payload(types::AttachmentIdConversionError e) {
    return DecodingError(Kind::InvalidAttachmentPayload, std::move(e));
  }

  Kind kind() const noexcept { return kind_; }
  const tlv::codec::CodecError* codec_error() const { return std::get_if<tlv::codec::CodecError>(&cause_); }
  const tlv::Error* tlv_error() const { return std::get_if<tlv::Error>(&cause_); }
  const sync_docs::message::InvalidPayload* invalid_payload() const {
    return std::get_if<sync_docs::message::InvalidPayload>(&cause_);
  }
  const types::AttachmentIdConversionError* attachment_error() const {
    return std::get_if<types::AttachmentIdConversionError>(&cause_);
  }

  // The cause's own text (empty for UnknownCompatVersion), for logs.
  std::string detail() const;
  // "TLV(<detail>)", "UnknownCompatVersion", "InvalidPayload(<detail>)", ...
  std::string debug() const;

 private:
  using Cause = std::variant<std::monostate, tlv::codec::CodecError, tlv::Error, sync_docs::message::InvalidPayload,
                             types::AttachmentIdConversionError>;
  DecodingError(Kind k, Cause c) : kind_(k), cause_(std::move(c)) {}
  Kind kind_ = Kind::UnknownCompatVersion;
  Cause cause_;
};

class EncodingError {
 public:
  enum class Kind : std::uint8_t { Serialization, UnsupportedFeature };

  // The CBOR writer or the envelope builder failed; `detail` says how.
  static EncodingError serialization(std::string detail) {
    return EncodingError(Kind::Serialization, DocSyncMessageVersion::V5, Feature::UpdateCanceled, std::move(detail));
  }
  static EncodingError unsupported_feature(DocSyncMessageVersion v, Feature f) {
    return EncodingError(Kind::UnsupportedFeature, v, f, {});
  }

  Kind kind() const noexcept { return kind_; }
  // UnsupportedFeature only.
  DocSyncMessageVersion version() const noexcept { return version_; }
  Feature feature() const noexcept { return feature_; }
  const std::string& detail() const noexcept { return detail_; }

  std::string debug() const;
  friend bool operator==(const EncodingError&, const EncodingError&) = default;

 private:
  EncodingError(Kind k, DocSyncMessageVersion v, Feature f, std::string d)
      : kind_(k), version_(v), feature_(f), detail_(std::move(d)) {}
  Kind kind_ = Kind::Serialization;
  DocSyncMessageVersion version_ = DocSyncMessageVersion::V5;
  Feature feature_ = Feature::UpdateCanceled;
  std::string detail_;
};

class Error {
 public:
  enum class Kind : std::uint8_t { IncompleteData, IncompatibleMessageVersion, DecodingError, EncodingError, IoError };

  static Error incomplete_data() { return Error(Kind::IncompleteData, std::monostate{}); }
  static Error incompatible_message_version(LegacyMessageVersion v) {
    return Error(Kind::IncompatibleMessageVersion, v);
  }
  static Error decoding(DecodingError e) { return Error(Kind::DecodingError, std::move(e)); }
  static Error encoding(EncodingError e) { return Error(Kind::EncodingError, std::move(e)); }
  static Error io(std::error_code ec) { return Error(Kind::IoError, ec); }

  Kind kind() const noexcept { return kind_; }
  const LegacyMessageVersion* legacy_version() const { return std::get_if<LegacyMessageVersion>(&v_); }
  const DecodingError* decoding_error() const { return std::get_if<DecodingError>(&v_); }
  const EncodingError* encoding_error() const { return std::get_if<EncodingError>(&v_); }
  const std::error_code* io_error() const { return std::get_if<std::error_code>(&v_); }

  // The display text: "The provided replication message data was incomplete", "Failed to decode a
  // replication message", "Attempted to send data that is not supported at message version V4:
  // UpdateCanceled", ...
  std::string message() const;
  // The variant with its cause, for logs.
  std::string debug() const;

 private:
  using Variant = std::variant<std::monostate, LegacyMessageVersion, DecodingError, EncodingError, std::error_code>;
  Error(Kind k, Variant v) : kind_(k), v_(std::move(v)) {}
  Kind kind_ = Kind::IncompleteData;
  Variant v_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

}  // namespace zelto::peer::service::message
