/*
 * Turns a transports snapshot into compact JSON by appending to one string through a small writer.
 * The writer keeps a single flag that decides whether a comma goes before the next item, so its
 * calls must follow the nesting of the JSON: a key, then exactly one value, object or array.
 * Latencies pass through the number formatter, which takes the shortest digits in scientific form
 * and lays them out again.
 */
#include "peer/dto/transports_diagnostics.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace zelto::peer::dto {

namespace {

// The serializer adds the surrounding quotes and escapes quotes, backslashes and control
// characters, so keys and names can hold such characters without breaking the JSON.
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
    // The value after a colon takes no comma, so the flag is set again here. Writing {"a":1,"b":2}
    // goes: open sets it, key a clears then sets it, 1 clears it, and key b therefore writes the
    // comma.
    fresh_ = true;
  }
  void string(std::string_view s) { value(quoted(s)); }
  void u64(std::uint64_t v) { value(std::to_string(v)); }
  void number(std::optional<double> v) { value(json_number(v)); }
  // A member and its value.
  void member(std::string_view k, std::uint64_t v) {
    key(k);
    u64(v);
  }
  // The argument has to be an optional already: a plain double would choose the integer overload,
  // as a standard conversion outranks one to optional, and lose its fraction.
  void member(std::string_view k, std::optional<double> v) {
    key(k);
    number(v);
  }
  void member(std::string_view k, const std::vector<std::int64_t>& v) {
    key(k);
    ids(v);
  }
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
    // The closed object or array counts as an item of its parent, so a sibling after it gets a
    // comma. An empty one still comes out as [] or {}.
    fresh_ = false;
  }
  std::string& out_;
  bool fresh_ = true;
};

void write_latency(Writer& w, std::string_view name, const UdpLatencyDiagnostics& l) {
  w.key(name);
  w.begin_object();
  w.member("count", l.count);
  w.member("p50_secs", l.p50_secs);
  w.member("p99_secs", l.p99_secs);
  w.member("max_secs", l.max_secs);
  w.end_object();
}

// Members appear in call order, and a test compares the whole text, so a new counter needs its
// line here at its declared place and in that test.
void write_udp(Writer& w, const UdpTransportDiagnostics& u) {
  w.begin_object();
  w.member("datagrams_enqueued", u.datagrams_enqueued);
  w.member("datagrams_delivered", u.datagrams_delivered);
  write_latency(w, "outbound_processing_duration_secs", u.outbound_processing_duration_secs);
  write_latency(w, "inbound_processing_duration_secs", u.inbound_processing_duration_secs);
  w.member("socket_send_errors", u.socket_send_errors);
  w.member("socket_receive_errors", u.socket_receive_errors);
  w.member("recv_dropped_no_sender", u.recv_dropped_no_sender);
  w.member("recv_dropped_no_sink", u.recv_dropped_no_sink);
  w.member("sink_delivery_failures", u.sink_delivery_failures);
  w.member("overlay_outgoing_failures", u.overlay_outgoing_failures);
  w.member("overlay_incoming_rejections", u.overlay_incoming_rejections);
  w.member("published_interface_handlers", u.published_interface_handlers);
  w.member("interface_discovery_failures", u.interface_discovery_failures);
  w.member("candidate_notifications_succeeded", u.candidate_notifications_succeeded);
  w.member("candidate_notifications_filtered", u.candidate_notifications_filtered);
  w.member("candidate_notification_failures", u.candidate_notification_failures);
  w.member("byod_notification_retries", u.byod_notification_retries);
  w.end_object();
}

}  // namespace

std::string json_number(std::optional<double> value) {
  // JSON has no token for infinity or not-a-number, so they share null with an absent value.
  if (!value || !std::isfinite(*value)) return "null";
  // The shortest digits that read back as the same double, laid out fixed for decimal exponents
  // from -4 to 15 and in scientific notation beyond.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, *value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  // The view into the buffer has no terminating zero, hence the copy for atoi, which accepts the
  // sign in "+05" as well as in "-07".
  const int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  std::string out;
  // The sign is set aside so that only digits are counted below; negative zero keeps it and
  // becomes -0.0.
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      // 0.0015 arrives as 1.5e-03: digits 15 and exponent -3 give two zeros after the point, then
      // 15.
      out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else {
      // An exponent of n means n + 1 digits before the point. 100000 has the single digit 1 and is
      // padded to six, then gets .0; 12.5 has digits 125 and is split after two.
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
  // The exponent has at least two digits, so 1e-7 gives 1e-07 while 5e-324 keeps its three.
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
    w.member("connecting", t.connecting);
    w.member("connected", t.connected);
    w.member("disconnecting", t.disconnecting);
    w.member("disconnected", t.disconnected);
    w.end_object();
  }
  w.end_array();
  w.key("udp");
  write_udp(w, udp);
  w.end_object();
  return out;
}

}  // namespace zelto::peer::dto
