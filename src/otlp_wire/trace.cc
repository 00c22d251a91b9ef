/*
 * Turns finished spans into the bytes of one trace export request, building the message tree from
 * the inside out. A nested message is completed in its own writer before its parent takes it,
 * since the parent writes the length ahead of the content. The field numbers passed to the writer
 * are the wire contract; the order of the calls only sets the order of the bytes.
 */
#include "otlp_wire/trace.h"

namespace zelto::otlp_wire {

void write_key_value(ProtoWriter& out, std::uint32_t field, std::string_view key, const AnyValue& value) {
  // AnyValue: string_value 1, bool_value 2, int_value 3, double_value 4.
  ProtoWriter any;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          any.bytes_field(1, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          any.varint_field(2, v ? 1 : 0);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          // A negative integer goes out as its 64-bit two's complement, so -1 takes ten varint
          // bytes.
          any.varint_field(3, static_cast<std::uint64_t>(v));
        } else {
          // The remaining alternative is double; a type added to AnyValue would land here unless
          // it gets a branch of its own.
          any.double_field(4, v);
        }
      },
      value);
  ProtoWriter kv;
  kv.bytes_field(1, key);
  kv.message_field(2, any);
  out.message_field(field, kv);
}

// Span id 1 becomes seven zero bytes and then 01, the reverse of the byte order that
// `fixed64_field` writes.
std::string span_id_bytes(std::uint64_t span_id) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((span_id >> (8 * (7 - i))) & 0xff);
  return out;
}

namespace {

// The view borrows the id's bytes and must not outlive it; the writer copies them at once.
std::string_view trace_id_view(const TraceId& id) {
  return std::string_view(reinterpret_cast<const char*>(id.data()), id.size());
}

void write_attributes(ProtoWriter& out, std::uint32_t field, std::span<const KeyValue> attributes) {
  for (const auto& a : attributes) write_key_value(out, field, a.key, a.value);
}

ProtoWriter span_message(const SpanData& span) {
  // Span: trace_id 1, span_id 2, parent_span_id 4, name 5, kind 6, start 7, end 8,
  // attributes 9, events 11, links 13.
  ProtoWriter s;
  s.bytes_field(1, trace_id_view(span.trace_id));
  s.bytes_field(2, span_id_bytes(span.span_id));
  // A root span leaves the parent field out altogether rather than sending eight zero bytes.
  if (span.parent_span_id != 0) s.bytes_field(4, span_id_bytes(span.parent_span_id));
  s.bytes_field(5, span.name);
  s.varint_field(6, static_cast<std::uint64_t>(span.kind));
  s.fixed64_field(7, span.start_unix_nano);
  s.fixed64_field(8, span.end_unix_nano);
  write_attributes(s, 9, span.attributes);
  for (const auto& e : span.events) {
    // Event: time_unix_nano 1, name 2, attributes 3.
    ProtoWriter event;
    event.fixed64_field(1, e.time_unix_nano);
    event.bytes_field(2, e.name);
    write_attributes(event, 3, e.attributes);
    s.message_field(11, event);
  }
  for (const auto& l : span.links) {
    // Link: trace_id 1, span_id 2, attributes 4.
    ProtoWriter link;
    link.bytes_field(1, trace_id_view(l.trace_id));
    link.bytes_field(2, span_id_bytes(l.span_id));
    write_attributes(link, 4, l.attributes);
    s.message_field(13, link);
  }
  return s;
}

}  // namespace

// All spans share the one resource and scope. With no spans the result is still a request holding
// the resource and scope, not an empty string.
std::string encode_export_trace_request(std::span<const KeyValue> resource, std::string_view scope_name,
                                        std::span<const SpanData> spans) {
  ProtoWriter res;
  write_attributes(res, 1, resource);  // Resource.attributes
  ProtoWriter scope;
  scope.bytes_field(1, scope_name);  // InstrumentationScope.name
  ProtoWriter scope_spans;
  scope_spans.message_field(1, scope);
  for (const auto& span : spans) scope_spans.message_field(2, span_message(span));
  ProtoWriter resource_spans;
  resource_spans.message_field(1, res);
  resource_spans.message_field(2, scope_spans);
  ProtoWriter request;
  request.message_field(1, resource_spans);  // ExportTraceServiceRequest.resource_spans
  return std::move(request).take();
}

}  // namespace zelto::otlp_wire
