#include "link2/endpoint/snapshot.h"

namespace zelto::link2::endpoint {

namespace {
double seconds(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}
}  // namespace

boost::json::object QuicConnectionSnapshot::to_json() const {
  boost::json::object o;
  if (remote_peer) o["remote_peer"] = remote_peer->to_string();
  else o["remote_peer"] = nullptr;
  o["local_address"] = local_address.to_string();
  o["remote_address"] = remote_address.to_string();
  o["layer"] = layer == Layer::L2 ? "l2" : layer == Layer::L3 ? "l3" : "unknown";
  o["side"] = side == SnapshotSide::Client ? "client" : "server";
  o["max_mtu"] = max_mtu;
  o["max_idle_timeout"] = seconds(max_idle_timeout);
  o["keep_alive_interval"] = seconds(keep_alive_interval);
  o["responsive"] = responsive;
  return o;
}

}  // namespace zelto::link2::endpoint
