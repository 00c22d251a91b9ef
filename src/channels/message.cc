/*
 * Turns channel messages and their enums into the one-line text used in logs. debug_string()
 * visits the variant, and the overload for the held type formats its fields, calling debug_name()
 * for enum values and compression_text() for the optional compression. The message tests compare
 * this text literally, so a change of wording or field order here also changes their expected
 * strings.
 */
#include "channels/message.h"

#include <fmt/format.h>

namespace zelto::channels {

std::string_view debug_name(ChannelError e) {
  switch (e) {
    case ChannelError::IntentionalClose: return "IntentionalClose";
    case ChannelError::ServiceUnavailable: return "ServiceUnavailable";
    case ChannelError::CompressionError: return "CompressionError";
    case ChannelError::InvalidChannel: return "InvalidChannel";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; the function then
  // still returns a valid view.
  return "IntentionalClose";
}

std::string_view debug_name(ConcurrentEagerness e) {
  switch (e) {
    case ConcurrentEagerness::Passive: return "Passive";
    case ConcurrentEagerness::Mutual: return "Mutual";
    case ConcurrentEagerness::Active: return "Active";
  }
  return "Passive";
}

namespace {
// Presence alone decides the text, which holds while Lz4 is the only enumerator; a second one
// would need its own name here.
std::string_view compression_text(const std::optional<StreamCompression>& c) { return c ? "Some(Lz4)" : "None"; }

// std::visit needs an overload for each alternative, so a type added to ChannelMessage without one
// here does not compile.
struct Debug {
  std::string operator()(const ChannelOpenRequest& m) const {
    // Doubled braces are fmt's escape for literal ones; the single pairs take the arguments in
    // order.
    return fmt::format("ChannelOpenRequest {{ sender_conn_id: {}, service_id: {}, credit: {}, compression: {} }}",
                       m.sender_conn_id, m.service_id, m.credit, compression_text(m.compression));
  }
  std::string operator()(const ChannelOpenAck& m) const {
    return fmt::format("ChannelOpenAck {{ sender_conn_id: {}, receiver_conn_id: {}, credit: {}, compression: {} }}",
                       m.sender_conn_id, m.receiver_conn_id, m.credit, compression_text(m.compression));
  }
  std::string operator()(const ChannelOpenConcurrent& m) const {
    return fmt::format(
        "ChannelOpenConcurrent {{ sender_conn_id: {}, service_id: {}, credit: {}, eagerness: {}, compression: {} }}",
        m.sender_conn_id, m.service_id, m.credit, debug_name(m.eagerness), compression_text(m.compression));
  }
  std::string operator()(const ChannelPayload& m) const {
    return fmt::format("ChannelPayload {{ data: {} bytes, receiver_conn_id: {}, sequence: {} }}", m.data.size(),
                       m.receiver_conn_id, m.sequence);
  }
  std::string operator()(const ChannelFailed& m) const {
    return fmt::format("ChannelFailed {{ receiver_conn_id: {}, error: {} }}", m.receiver_conn_id,
                       debug_name(m.error));
  }
  std::string operator()(const ChannelFlowCredit& m) const {
    return fmt::format("ChannelFlowCredit {{ receiver_conn_id: {}, max_bytes: {} }}", m.receiver_conn_id,
                       m.max_bytes);
  }
  std::string operator()(const NoOp&) const { return "NoOp"; }
};
}  // namespace

std::string debug_string(const ChannelMessage& message) { return std::visit(Debug{}, message); }

}  // namespace zelto::channels
