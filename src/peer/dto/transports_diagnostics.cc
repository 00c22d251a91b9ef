#include "peer/dto/transports_diagnostics.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace zelto::peer::dto {

namespace {

std::string quoted(std::string_view s) { return boost::json::serialize(boost::json::string(s)); }

// Writes members and elements in the order given, the separators between them.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k) {
    comma();
    out_ += quoted(k);
    out_ += ':';
    fresh_ = true;
  }
  void string(std::string_view s) { value(quoted(s)); }
  void u64(std::uint64_t v) { value(std::to_string(v)); }
  void number(std::optional<double> v) { value(json_number(v)); }
  void ids(const std::vector<std::int64_t>& v) {
    begin_array();
    for (auto n : v) value(std::to_string(n));
    end_array();
  }

 private:
  void comma() {
    if (!fresh_) out_ += ',';
    fresh_ = false;
  }
  void value(const std::string& text) {
    comma();
    out_ += text;
  }
  void open(char c) {
    comma();
    out_ += c;
    fresh_ = true;
  }
  void close(char c) {
    out_ += c;
    fresh_ = false;
  }
  std::string& out_;
  bool fresh_ = true;
};

void write_latency(Writer& w, std::string_view name, const UdpLatencyDiagnostics& l) {
  w.key(name);
  w.begin_object();
  w.key("count");
  w.u64(l.count);
  w.key("p50_secs");
  w.number(l.p50_secs);
  w.key("p99_secs");
  w.number(l.p99_secs);
  w.key("max_secs");
  w.number(l.max_secs);
  w.end_object();
}

void write_udp(Writer& w, const UdpTransportDiagnostics& u) {
  w.begin_object();
  auto counter = [&w](std::string_view name, std::uint64_t v) {
    w.key(name);
    w.u64(v);
  };
  counter("datagrams_enqueued", u.datagrams_enqueued);
  counter("datagrams_delivered", u.datagrams_delivered);
  write_latency(w, "outbound_processing_duration_secs", u.outbound_processing_duration_secs);
  write_latency(w, "inbound_processing_duration_secs", u.inbound_processing_duration_secs);
  counter("socket_send_errors", u.socket_send_errors);
  counter("socket_receive_errors", u.socket_receive_errors);
  counter("recv_dropped_no_sender", u.recv_dropped_no_sender);
  counter("recv_dropped_no_sink", u.recv_dropped_no_sink);
  counter("sink_delivery_failures", u.sink_delivery_failures);
  counter("overlay_outgoing_failures", u.overlay_outgoing_failures);
  counter("overlay_incoming_rejections", u.overlay_incoming_rejections);
  counter("published_interface_handlers", u.published_interface_handlers);
  counter("interface_discovery_failures", u.interface_discovery_failures);
  counter("candidate_notifications_succeeded", u.candidate_notifications_succeeded);
  counter("candidate_notifications_filtered", u.candidate_notifications_filtered);
  counter("candidate_notification_failures", u.candidate_notification_failures);
  counter("byod_notification_retries", u.byod_notification_retries);
  w.end_object();
}

}  // namespace

std::string json_number(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return "null";
  // The shortest digits that read back as the same double, laid out fixed for decimal exponents
  // from -4 to 15 and in scientific notation beyond.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, *value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  const int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  const int mag = std::abs(exp);
  out += exp < 0 ? "e-" : "e+";
  if (mag < 10) out += '0';
  out += std::to_string(mag);
  return out;
}

std::string TransportsDiagnostics::to_json() const {
  std::string out;
  out.reserve(128);
  Writer w(out);
  w.begin_object();
  w.key("transports");
  w.begin_array();
  for (const auto& t : transports) {
    w.begin_object();
    w.key("connection_type");
    w.string(t.connection_type);
    w.key("connecting");
    w.ids(t.connecting);
    w.key("connected");
    w.ids(t.connected);
    w.key("disconnecting");
    w.ids(t.disconnecting);
    w.key("disconnected");
    w.ids(t.disconnected);
    w.end_object();
  }
  w.end_array();
  w.key("udp");
  write_udp(w, udp);
  w.end_object();
  return out;
}

}  // namespace zelto::peer::dto
