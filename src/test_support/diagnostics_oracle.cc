/*
 * Feeds a transports diagnostics text to a Python script and returns what the script prints: its
 * summary, or the message of the first check that failed.
 */
#include "test_support/diagnostics_oracle.h"

#include <gtest/gtest.h>

#include "test_support/run.h"

namespace zelto::test_support {

namespace {

// The pairs hook sees the keys before a dict is made of them; a plain dict would silently keep the
// last of two equal keys. Python dicts keep insertion order, so writing the document again
// reproduces the order of the input, and the key lists below are what pins that order. Types are
// compared with "type(n) is int" because isinstance would let true pass as an integer, and a
// latency must be null or a float: 0.0 passes, 0 does not.
constexpr const char* kScript = R"PY(
import json, sys

text = sys.stdin.read()

def unique(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise SystemExit("duplicate keys: %r" % keys)
    return dict(pairs)

doc = json.loads(text, object_pairs_hook=unique)
again = json.dumps(doc, separators=(",", ":"), allow_nan=False)
if again != text:
    raise SystemExit("not the compact form Python writes:\n" + text + "\n" + again)

LISTS = ["connecting", "connected", "disconnecting", "disconnected"]
KINDS = {"Tcp", "Udp", "Websocket", "Awdl", "Bluetooth", "WifiAware", "Multicast", "UnitTest"}
HEAD = ["datagrams_enqueued", "datagrams_delivered"]
LATENCIES = ["outbound_processing_duration_secs", "inbound_processing_duration_secs"]
TAIL = ["socket_send_errors", "socket_receive_errors", "recv_dropped_no_sender", "recv_dropped_no_sink",
        "sink_delivery_failures", "overlay_outgoing_failures", "overlay_incoming_rejections",
        "published_interface_handlers", "interface_discovery_failures", "candidate_notifications_succeeded",
        "candidate_notifications_filtered", "candidate_notification_failures", "byod_notification_retries"]
VALUES = ["p50_secs", "p99_secs", "max_secs"]

def check(ok, what):
    if not ok:
        raise SystemExit(what)

check(list(doc) == ["transports", "udp"], "top-level keys %r" % list(doc))
out = []
for t in doc["transports"]:
    check(list(t) == ["connection_type"] + LISTS, "transport keys %r" % list(t))
    check(t["connection_type"] in KINDS, "kind %r" % t["connection_type"])
    for k in LISTS:
        check(all(type(n) is int for n in t[k]) and t[k] == sorted(t[k]), "%s %r" % (k, t[k]))
    check(t["connecting"] == [] and t["disconnecting"] == [], "connecting or disconnecting listed")
    out.append("%s %r %r" % (t["connection_type"], t["connected"], t["disconnected"]))
udp = doc["udp"]
check(list(udp) == HEAD + LATENCIES + TAIL, "udp keys %r" % list(udp))
for k in HEAD + TAIL:
    check(type(udp[k]) is int and 0 <= udp[k] < 2 ** 64, "%s %r" % (k, udp[k]))
out.append("udp " + " ".join(str(udp[k]) for k in HEAD + TAIL))
for k in LATENCIES:
    l = udp[k]
    check(list(l) == ["count"] + VALUES, "%s keys %r" % (k, list(l)))
    check(type(l["count"]) is int, "count %r" % l["count"])
    for v in VALUES:
        check(l[v] is None or type(l[v]) is float, "%s.%s %r" % (k, v, l[v]))
    out.append(" ".join([k, str(l["count"])] + [repr(l[v]) for v in VALUES]))
print("\n".join(out))
)PY";

}  // namespace

std::string summarise_transports_diagnostics(const std::string& json) {
  int status = 0;
  // SystemExit with a text writes it to standard error and exits with status 1, so merging the
  // streams puts the reason into the returned text.
  const std::string out =
      run_with_input("/usr/bin/python3 -c " + shell_quote(kScript) + " 2>&1", json, &status);
  // A non-fatal check, since gtest's fatal ones work only in functions that return void.
  EXPECT_EQ(exit_code(status), 0) << out;
  return out;
}

}  // namespace zelto::test_support
