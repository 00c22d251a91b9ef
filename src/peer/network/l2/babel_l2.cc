#include "peer/network/l2/babel_l2.h"

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "babel_proto/packet/serializer.h"
#include "logging/log.h"
#include "runtime/select.h"
#include "time/backend.h"
#include "time/instant.h"

namespace zelto::peer::network::l2 {
namespace {

runtime::Task<void> sleep_for(time::Duration d) {
  auto delay = time::delay_for(d);
  (void)co_await delay.wait();
}

}  // namespace

std::optional<std::vector<std::uint8_t>> initial_hello(const babel_proto::Address& local_interface) {
  std::deque<babel_proto::Tlv> queue;
  queue.push_back(babel_proto::tlv::Hello{.interval = std::chrono::seconds(10), .seqno = 0, .unicast = false});
  auto packet = babel_proto::tlv::serializer::next_packet(queue, 1500, local_interface);
  if (!packet) return std::nullopt;
  return std::move(packet->bytes);
}

void BabelL2Task::register_neighbor() {
  auto node = node_.lock();
  if (!node) {
    ZLOG_DEBUG(kL2Target, "babel node dropped");
    return;
  }
  auto hello = initial_hello(key_.interface);
  if (!hello) {
    ZLOG_ERROR(kL2Target, "failed to create initial babel hello packet");
    return;
  }
  std::lock_guard lk(node->mutex);
  node->node.handle_inbound(time::Instant::now(), key_.interface, *hello, key_.neighbor);
}

bool BabelL2Task::transmit() {
  auto node = node_.lock();
  if (!node) return false;
  std::vector<std::vector<std::uint8_t>> packets;
  {
    std::lock_guard lk(node->mutex);
    // The generation pass is the node's for every neighbour at once, and it walks every route,
    // whose count grows with the square of the links (each neighbour reports the others back):
    // run at each link's own tick, it cost the links times that. It runs once a tick for all
    // of them, and at once after a packet came in; each link's tick still drains its own queue.
    const auto now = time::Instant::now();
    const bool generate = !node->l2_generated_at || node->l2_heard_since || now - *node->l2_generated_at >= kTick;
    if (generate) {
      node->l2_generated_at = now;
      node->l2_heard_since = false;
    }
    auto first = generate ? node->node.poll_transmit_by_neighbor(now, key_, kPacketSize)
                          : node->node.drain_next_by_neighbor(key_, kPacketSize);
    if (!first) return false;
    if (!*first) return true;  // nothing due: the tick is over without a drain
    packets.push_back(std::move((*first)->packet));
    for (;;) {
      auto more = node->node.drain_next_by_neighbor(key_, kPacketSize);
      if (!more) return false;
      if (!*more) break;
      packets.push_back(std::move((*more)->packet));
    }
  }
  for (auto& p : packets) {
    ZLOG_TRACE(kL2Target, "outgoing packet", logging::field("local", key_.interface.to_string()),
               logging::field("remote", key_.neighbor.to_string()), logging::field("size", p.size()));
    (void)sender_->send(std::move(p));
  }
  return true;
}

runtime::Task<void> BabelL2Task::run() {
  const std::string local = key_.interface.to_string();
  const std::string remote = key_.neighbor.to_string();
  ZLOG_TRACE(kL2Target, "babel l2 connection started", logging::field("local", local), logging::field("remote", remote));
  register_neighbor();
  for (;;) {
    auto woke = co_await runtime::select(sleep_for(kTick), inbox_.recv());
    bool go_on = true;
    if (woke.second) {
      auto& got = *woke.second;
      if (!got) break;  // the stream ended
      ZLOG_TRACE(kL2Target, "incoming packet", logging::field("local", local), logging::field("remote", remote),
                 logging::field("size", got->size()));
      auto node = node_.lock();
      if (!node) break;
      std::lock_guard lk(node->mutex);
      node->node.handle_inbound(time::Instant::now(), key_.interface, *got, key_.neighbor);
      node->l2_heard_since = true;
    }
    if (woke.first) go_on = transmit();
    if (!go_on) break;
  }
  ZLOG_TRACE(kL2Target, "babel l2 connection ended", logging::field("local", local), logging::field("remote", remote));
}

runtime::Task<void> BabelL2Task::run_until(runtime::oneshot::Receiver<std::monostate> stop) {
  (void)co_await runtime::select(run(), [](runtime::oneshot::Receiver<std::monostate> s) -> runtime::Task<void> {
    (void)co_await s.recv();
  }(std::move(stop)));
}

}  // namespace zelto::peer::network::l2
