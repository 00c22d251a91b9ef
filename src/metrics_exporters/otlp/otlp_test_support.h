#pragma once
// Reading export requests back with the protocol's own decoder.
#include <sstream>
#include <string>

#include "test_support/run.h"

namespace zelto::metrics_exporters::otlp::testing {

// The protobuf `bytes` as the decoder's text form of message `type`, without
// the lines of time stamps.
inline std::string decode(const std::string& bytes, std::string_view type) {
  std::string text = test_support::protoc_decode(
      ZELTO_OTLP_PROTO, "opentelemetry.proto.collector.metrics.v1." + std::string(type), bytes);
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.find("time_unix_nano") == std::string::npos) out += line + "\n";
  }
  return out;
}

}  // namespace zelto::metrics_exporters::otlp::testing
