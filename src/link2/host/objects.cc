/*
 * Carries out the host's operations on candidates, streams, sends and pending connects by turning
 * them into commands for the connection. Opening a candidate creates a stream, posts the open and
 * returns a host reference whose last drop posts a close; a send checks the size limit, posts the
 * payload and reports through its handle. Streams made from one candidate's data share its command
 * sender and size cell. The state of send handles, close lists and connection handles changes
 * under a lock, while callbacks and posts run after the lock is released, so a callback may call
 * back into the same object.
 */
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "bev64/bev64.h"
#include "link2/host/commands.h"
#include "link2/host/connection_handle.h"
#include "link2/host/datastreams.h"
#include "link2/host/send_handle.h"
#include "link2/host/stream.h"
#include "link2/host/stream_candidate.h"
#include "logging/log.h"

namespace zelto::link2::host {

namespace {

constexpr std::string_view kTarget = "zelto_link2::host";

std::string_view reliability_name(Reliability r) { return r == Reliability::Reliable ? "Reliable" : "Unreliable"; }

// Null and empty differ: a null pointer prints "None", an empty buffer "Some(0 bytes)". Only the
// size is shown, not the content.
std::string debug_arguments(const SharedBytes& args) {
  if (!args) return "None";
  return fmt::format("Some({} bytes)", args->size());
}

class NoopConnectionHandle final : public IConnectionHandle {
 public:
  void cancel() override {}
};

}  // namespace

// ---------------------------------------------------------------- values

std::array<std::uint8_t, 16> topic_raw(const Topic& topic) {
  // Zero-filled first, so the bytes after the text are 0: "chat" gives 4, then the four letters,
  // then eleven zeros.
  std::array<std::uint8_t, 16> raw{};
  const auto text = topic.view();
  raw[0] = static_cast<std::uint8_t>(text.size());
  // Relies on the topic holding at most 15 characters; a longer text would write past the array.
  std::copy(text.begin(), text.end(), raw.begin() + 1);
  return raw;
}

std::string_view variant_name(BindError e) {
  switch (e) {
    case BindError::TopicAlreadyBound:
      return "TopicAlreadyBound";
    case BindError::InvalidTopic:
      return "InvalidTopic";
    case BindError::InternalError:
      return "InternalError";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; without it
  // the function would end with no return value.
  return "InternalError";
}

std::string_view variant_name(ConnectionError e) { return streams::to_string(e); }

std::string_view message(ConnectionError e) {
  // The two texts the host sees in full; the link's own are shorter.
  switch (e) {
    case ConnectionError::InvalidTopic:
      return "The topic you passed was invalid: it must fit the following regex: /^[a-zA-Z0-9_ ]{0,15}$/";
    case ConnectionError::ConnectionCancelled:
      return "The connection attempt was cancelled before it could complete. You may have done this "
             "unintentionally by dropping the ConnectionHandle.";
    default:
      return streams::message(e);
  }
}

std::string downcast_failure_message(std::string_view type_name) {
  return fmt::format(
      "Could not downcast {} into its private API. This is an internal error in Zelto, and is definitely a bug. "
      "Please report it to Zelto.",
      type_name);
}

std::uint64_t type_id_of(std::string_view type_constant) {
  // FNV-1a: stable across builds and processes, unlike std::hash.
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Reading as unsigned char keeps bytes above 127 from being sign-extended, which would flip the
  // upper bits of the hash and make it depend on the platform's char.
  for (unsigned char c : type_constant) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::shared_ptr<IConnectionHandle> noop_connection_handle() { return std::make_shared<NoopConnectionHandle>(); }

// The debug format quotes and escapes the topic, for example: Acceptor { topic: "chat",
// reliability: Reliable }.
std::string debug_acceptor(const IAcceptor& acceptor) {
  return fmt::format("Acceptor {{ topic: {:?}, reliability: {} }}", acceptor.topic().view(),
                     reliability_name(acceptor.reliability()));
}

std::string debug_candidate(const IStreamCandidate& candidate) {
  return fmt::format("StreamCandidate {{ peer_pubkey: {}, topic: {:?}, arguments: {} }}",
                     candidate.peer_pubkey().to_string(), candidate.topic().view(),
                     debug_arguments(candidate.arguments()));
}

// ---------------------------------------------------------------- commands

bool post_send(const CommandSender& commands, std::uint64_t stream_id, Reliability reliability, Payload payload,
               const std::shared_ptr<ConcreteSendHandle>& handle) {
  ConnectionCommand command{ConnectionCommand::Send{stream_id, reliability == Reliability::Reliable,
                                                    std::move(payload), handle}};
  if (commands.try_send(std::move(command))) return true;
  // The caller keeps this handle; left alone it would stay pending, as no connection will ever
  // report on it.
  handle->fail();
  return false;
}

bool post_open(const CommandSender& commands, OpenStep step, std::shared_ptr<ConcreteStream> stream,
               std::optional<streams::ReceiveHandler> on_receive, std::optional<Payload> arguments) {
  // `stream` is moved into the command and goes with it, so a second reference is needed to close
  // the stream after a refusal.
  auto keep = stream;
  ConnectionCommand command{
      ConnectionCommand::Open{step, std::move(stream), std::move(on_receive), std::move(arguments)}};
  if (commands.try_send(std::move(command))) return true;
  // Runs the close callbacks on the calling thread, before this function returns.
  keep->close(StreamStatus::ClosedByRemote);
  return false;
}

// A refusal needs no settling here, since a cancel carries no handle or stream that waits for an
// outcome.
bool post_cancel(const CommandSender& commands, std::uint64_t stream_id, Reliability reliability) {
  return commands.try_send(ConnectionCommand{ConnectionCommand::Cancel{stream_id, reliability == Reliability::Reliable}})
      .has_value();
}

// Takes the command by value, so whatever else it holds is released on return. Kinds other than
// send and open need no step of their own.
void settle_unexecuted(ConnectionCommand command) {
  if (auto* send = std::get_if<ConnectionCommand::Send>(&command.kind)) {
    ConcreteSendHandle::fail(send->handle);
  } else if (auto* open = std::get_if<ConnectionCommand::Open>(&command.kind)) {
    if (open->stream) open->stream->close(StreamStatus::ClosedByRemote);
  }
}

streams::ReceiveHandler receive_handler(ReceiveCallback callback) {
  // The callback is move-only, which makes the lambda move-only too. Each message moves into a new
  // shared buffer, so the host can keep it after the callback returns.
  return [cb = std::move(callback)](streams::Bytes message) mutable {
    cb(Inbound{std::make_shared<const std::vector<std::uint8_t>>(std::move(message))});
  };
}

// ---------------------------------------------------------------- send handle

SendStatus ConcreteSendHandle::poll() const {
  std::lock_guard lk(mu_);
  return status_;
}

// The one place where the status changes, and the first final status wins: after a cancel, a late
// Sent returns false, leaves Cancelled in place and calls nobody.
bool ConcreteSendHandle::finish(SendStatus status) {
  std::vector<std::shared_ptr<SendStatusCallback>> callbacks;
  {
    std::lock_guard lk(mu_);
    if (status_ != SendStatus::Pending || status == SendStatus::Pending) return false;
    status_ = status;
    // Copies the shared pointers rather than the callbacks, so they stay alive through the loop
    // below even if `set_on_change` replaces them meanwhile.
    callbacks = callbacks_;
  }
  for (auto& cb : callbacks) (*cb)(status);
  return true;
}

// A status that comes too late is dropped without notice, as the result of `finish` is ignored.
void ConcreteSendHandle::set_status(SendStatus status) { finish(status); }

bool ConcreteSendHandle::cancel() { return finish(SendStatus::Cancelled); }

// Takes a weak reference: when the handle is already gone, nobody is left to tell.
void ConcreteSendHandle::fail(const std::weak_ptr<ConcreteSendHandle>& handle) {
  if (auto h = handle.lock()) h->fail();
}

void ConcreteSendHandle::set_on_change(SendStatusCallback callback, bool keep_previous) {
  auto cb = std::make_shared<SendStatusCallback>(std::move(callback));
  std::vector<std::shared_ptr<SendStatusCallback>> replaced;
  SendStatus now;
  {
    std::lock_guard lk(mu_);
    now = status_;
    // Installed before the immediate call: a change racing this call then reaches the new
    // callback exactly once, either here (already final) or through `finish`.
    if (!keep_previous) replaced = std::exchange(callbacks_, {});
    callbacks_.push_back(cb);
  }
  // Uses the status read under the lock, not a fresh one. If it was Pending then and `finish` ran
  // since, `finish` has already included the new callback; reading again here would call it twice.
  if (now != SendStatus::Pending) (*cb)(now);
  // `replaced` drops here, outside the lock: the old callbacks are released unless a change
  // in progress still holds them, in which case they go once it is done.
}

// ---------------------------------------------------------------- streams

SizeCell make_size_cell(std::uint64_t initial) { return std::make_shared<std::atomic<std::uint64_t>>(initial); }

// An engaged `list_` means open, an empty optional means closed. A callback added after the close
// runs at once, on the caller's thread, and gets ClosedByRemote whatever status the close was
// given, because that status is not stored.
void StreamCloseCallbacks::add(CloseCallback callback) {
  {
    std::lock_guard lk(mu_);
    if (list_) {
      list_->push_back(std::move(callback));
      return;
    }
  }
  callback(StreamStatus::ClosedByRemote);
  // released as `callback` leaves scope, outside the lock
}

// Returns true when the list was closed before, false for the call that closes it.
bool StreamCloseCallbacks::close(StreamStatus status) {
  std::optional<std::vector<CloseCallback>> taken;
  {
    std::lock_guard lk(mu_);
    // Taking the list is what closes it. An `add` that gets the lock earlier is in `taken`; a
    // later one finds no list and runs its callback itself, so none is missed or called twice.
    taken = std::exchange(list_, std::nullopt);
  }
  if (!taken) return true;
  for (auto& cb : *taken) {
    cb(status);
    cb = CloseCallback{};  // released right after its call, in order
  }
  return false;
}

bool StreamCloseCallbacks::is_open() const {
  std::lock_guard lk(mu_);
  return list_.has_value();
}

ConcreteStream::ConcreteStream(std::uint64_t id, CommandSender commands, base::PeerPubkey peer,
                               Topic topic, SizeCell size, Reliability reliability)
    : id_(id),
      commands_(std::move(commands)),
      peer_(std::move(peer)),
      topic_(topic),
      size_(std::move(size)),
      reliability_(reliability) {}

// Largest payload that fits the budget. If the id takes 1 byte and the length prefix 2, a budget
// of 1000 leaves 1000 - 1 - 3 = 996 bytes on an unreliable stream; a reliable one does not
// subtract the id and gets 1000 - 3 = 997.
std::uint64_t max_send_size_for(std::uint64_t budget, Reliability reliability, std::uint64_t id) {
  std::uint64_t b = budget;
  if (reliability == Reliability::Unreliable) {
    const std::uint64_t id_len = bev64::encode_len(id);
    // Clamped at 0, as is the result below, because an unsigned subtraction would wrap to a huge
    // limit.
    b = b > id_len ? b - id_len : 0;
  }
  // The prefix is sized for all of `b`, not for the payload that will be sent.
  const std::uint64_t overhead = bev64::encode_len(b) + 1;
  return b > overhead ? b - overhead : 0;
}

std::uint64_t ConcreteStream::max_send_size() const {
  if (!close_callbacks_.is_open()) return 0;
  // Relaxed order is enough, as only the number itself is read. It is a snapshot: the shared cell
  // may change right after.
  return max_send_size_for(size_->load(std::memory_order_relaxed), reliability_, id_);
}

StreamStatus ConcreteStream::current_status() const {
  return close_callbacks_.is_open() ? StreamStatus::Open : StreamStatus::ClosedByRemote;
}

std::uint64_t ConcreteStream::type_id() const { return type_id_of(kTypeName); }

std::shared_ptr<ISendHandle> ConcreteStream::send(Payload payload) { return send_concrete(std::move(payload)); }

// Never returns null; a failure shows only in the status of the handle. A payload of exactly the
// limit passes.
std::shared_ptr<ConcreteSendHandle> ConcreteStream::send_concrete(Payload payload) {
  auto handle = ConcreteSendHandle::create();
  const std::uint64_t limit = max_send_size();
  if (payload.size() > limit) {
    ZLOG_DEBUG(kTarget, "Refusing to send payload: size exceeds max send size",
               logging::field("payload_len", payload.size()), logging::field("max_send_size", limit));
    handle->fail();
    return handle;
  }
  // The result can be ignored, since a refused post has already failed the handle.
  post_send(commands_, id_, reliability_, std::move(payload), handle);
  return handle;
}

// Only asks the connection to close; it does not touch the local close list. False means the
// stream was closed already or the channel refused the command.
bool post_close(const ConcreteStream& stream) {
  if (!stream.is_open()) return false;
  return stream.commands()
      .try_send(ConnectionCommand{ConnectionCommand::Close{stream.id(), stream.reliability() == Reliability::Reliable}})
      .has_value();
}

std::shared_ptr<IStream> host_reference(std::shared_ptr<ConcreteStream> stream) {
  // Read before `stream` is moved into the deleter, which leaves it null.
  ConcreteStream* raw = stream.get();
  // The deleter keeps the stream until the host's last reference goes, then closes it.
  return std::shared_ptr<ConcreteStream>(raw, [keep = std::move(stream)](ConcreteStream*) mutable {
    // The host's references have a count of their own, so the close is posted when they are gone
    // even if the connection still holds the stream.
    post_close(*keep);
    // A remaining weak pointer would keep the deleter, and with it the stream, alive; the reset
    // gives the stream up now.
    keep.reset();
  });
}

std::string ConcreteStream::debug() const {
  return fmt::format("ConcreteStream {{ peer: {}, topic: {:?}, reliability: {}, id: {}, status: {} }}",
                     peer_.to_string(), topic_.view(), reliability_name(reliability_), id_,
                     streams::to_string(current_status()));
}

// ---------------------------------------------------------------- candidates

ConcreteStreamCandidate::ConcreteStreamCandidate(std::uint64_t stream_id, OpenStep step, CommandSender commands,
                                                 base::PeerPubkey peer, Topic topic, Reliability reliability,
                                                 SizeCell size, SharedBytes arguments)
    : stream_id_(stream_id),
      step_(step),
      commands_(std::move(commands)),
      peer_(std::move(peer)),
      topic_(topic),
      reliability_(reliability),
      size_(std::move(size)),
      arguments_(std::move(arguments)) {}

std::uint64_t ConcreteStreamCandidate::type_id() const { return type_id_of(kTypeName); }

// True for the two steps in which this side answers an incoming stream; only then are reply
// arguments sent along.
bool ConcreteStreamCandidate::is_accepting() const {
  return step_ == OpenStep::ReliableAccept || step_ == OpenStep::UnreliableAccepting;
}

std::shared_ptr<IStream> ConcreteStreamCandidate::open(std::optional<ReceiveCallback> on_receive,
                                                       std::optional<Payload> reply_arguments) {
  // The atomic exchange lets exactly one of several concurrent callers continue; the others get
  // null.
  if (opened_.exchange(true, std::memory_order_acq_rel)) return nullptr;  // both arguments released here
  if (!is_accepting() && reply_arguments) {
    ZLOG_WARN(kTarget, "Ignoring arguments given when opening a connected stream",
              logging::field("topic", topic_.str()));
    reply_arguments.reset();
  }
  auto stream = std::make_shared<ConcreteStream>(stream_id_, commands_, peer_, topic_, size_, reliability_);
  // Set before the post, since afterwards the connection may already be using the stream on
  // another thread.
  stream->set_link_peer(link_peer_);
  std::optional<streams::ReceiveHandler> handler;
  if (on_receive) handler = receive_handler(std::move(*on_receive));
  // A refusal leaves the stream closed, and the caller still gets it. Null therefore means only
  // that the candidate was opened before.
  post_open(commands_, step_, stream, std::move(handler), std::move(reply_arguments));
  return host_reference(std::move(stream));
}

std::shared_ptr<ConcreteStreamCandidate> ConcreteStreamCandidate::downcast(
    const std::shared_ptr<IStreamCandidate>& candidate) {
  // The cast below is unchecked, so this identity comparison must come first.
  if (!candidate || candidate->type_id() != type_id_of(kTypeName)) return nullptr;
  return std::static_pointer_cast<ConcreteStreamCandidate>(candidate);
}

std::string ConcreteStreamCandidate::debug() const {
  return fmt::format("ConcreteStreamCandidate {{ peer: {}, topic: {:?}, reliability: {} }}", peer_.to_string(),
                     topic_.view(), reliability_name(reliability_));
}

// ---------------------------------------------------------------- connection handle

StartOutcome CancelableConnectionHandle::start(CommandSender commands, std::uint64_t pending_id,
                                               Reliability reliability) {
  std::optional<CommandSender> previous;  // released outside the lock
  {
    std::lock_guard lk(mu_);
    // `started_` stays false here, so another `start` after an early cancel also answers
    // Cancelled.
    if (cancel_requested_ && !started_) return StartOutcome::Cancelled;  // `commands` released on return
    started_ = true;
    pending_id_ = pending_id;
    reliability_ = reliability;
    // A repeated start rebinds the handle, and a later cancel goes to the newest connection and
    // id.
    previous = std::exchange(commands_, std::move(commands));
  }
  return StartOutcome::Started;
}

// A cancel before the start only sets the flag and posts nothing. After a start with pending id 7
// it posts a cancel for 7, and calling it again posts another.
void CancelableConnectionHandle::cancel() {
  std::optional<CommandSender> commands;
  std::uint64_t id = 0;
  Reliability reliability = Reliability::Reliable;
  {
    std::lock_guard lk(mu_);
    if (!started_) {
      cancel_requested_ = true;
      return;
    }
    // Copies the sender so that the post happens without the lock held.
    commands = commands_;
    id = pending_id_;
    reliability = reliability_;
  }
  if (commands) post_cancel(*commands, id, reliability);
}

}  // namespace zelto::link2::host
