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
#include "link2/host/stream_machine.h"
#include "logging/log.h"

namespace zelto::link2::host {

namespace {

constexpr std::string_view kTarget = "zelto_link2::host";

bool topic_byte_ok(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_';
}

std::string_view reliability_name(Reliability r) { return r == Reliability::Reliable ? "Reliable" : "Unreliable"; }

std::string_view status_name(StreamStatus s) {
  switch (s) {
    case StreamStatus::Open:
      return "Open";
    case StreamStatus::ClosedByRemote:
      return "ClosedByRemote";
    case StreamStatus::ClosedByLocal:
      return "ClosedByLocal";
  }
  return "Open";
}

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

std::optional<Topic> Topic::try_from(std::string_view text) {
  if (text.empty() || text.size() > kMaxLen) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return topic_byte_ok(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  Topic t;
  t.raw_[0] = static_cast<std::uint8_t>(text.size());
  std::copy(text.begin(), text.end(), t.raw_.begin() + 1);
  return t;
}

std::size_t TopicHash::operator()(const Topic& t) const noexcept { return std::hash<std::string_view>{}(t.as_str()); }

std::string_view variant_name(BindError e) {
  switch (e) {
    case BindError::TopicAlreadyBound:
      return "TopicAlreadyBound";
    case BindError::InvalidTopic:
      return "InvalidTopic";
    case BindError::InternalError:
      return "InternalError";
  }
  return "InternalError";
}

std::string_view variant_name(ConnectionError e) {
  switch (e) {
    case ConnectionError::InvalidTarget:
      return "InvalidTarget";
    case ConnectionError::PeerNotFound:
      return "PeerNotFound";
    case ConnectionError::ConnectionRejected:
      return "ConnectionRejected";
    case ConnectionError::InvalidTopic:
      return "InvalidTopic";
    case ConnectionError::HandshakeTimedOut:
      return "HandshakeTimedOut";
    case ConnectionError::HandshakeFailed:
      return "HandshakeFailed";
    case ConnectionError::InternalError:
      return "InternalError";
    case ConnectionError::ConnectionCancelled:
      return "ConnectionCancelled";
  }
  return "InternalError";
}

std::string_view message(ConnectionError e) {
  switch (e) {
    case ConnectionError::InvalidTarget:
      return "The peer you attempted to target was deemed invalid.";
    case ConnectionError::PeerNotFound:
      return "The peer you attempted to connect to was not found or failed to respond in time.";
    case ConnectionError::ConnectionRejected:
      return "The peer you attempted to connect to was found, but refused your topic.";
    case ConnectionError::InvalidTopic:
      return "The topic you passed was invalid: it must fit the following regex: /^[a-zA-Z0-9_ ]{0,15}$/";
    case ConnectionError::HandshakeTimedOut:
      return "The Stream connection handshake didn't finish in time.";
    case ConnectionError::HandshakeFailed:
      return "The Stream connection handshake failed.";
    case ConnectionError::InternalError:
      return "There was an internal error.";
    case ConnectionError::ConnectionCancelled:
      return "The connection attempt was cancelled before it could complete. You may have done this "
             "unintentionally by dropping the ConnectionHandle.";
  }
  return "There was an internal error.";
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
  for (unsigned char c : type_constant) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::shared_ptr<IConnectionHandle> noop_connection_handle() { return std::make_shared<NoopConnectionHandle>(); }

std::string debug_acceptor(const IAcceptor& acceptor) {
  return fmt::format("Acceptor {{ topic: {:?}, reliability: {} }}", acceptor.topic().as_str(),
                     reliability_name(acceptor.reliability()));
}

std::string debug_candidate(const IStreamCandidate& candidate) {
  return fmt::format("StreamCandidate {{ peer_pubkey: {}, topic: {:?}, arguments: {} }}",
                     candidate.peer_pubkey().to_string(), candidate.topic().as_str(),
                     debug_arguments(candidate.arguments()));
}

// ---------------------------------------------------------------- commands

OpenCommand::OpenCommand(std::unique_ptr<PendingOpen> next_, std::shared_ptr<ConcreteStream> stream_,
                         std::optional<ReceiveCallback> on_receive_, std::optional<Payload> arguments_)
    : next(std::move(next_)),
      stream(std::move(stream_)),
      on_receive(std::move(on_receive_)),
      arguments(std::move(arguments_)) {}
OpenCommand::OpenCommand(OpenCommand&&) noexcept = default;
OpenCommand& OpenCommand::operator=(OpenCommand&& o) noexcept {
  if (this != &o) {
    OpenCommand old(std::move(*this));
    next = std::move(o.next);
    stream = std::move(o.stream);
    on_receive = std::move(o.on_receive);
    arguments = std::move(o.arguments);
  }
  return *this;
}
OpenCommand::~OpenCommand() {
  if (stream) std::exchange(stream, nullptr)->close(StreamStatus::ClosedByRemote);
}

SendCommand::SendCommand(std::uint64_t stream_id_, Reliability reliability_, Payload payload_,
                         std::weak_ptr<ConcreteSendHandle> handle_)
    : stream_id(stream_id_), reliability(reliability_), payload(std::move(payload_)), handle(std::move(handle_)) {}
SendCommand::SendCommand(SendCommand&& o) noexcept
    : stream_id(o.stream_id), reliability(o.reliability), payload(std::move(o.payload)), handle(std::move(o.handle)) {
  o.handle.reset();
}
SendCommand& SendCommand::operator=(SendCommand&& o) noexcept {
  if (this != &o) {
    ConcreteSendHandle::fail(handle);
    stream_id = o.stream_id;
    reliability = o.reliability;
    payload = std::move(o.payload);
    handle = std::exchange(o.handle, {});
  }
  return *this;
}
SendCommand::~SendCommand() { ConcreteSendHandle::fail(handle); }

// ---------------------------------------------------------------- send handle

SendStatus ConcreteSendHandle::poll() const {
  std::lock_guard lk(mu_);
  return status_;
}

bool ConcreteSendHandle::finish(SendStatus status) {
  std::vector<std::shared_ptr<SendStatusCallback>> callbacks;
  {
    std::lock_guard lk(mu_);
    if (status_ != SendStatus::Pending || status == SendStatus::Pending) return false;
    status_ = status;
    callbacks = callbacks_;
  }
  for (auto& cb : callbacks) (*cb)(status);
  return true;
}

void ConcreteSendHandle::set_status(SendStatus status) { finish(status); }

bool ConcreteSendHandle::cancel() { return finish(SendStatus::Cancelled); }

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
  if (now != SendStatus::Pending) (*cb)(now);
  // `replaced` drops here, outside the lock: the old callbacks are released unless a change
  // in progress still holds them, in which case they go once it is done.
}

// ---------------------------------------------------------------- streams

SizeCell make_size_cell(std::uint64_t initial) { return std::make_shared<std::atomic<std::uint64_t>>(initial); }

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

bool StreamCloseCallbacks::close(StreamStatus status) {
  std::optional<std::vector<CloseCallback>> taken;
  {
    std::lock_guard lk(mu_);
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

ConcreteStream::ConcreteStream(std::uint64_t id, std::shared_ptr<CommandSender> commands, base::PeerPubkey peer,
                               Topic topic, SizeCell size, Reliability reliability)
    : id_(id),
      commands_(std::move(commands)),
      peer_(std::move(peer)),
      topic_(topic),
      size_(std::move(size)),
      reliability_(reliability) {}

std::uint64_t max_send_size_for(std::uint64_t budget, Reliability reliability, std::uint64_t id) {
  std::uint64_t b = budget;
  if (reliability == Reliability::Unreliable) {
    const std::uint64_t id_len = bev64::encode_len(id);
    b = b > id_len ? b - id_len : 0;
  }
  const std::uint64_t overhead = bev64::encode_len(b) + 1;
  return b > overhead ? b - overhead : 0;
}

std::uint64_t ConcreteStream::max_send_size() const {
  if (!close_callbacks_.is_open()) return 0;
  return max_send_size_for(size_->load(std::memory_order_relaxed), reliability_, id_);
}

StreamStatus ConcreteStream::current_status() const {
  return close_callbacks_.is_open() ? StreamStatus::Open : StreamStatus::ClosedByRemote;
}

std::uint64_t ConcreteStream::type_id() const { return type_id_of(kTypeName); }

std::shared_ptr<ISendHandle> ConcreteStream::send(Payload payload) { return send_concrete(std::move(payload)); }

std::shared_ptr<ConcreteSendHandle> ConcreteStream::send_concrete(Payload payload) {
  auto handle = ConcreteSendHandle::create();
  const std::uint64_t limit = max_send_size();
  if (payload.size() > limit) {
    ZLOG_DEBUG(kTarget, "Refusing to send payload: size exceeds max send size",
               logging::field("payload_len", payload.size()), logging::field("max_send_size", limit));
    handle->fail();
    return handle;
  }
  commands_->post(SendCommand(id_, reliability_, std::move(payload), handle));
  return handle;
}

std::string ConcreteStream::debug() const {
  return fmt::format("ConcreteStream {{ peer: {}, topic: {:?}, reliability: {}, id: {}, status: {} }}",
                     peer_.to_string(), topic_.as_str(), reliability_name(reliability_), id_,
                     status_name(current_status()));
}

// ---------------------------------------------------------------- candidates

ConcreteStreamCandidate::ConcreteStreamCandidate(std::unique_ptr<PendingOpen> pending,
                                                 std::shared_ptr<CommandSender> commands, base::PeerPubkey peer,
                                                 Topic topic, Reliability reliability, SizeCell size,
                                                 SharedBytes arguments, CandidateSide side)
    : pending_(pending.release()),
      commands_(std::move(commands)),
      peer_(std::move(peer)),
      topic_(topic),
      reliability_(reliability),
      size_(std::move(size)),
      arguments_(std::move(arguments)),
      side_(side) {}

ConcreteStreamCandidate::~ConcreteStreamCandidate() { delete pending_.exchange(nullptr); }

std::uint64_t ConcreteStreamCandidate::type_id() const { return type_id_of(kTypeName); }

std::shared_ptr<IStream> ConcreteStreamCandidate::open(std::optional<ReceiveCallback> on_receive,
                                                       std::optional<Payload> reply_arguments) {
  std::unique_ptr<PendingOpen> pending(pending_.exchange(nullptr, std::memory_order_acq_rel));
  if (!pending) return nullptr;  // both arguments are dropped, and so released, here
  if (side_ == CandidateSide::Connecting && reply_arguments) {
    ZLOG_WARN(kTarget, "Ignoring arguments given when opening a connected stream",
              logging::field("topic", std::string(topic_.as_str())));
    reply_arguments.reset();
  }
  auto stream = std::make_shared<ConcreteStream>(pending->stream_id(), commands_, peer_, topic_, size_, reliability_);
  commands_->post(OpenCommand(std::move(pending), stream, std::move(on_receive), std::move(reply_arguments)));
  return stream;
}

std::shared_ptr<ConcreteStreamCandidate> ConcreteStreamCandidate::downcast(
    const std::shared_ptr<IStreamCandidate>& candidate) {
  if (!candidate || candidate->type_id() != type_id_of(kTypeName)) return nullptr;
  return std::static_pointer_cast<ConcreteStreamCandidate>(candidate);
}

std::string ConcreteStreamCandidate::debug() const {
  return fmt::format("ConcreteStreamCandidate {{ peer: {}, topic: {:?}, reliability: {} }}", peer_.to_string(),
                     topic_.as_str(), reliability_name(reliability_));
}

// ---------------------------------------------------------------- connection handle

StartOutcome CancelableConnectionHandle::start(std::shared_ptr<CommandSender> commands, std::uint64_t pending_id,
                                               Reliability reliability) {
  std::shared_ptr<CommandSender> previous;
  {
    std::lock_guard lk(mu_);
    if (cancel_requested_ && !started_) return StartOutcome::Cancelled;  // `commands` released on return
    started_ = true;
    pending_id_ = pending_id;
    reliability_ = reliability;
    previous = std::exchange(commands_, std::move(commands));
  }
  return StartOutcome::Started;
}

void CancelableConnectionHandle::cancel() {
  std::shared_ptr<CommandSender> commands;
  CancelCommand command{};
  {
    std::lock_guard lk(mu_);
    if (!started_) {
      cancel_requested_ = true;
      return;
    }
    commands = commands_;
    command = CancelCommand{pending_id_, reliability_};
  }
  if (commands) commands->post(command);
}

// ---------------------------------------------------------------- stream machine

void StreamMachine::close_write() {
  if (!write_buf_) return;
  std::deque<Entry> dropped = std::move(*write_buf_);
  write_buf_.reset();
  for (auto& e : dropped) ConcreteSendHandle::fail(e.handle);
}

std::string StreamMachine::debug() const {
  std::size_t read_bytes = 0;
  for (const auto& c : read_buf_) read_bytes += c.size();
  std::string write = "None";
  if (write_buf_) write = fmt::format("Some({} entries)", write_buf_->size());
  return fmt::format("StreamMachine {{ id: {}, read_buf: {} bytes, write_buf: {} }}", id_.value, read_bytes, write);
}

}  // namespace zelto::link2::host
