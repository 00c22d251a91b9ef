#include "link2/host/builders.h"

#include <mutex>

namespace zelto::link2::host {

BindResult AcceptorBuilder::finish(CandidateCallback opener) {
  if (!topic_) return std::unexpected(BindError::InvalidTopic);
  return endpoint_->bind_topic(topic_->view(), reliability_, std::move(opener));
}

ResultCallback reply_to(runtime::oneshot::Sender<ConnectionResult> reply) {
  struct Slot {
    std::mutex mu;
    std::optional<runtime::oneshot::Sender<ConnectionResult>> tx;
  };
  auto slot = std::make_shared<Slot>();
  slot->tx.emplace(std::move(reply));
  return ResultCallback([slot](ConnectionResult r) {
    std::optional<runtime::oneshot::Sender<ConnectionResult>> once;
    {
      std::lock_guard lk(slot->mu);
      once.swap(slot->tx);
    }
    if (once) (void)std::move(*once).send(std::move(r));
  });
}

ConnectionHandle ConnectionBuilder::finish(runtime::oneshot::Sender<StreamResult> done) {
  if (!Topic::try_from(topic_)) {
    (void)std::move(done).send(std::unexpected(ConnectionError::InvalidTopic));
    return ConnectionHandle::noop();
  }
  // The result callback may be called on any thread, once; the sender moves out on that call.
  auto cell = std::make_shared<std::optional<runtime::oneshot::Sender<StreamResult>>>(std::move(done));
  auto messages = std::make_shared<std::optional<MessageSender>>(std::move(messages_));
  ResultCallback on_result([cell, messages](ConnectionResult result) {
    if (!*cell) return;
    auto done = std::move(**cell);
    cell->reset();
    if (!result) {
      (void)std::move(done).send(std::unexpected(result.error()));
      return;
    }
    std::optional<ReceiveCallback> receive;
    if (*messages) {
      MessageSender tx = **messages;
      receive.emplace([tx](Inbound in) { (void)tx.try_send(std::move(in.payload)); });
    }
    auto stream = (*result)->open(std::move(receive), std::nullopt);
    if (!stream) {
      (void)std::move(done).send(std::unexpected(ConnectionError::InternalError));
      return;
    }
    (void)std::move(done).send(std::move(stream));
  });
  return ConnectionHandle(endpoint_->connect(std::move(target_), topic_, reliability_, flag_, value_,
                                             std::move(on_result), std::move(arguments_)));
}

runtime::Task<StreamResult> ConnectionBuilder::run_async(ConnectionBuilder self) {
  auto [tx, rx] = runtime::oneshot::channel<StreamResult>();
  ConnectionHandle handle = self.finish(std::move(tx));
  auto got = co_await rx.recv();
  std::move(handle).detach();
  if (!got) co_return std::unexpected(ConnectionError::InternalError);
  co_return std::move(*got);
}

std::shared_ptr<ISendHandle> send_message(IStream& stream, std::span<const std::uint8_t> payload) {
  return stream.send(Payload(payload.begin(), payload.end()));
}

runtime::Task<SendStatus> final_status(std::shared_ptr<ISendHandle> handle) {
  auto [tx, rx] = runtime::oneshot::channel<SendStatus>();
  struct Waiter {
    std::mutex mu;
    std::optional<runtime::oneshot::Sender<SendStatus>> tx;
  };
  auto waiter = std::make_shared<Waiter>();
  waiter->tx.emplace(std::move(tx));
  handle->set_on_change(SendStatusCallback([waiter](SendStatus s) {
                          if (s == SendStatus::Pending) return;
                          std::optional<runtime::oneshot::Sender<SendStatus>> out;
                          {
                            std::lock_guard lk(waiter->mu);
                            out = std::exchange(waiter->tx, std::nullopt);
                          }
                          if (out) (void)std::move(*out).send(s);
                        }),
                        true);
  auto got = co_await rx.recv();
  // The callback stays installed (appended) until the handle goes; a status it never reported
  // is the handle's own.
  co_return got ? *got : handle->poll();
}

}  // namespace zelto::link2::host
