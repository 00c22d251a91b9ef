#pragma once
// Reading export requests back with the protocol's own decoder.
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>

#include "test_support/run.h"

namespace zelto::metrics_exporters::otlp::testing {

// The protobuf `bytes` as the decoder's text form of message `type`, without
// the lines of time stamps.
inline std::string decode(const std::string& bytes, std::string_view type) {
  const std::filesystem::path proto(ZELTO_OTLP_PROTO);
  int status = 0;
  std::string text = test_support::run_with_input(
      "protoc --proto_path=" + test_support::shell_quote(proto.parent_path().string()) +
          " --decode=opentelemetry.proto.collector.metrics.v1." + std::string(type) + " " +
          test_support::shell_quote(proto.filename().string()),
      bytes, &status);
  if (test_support::exit_code(status) != 0) return "<protoc failed: " + text + ">";
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.find("time_unix_nano") == std::string::npos) out += line + "\n";
  }
  return out;
}

}  // namespace zelto::metrics_exporters::otlp::testing
