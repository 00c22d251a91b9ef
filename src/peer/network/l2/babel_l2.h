// Babel with the one neighbour at the other end of an L2 link, over the link's "__babel_l2"
// stream: the packets the node has for that neighbour go out one per message on a 10 ms tick,
// and every received message is one packet for the node.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "babel_proto/node/types.h"
#include "peer/network/babel/config.h"
#include "peer/network/service/datastreams.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace zelto::peer::network::l2 {

inline constexpr std::string_view kBabelL2Topic = "__babel_l2";
inline constexpr std::string_view kL2Target = "zelto_peer::network::l2_session::babel_over_l2ds";
inline constexpr std::size_t kPacketSize = 1280;
inline constexpr std::chrono::milliseconds kTick{10};

using LockedNode = babel::config::LockedBabelNode;

// The node's first Hello from the neighbour, built here so that the node knows the neighbour at
// once: sequence number 0, interval 10 s, multicast.
std::optional<std::vector<std::uint8_t>> initial_hello(const babel_proto::Address& local_interface);

class BabelL2Task {
 public:
  BabelL2Task(std::weak_ptr<LockedNode> node, babel_proto::NeighborKey key,
              std::unique_ptr<service::StreamSender> sender, runtime::mpsc::Receiver<service::StreamBytes> inbox)
      : node_(std::move(node)), key_(std::move(key)), sender_(std::move(sender)), inbox_(std::move(inbox)) {}

  void register_neighbor();
  // Until the stream ends, the node goes or a transmit call fails.
  runtime::Task<void> run();
  // `run` raced against `stop`: a stop that comes first ends the task at once.
  runtime::Task<void> run_until(runtime::oneshot::Receiver<std::monostate> stop);

 private:
  // Whether the loop goes on.
  bool transmit();
  std::weak_ptr<LockedNode> node_;
  babel_proto::NeighborKey key_;
  std::unique_ptr<service::StreamSender> sender_;
  runtime::mpsc::Receiver<service::StreamBytes> inbox_;
};

}  // namespace zelto::peer::network::l2
