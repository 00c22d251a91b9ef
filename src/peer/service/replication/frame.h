#pragma once
// Reading one payload of a replication channel in place, in the three steps whose failures the
// channel task tells apart: the TLV envelope (bytes after its value are ignored), the versioned
// envelope inside it (CBOR under type tag 9 or 35, JSON under 8), and the conversion into the
// native message. An envelope of a version this build does not know is a failure of the second
// step, not a message of its own.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "peer/service/message/unified_message.h"

namespace zelto::peer::service::replication {

enum class FrameStep : std::uint8_t {
  Tlv,         // not one TLV envelope
  Envelope,    // the envelope's value is no CompatMessage
  Conversion,  // the CompatMessage has no native form (a legacy version, a refused payload)
};

struct FrameError {
  FrameStep step;
  // The failure's text, as the log shows it.
  std::string text;
};

// The message of `frame`. Update chunks borrow their bytes from `frame`, or from `scratch` when
// the value was JSON (transcoded there): both must outlive the message.
std::expected<message::UnifiedMessage, FrameError> read_frame(std::span<const std::uint8_t> frame,
                                                              std::vector<std::uint8_t>& scratch);

// The "sync" label of the peer's byte histograms for a message: "doc", "blob", or none for Other.
std::optional<std::string_view> sync_type(const message::UnifiedMessage& m) noexcept;

}  // namespace zelto::peer::service::replication
