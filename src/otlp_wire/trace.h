#pragma once
// The OTLP trace export request: finished spans with their attributes, events
// and links under one resource and one instrumentation scope, written as the
// protobuf `ExportTraceServiceRequest`.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "otlp_wire/proto.h"

namespace zelto::otlp_wire {

// Where an HTTP collector takes trace requests, below its base address.
inline constexpr std::string_view kTracesPath = "v1/traces";
// The gRPC method of trace export.
inline constexpr std::string_view kTraceExportMethod = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

using AnyValue = std::variant<std::string, bool, std::int64_t, double>;

struct KeyValue {
  std::string key;
  AnyValue value;
};

// One `KeyValue` message as field `field` of `out`.
void write_key_value(ProtoWriter& out, std::uint32_t field, std::string_view key, const AnyValue& value);

using TraceId = std::array<std::uint8_t, 16>;

struct SpanEventData {
  std::uint64_t time_unix_nano = 0;
  std::string name;
  std::vector<KeyValue> attributes;
};

struct SpanLinkData {
  TraceId trace_id{};
  std::uint64_t span_id = 0;
  std::vector<KeyValue> attributes;
};

enum class SpanKind : std::uint8_t { Unspecified = 0, Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };

struct SpanData {
  TraceId trace_id{};
  std::uint64_t span_id = 0;
  // 0 for the root of a trace.
  std::uint64_t parent_span_id = 0;
  std::string name;
  SpanKind kind = SpanKind::Internal;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  std::vector<KeyValue> attributes;
  std::vector<SpanEventData> events;
  std::vector<SpanLinkData> links;
};

// Span ids go on the wire as 8 bytes, most significant first (as they are written in hex).
std::string span_id_bytes(std::uint64_t span_id);

std::string encode_export_trace_request(std::span<const KeyValue> resource, std::string_view scope_name,
                                        std::span<const SpanData> spans);

}  // namespace zelto::otlp_wire
