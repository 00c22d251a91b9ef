#include "ffi/sync/datastreams.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/datastreams.h"
#include "ffi/errors/error.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/instance/zelto_instance.h"
#include "link2/host/datastreams.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "movel_ffi/bytes.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"
#include "zelto.h"

namespace host = zelto::link2::host;
namespace mf = zelto::movel_ffi;

struct FfiPeerPubkey {
  zelto::base::PeerPubkey key;
};

struct FfiInbound {
  host::SharedBytes payload;
};

namespace zelto::ffi::datastreams {
namespace {

constexpr std::string_view kTarget = "zelto_ffi::datastreams";
constexpr std::size_t kLargeArguments = 1024 * 1024;

std::atomic<std::int64_t> g_live_references{0};

// One interface value: a count of the host's references and the link's shared object.
template <class I>
struct Box {
  std::atomic<std::uint64_t> refs{1};
  std::shared_ptr<I> object;
};

template <class I>
void* box_new(std::shared_ptr<I> object) {
  g_live_references.fetch_add(1, std::memory_order_relaxed);
  return new Box<I>{1, std::move(object)};
}

template <class I>
void box_release(void* ptr) {
  if (ptr == nullptr) return;
  auto* box = static_cast<Box<I>*>(ptr);
  g_live_references.fetch_sub(1, std::memory_order_relaxed);
  if (box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box;
}

template <class I>
void* box_retain(const void* ptr) {
  auto* box = static_cast<Box<I>*>(const_cast<void*>(ptr));
  box->refs.fetch_add(1, std::memory_order_relaxed);
  g_live_references.fetch_add(1, std::memory_order_relaxed);
  return box;
}

template <class I>
I& object(const void* ptr) {
  return *static_cast<const Box<I>*>(ptr)->object;
}

Topic_t topic_to_c(const host::Topic& topic) {
  Topic_t out{};
  const auto raw = host::topic_raw(topic);
  std::memcpy(out.bytes, raw.data(), raw.size());
  return out;
}

std::string_view text_of(const std::uint8_t* data, std::size_t len) {
  if (data == nullptr) return {};
  return {reinterpret_cast<const char*>(data), len};
}

slice_boxed_uint8_t boxed_text(std::string_view text) {
  return mf::into_c(mf::ByteSlice::copy_of(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

Bytes_t shared_to_c(const host::SharedBytes& bytes) {
  if (!bytes) return mf::bytes_absent();
  return mf::Bytes::from_shared(bytes, std::span<const std::uint8_t>(*bytes)).into_raw();
}

// Takes over an optional buffer the host handed in.
std::optional<host::Payload> take_optional(const Bytes_t& raw) {
  if (mf::bytes_is_absent(raw)) return std::nullopt;
  auto owned = mf::Bytes::adopt(raw);
  auto view = owned.as_slice();
  return host::Payload(view.begin(), view.end());
}

// A host callback the library now owns. One with a NULL `env_ptr`, `call` or `free` is reported
// and never called through; calls are one at a time, as the host's callback form requires.
template <class T, class C, class Conv>
std::optional<host::HostCallback<T>> adopt(const C& raw, std::string_view field, Conv conv) {
  if (!mf::check_box_dyn_fn(raw, field)) return std::nullopt;
  auto calls = std::make_shared<std::mutex>();
  return host::HostCallback<T>(
      [raw, calls, conv](T value) {
        std::lock_guard lk(*calls);
        raw.call(raw.env_ptr, conv(std::move(value)));
      },
      [raw] { raw.free(raw.env_ptr); });
}

// ---------------------------------------------------------------- send handles

bool send_handle_cancel_fn(const void* ptr) { return object<host::ISendHandle>(ptr).cancel(); }
SendStatus_t send_handle_poll_fn(const void* ptr) {
  return static_cast<SendStatus_t>(object<host::ISendHandle>(ptr).poll());
}
void send_handle_set_on_change_fn(const void* ptr, BoxDynFnMut1_void_SendStatus_t callback, bool append) {
  auto cb = adopt<host::SendStatus>(callback, "callback", [](host::SendStatus s) { return static_cast<SendStatus_t>(s); });
  if (!cb) return;
  object<host::ISendHandle>(ptr).set_on_change(std::move(*cb), append);
}

SendHandle_t send_handle_to_c(std::shared_ptr<host::ISendHandle> handle) {
  SendHandle_t out{};
  out.ptr = box_new(std::move(handle));
  out.vtable = SendHandleVTable_t{&box_release<host::ISendHandle>, &box_retain<host::ISendHandle>,
                                  &send_handle_cancel_fn, &send_handle_poll_fn, &send_handle_set_on_change_fn};
  return out;
}

// ---------------------------------------------------------------- streams

FfiPeerPubkey_t* stream_peer_pubkey_fn(const void* ptr) {
  return new FfiPeerPubkey{object<host::IStream>(ptr).peer_pubkey()};
}
Topic_t stream_topic_fn(const void* ptr) { return topic_to_c(object<host::IStream>(ptr).topic()); }
SendHandle_t stream_send_fn(const void* ptr, const Bytes_t* payload) {
  slice_ref_uint8_t view = zeltoffi_bytes_as_slice(payload);
  host::Payload copy(view.ptr, view.ptr + view.len);
  return send_handle_to_c(object<host::IStream>(ptr).send(std::move(copy)));
}
StreamStatus_t stream_current_status_fn(const void* ptr) {
  return static_cast<StreamStatus_t>(object<host::IStream>(ptr).current_status());
}
void stream_add_on_close_fn(const void* ptr, BoxDynFnMut1_void_StreamStatus_t callback) {
  auto cb = adopt<host::StreamStatus>(callback, "callback",
                                      [](host::StreamStatus s) { return static_cast<StreamStatus_t>(s); });
  if (!cb) return;
  object<host::IStream>(ptr).add_on_close(std::move(*cb));
}
std::uint64_t stream_max_send_size_fn(const void* ptr) { return object<host::IStream>(ptr).max_send_size(); }
std::uint64_t stream_type_id_fn(const void* ptr) { return object<host::IStream>(ptr).type_id(); }

Stream_t stream_to_c(std::shared_ptr<host::IStream> stream) {
  Stream_t out{};
  if (!stream) return out;
  out.ptr = box_new(std::move(stream));
  out.vtable = StreamVTable_t{&box_release<host::IStream>, &box_retain<host::IStream>, &stream_peer_pubkey_fn,
                              &stream_topic_fn, &stream_send_fn, &stream_current_status_fn, &stream_add_on_close_fn,
                              &stream_max_send_size_fn, &stream_type_id_fn};
  return out;
}

// ---------------------------------------------------------------- candidates

FfiPeerPubkey_t* candidate_peer_pubkey_fn(const void* ptr) {
  return new FfiPeerPubkey{object<host::IStreamCandidate>(ptr).peer_pubkey()};
}
Topic_t candidate_topic_fn(const void* ptr) { return topic_to_c(object<host::IStreamCandidate>(ptr).topic()); }
Bytes_t candidate_arguments_fn(const void* ptr) { return shared_to_c(object<host::IStreamCandidate>(ptr).arguments()); }

StreamOpenResult_t open_with(const void* ptr, std::optional<host::ReceiveCallback> on_receive, const Bytes_t& reply) {
  auto stream = object<host::IStreamCandidate>(ptr).open(std::move(on_receive), take_optional(reply));
  StreamOpenResult_t out{};
  out.opened = stream != nullptr;
  out.stream = stream_to_c(std::move(stream));
  return out;
}

StreamOpenResult_t candidate_open_fn(const void* ptr, BoxDynFnMut1_void_FfiInbound_ptr_t on_receive,
                                     Bytes_t reply_arguments) {
  // A missing receive callback is reported and the stream opens write-only.
  auto cb = adopt<host::Inbound>(on_receive, "on_receive",
                                 [](host::Inbound in) { return new FfiInbound{std::move(in.payload)}; });
  return open_with(ptr, std::move(cb), reply_arguments);
}
std::uint64_t candidate_type_id_fn(const void* ptr) { return object<host::IStreamCandidate>(ptr).type_id(); }

StreamCandidate_t candidate_to_c(std::shared_ptr<host::IStreamCandidate> candidate) {
  StreamCandidate_t out{};
  if (!candidate) return out;
  out.stream.ptr = box_new(std::move(candidate));
  out.stream.vtable = StreamCandidateVTable_t{&box_release<host::IStreamCandidate>,
                                              &box_retain<host::IStreamCandidate>,
                                              &candidate_peer_pubkey_fn,
                                              &candidate_topic_fn,
                                              &candidate_arguments_fn,
                                              &candidate_open_fn,
                                              &candidate_type_id_fn};
  return out;
}

ConnectionResult_t result_to_c(host::ConnectionResult result) {
  ConnectionResult_t out{};
  if (result && *result) {
    out.ok = true;
    out.accepted = candidate_to_c(std::move(*result));
  } else {
    out.ok = false;
    out.error = static_cast<ConnectionError_t>(result ? host::ConnectionError::InternalError : result.error());
  }
  return out;
}

// ---------------------------------------------------------------- acceptors, handles, endpoints

Topic_t acceptor_topic_fn(const void* ptr) { return topic_to_c(object<host::IAcceptor>(ptr).topic()); }
Reliability_t acceptor_reliability_fn(const void* ptr) {
  return static_cast<Reliability_t>(object<host::IAcceptor>(ptr).reliability());
}

Acceptor_t acceptor_to_c(std::shared_ptr<host::IAcceptor> acceptor) {
  Acceptor_t out{};
  out.inner.ptr = box_new(std::move(acceptor));
  out.inner.vtable = AcceptorVTable_t{&box_release<host::IAcceptor>, &box_retain<host::IAcceptor>,
                                      &acceptor_topic_fn, &acceptor_reliability_fn};
  return out;
}

void connection_handle_cancel_fn(const void* ptr) { object<host::IConnectionHandle>(ptr).cancel(); }

ConnectionHandle_t connection_handle_to_c(std::shared_ptr<host::IConnectionHandle> handle) {
  ConnectionHandle_t out{};
  if (!handle) handle = host::noop_connection_handle();
  out.ptr = box_new(std::move(handle));
  out.vtable = ConnectionHandleVTable_t{&box_release<host::IConnectionHandle>, &box_retain<host::IConnectionHandle>,
                                        &connection_handle_cancel_fn};
  return out;
}

host::Reliability reliability_of(Reliability_t raw) {
  return (raw & 1) != 0 ? host::Reliability::Reliable : host::Reliability::Unreliable;
}

BindResult_t endpoint_bind_topic_fn(const void* ptr, const std::uint8_t* topic, std::size_t topic_len,
                                    Reliability_t reliability, BoxDynFnMut1_void_StreamCandidate_t on_candidate) {
  BindResult_t out{};
  auto cb = adopt<std::shared_ptr<host::IStreamCandidate>>(
      on_candidate, "on_candidate",
      [](std::shared_ptr<host::IStreamCandidate> c) { return candidate_to_c(std::move(c)); });
  if (!cb) {
    out.ok = false;
    out.error = static_cast<BindError_t>(host::BindError::InternalError);
    return out;
  }
  auto bound = object<host::IEndpoint>(ptr).bind_topic(text_of(topic, topic_len), reliability_of(reliability),
                                                       std::move(*cb));
  if (bound && *bound) {
    out.ok = true;
    out.acceptor = acceptor_to_c(std::move(*bound));
  } else {
    out.ok = false;
    out.error = static_cast<BindError_t>(bound ? host::BindError::InternalError : bound.error());
  }
  return out;
}

ConnectionHandle_t endpoint_connect_fn(const void* ptr, const std::uint8_t* peer_key, std::size_t peer_key_len,
                                       const std::uint8_t* topic, std::size_t topic_len, Reliability_t reliability,
                                       bool flag, std::uint32_t value, Bytes_t arguments,
                                       BoxDynFnMut1_void_ConnectionResult_t on_result) {
  auto args = take_optional(arguments);
  auto cb = adopt<host::ConnectionResult>(on_result, "on_result",
                                          [](host::ConnectionResult r) { return result_to_c(std::move(r)); });
  // Without a callback nobody could learn the outcome; the attempt still runs so that what the
  // host asked for happens, and its result goes nowhere.
  host::ResultCallback result = cb ? std::move(*cb) : host::ResultCallback{};

  auto key = base::PeerPubkey::parse(text_of(peer_key, peer_key_len));
  if (!key) {
    result(host::ConnectionResult(std::unexpected(host::ConnectionError::PeerNotFound)));
    return connection_handle_to_c(host::noop_connection_handle());  // callback and arguments released here
  }
  const auto rel = reliability_of(reliability);
  if (args && args->size() > kLargeArguments) {
    ZLOG_DEBUG(kTarget,
               std::string("Arguments provided to connect exceeds 1MiB. ") +
                   (rel == host::Reliability::Reliable
                        ? "This stream may be slow to open, and may even time out"
                        : "This and other unreliable streams may be slow to open (possibly timing out), accept "
                          "and close"),
               logging::field("arguments_len", args->size()));
  }
  auto handle = object<host::IEndpoint>(ptr).connect(host::ConnectTarget(std::move(*key)), text_of(topic, topic_len),
                                                     rel, flag, value, std::move(result), std::move(args));
  return connection_handle_to_c(std::move(handle));
}

std::uint64_t endpoint_type_id_fn(const void* ptr) { return object<host::IEndpoint>(ptr).type_id(); }

// The checks every exported function makes of the value it is handed.
template <class T>
bool present(const T* value, std::string_view field, std::string_view type) {
  if (!mf::check_non_null(value, field, type)) return false;
  return mf::check_non_null(value->ptr, std::string(field) + ".ptr", "void *");
}
bool present(const StreamCandidate_t* value, std::string_view field) {
  if (!mf::check_non_null(value, field, "StreamCandidate_t const *")) return false;
  return mf::check_non_null(value->stream.ptr, std::string(field) + ".stream.ptr", "void *");
}
bool present(const Acceptor_t* value, std::string_view field) {
  if (!mf::check_non_null(value, field, "Acceptor_t const *")) return false;
  return mf::check_non_null(value->inner.ptr, std::string(field) + ".inner.ptr", "void *");
}

}  // namespace

Endpoint_t endpoint_to_c(std::shared_ptr<host::IEndpoint> endpoint) {
  Endpoint_t out{};
  out.ptr = box_new(std::move(endpoint));
  out.vtable = EndpointVTable_t{&box_release<host::IEndpoint>, &box_retain<host::IEndpoint>,
                                &endpoint_bind_topic_fn, &endpoint_connect_fn, &endpoint_type_id_fn};
  return out;
}

std::int64_t live_boxes_for_testing() { return g_live_references.load(); }

}  // namespace zelto::ffi::datastreams

namespace zd = zelto::ffi::datastreams;

// ---------------------------------------------------------------- the endpoint

ZELTO_EXPORT FfiResult_Endpoint_t zeltoffi_get_preview_datastreams(Zelto_t const* zelto) {
  FfiResult_Endpoint_t out{nullptr, {}};
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) {
    out.error = zelto::ffi::FfiError::unknown().into_c();
    return out;
  }
  const zelto::ffi::Zelto& instance = *zelto->instance;
  auto endpoint =
      zelto::ffi::block_on_outside_kron_(instance.runtime_handle(), zelto::core::datastreams_endpoint(instance.core()));
  if (!endpoint) {
    out.error = zelto::ffi::FfiError::transport(endpoint.error()).into_c();
    return out;
  }
  out.value = zd::endpoint_to_c(std::move(*endpoint));
  return out;
}

ZELTO_EXPORT Endpoint_t zeltoffi_endpoint_retain(Endpoint_t const* endpoint) {
  if (!zd::present(endpoint, "endpoint", "Endpoint_t const *")) return Endpoint_t{};
  Endpoint_t copy = *endpoint;
  copy.ptr = endpoint->vtable.retain_vptr(endpoint->ptr);
  return copy;
}

ZELTO_EXPORT void zeltoffi_endpoint_release(Endpoint_t endpoint) {
  if (endpoint.ptr && mf::check_fn(endpoint.vtable.release_vptr, "endpoint.vtable.release_vptr"))
    endpoint.vtable.release_vptr(endpoint.ptr);
}

ZELTO_EXPORT BindResult_t zeltoffi_endpoint_bind_topic(Endpoint_t const* endpoint, uint8_t const* topic,
                                                       size_t topic_len, Reliability_t reliability,
                                                       BoxDynFnMut1_void_StreamCandidate_t on_candidate) {
  if (!zd::present(endpoint, "endpoint", "Endpoint_t const *") ||
      !mf::check_fn(endpoint->vtable.bind_topic, "endpoint.vtable.bind_topic")) {
    BindResult_t out{};
    out.error = static_cast<BindError_t>(zelto::link2::host::BindError::InternalError);
    return out;
  }
  return endpoint->vtable.bind_topic(endpoint->ptr, topic, topic_len, reliability, on_candidate);
}

ZELTO_EXPORT bool zeltoffi_bind_result_is_ok(BindResult_t const* result) {
  return mf::check_non_null(result, "result", "BindResult_t const *") && result->ok;
}

ZELTO_EXPORT Acceptor_t zeltoffi_bind_result_unwrap(BindResult_t result) {
  if (!result.ok) zelto::panic("Called zeltoffi_bind_result_unwrap on an Err value");
  return result.acceptor;
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_bind_result_to_cstr(BindResult_t const* result) {
  if (!mf::check_non_null(result, "result", "BindResult_t const *")) return zd::boxed_text("");
  if (!result->ok)
    return zd::boxed_text(fmt::format(
        "Err({})", zelto::link2::host::variant_name(static_cast<zelto::link2::host::BindError>(result->error))));
  if (!result->acceptor.inner.ptr) return zd::boxed_text("Ok(None)");
  return zd::boxed_text(
      fmt::format("Ok({})", zelto::link2::host::debug_acceptor(zd::object<zelto::link2::host::IAcceptor>(result->acceptor.inner.ptr))));
}

ZELTO_EXPORT Topic_t zeltoffi_acceptor_topic(Acceptor_t const* acceptor) {
  if (!zd::present(acceptor, "acceptor")) return Topic_t{};
  return acceptor->inner.vtable.topic(acceptor->inner.ptr);
}

ZELTO_EXPORT Reliability_t zeltoffi_acceptor_reliability(Acceptor_t const* acceptor) {
  if (!zd::present(acceptor, "acceptor")) return 0;
  return acceptor->inner.vtable.reliability(acceptor->inner.ptr);
}

ZELTO_EXPORT Acceptor_t zeltoffi_acceptor_retain(Acceptor_t const* acceptor) {
  if (!zd::present(acceptor, "acceptor")) return Acceptor_t{};
  Acceptor_t copy = *acceptor;
  copy.inner.ptr = acceptor->inner.vtable.retain_vptr(acceptor->inner.ptr);
  return copy;
}

ZELTO_EXPORT void zeltoffi_acceptor_release(Acceptor_t acceptor) {
  if (acceptor.inner.ptr && mf::check_fn(acceptor.inner.vtable.release_vptr, "acceptor.inner.vtable.release_vptr"))
    acceptor.inner.vtable.release_vptr(acceptor.inner.ptr);
}

// ---------------------------------------------------------------- connecting

ZELTO_EXPORT ConnectionHandle_t zeltoffi_endpoint_connect(Endpoint_t const* endpoint, uint8_t const* peer_key,
                                                          size_t peer_key_len, uint8_t const* topic,
                                                          size_t topic_len, Reliability_t reliability, bool flag,
                                                          uint32_t value, Bytes_t arguments,
                                                          BoxDynFnMut1_void_ConnectionResult_t on_result) {
  if (!zd::present(endpoint, "endpoint", "Endpoint_t const *") ||
      !mf::check_fn(endpoint->vtable.connect, "endpoint.vtable.connect")) {
    mf::drop_optional_bytes(arguments);
    // The result still reaches the host exactly once.
    if (auto cb = zd::adopt<zelto::link2::host::ConnectionResult>(
            on_result, "on_result", [](zelto::link2::host::ConnectionResult r) { return zd::result_to_c(std::move(r)); }))
      (*cb)(zelto::link2::host::ConnectionResult(std::unexpected(zelto::link2::host::ConnectionError::InternalError)));
    return zd::connection_handle_to_c(nullptr);
  }
  return endpoint->vtable.connect(endpoint->ptr, peer_key, peer_key_len, topic, topic_len, reliability, flag, value,
                                  arguments, on_result);
}

ZELTO_EXPORT bool zeltoffi_connection_result_is_ok(ConnectionResult_t const* result) {
  return mf::check_non_null(result, "result", "ConnectionResult_t const *") && result->ok;
}

ZELTO_EXPORT StreamCandidate_t zeltoffi_connection_result_unwrap(ConnectionResult_t result) {
  if (!result.ok) zelto::panic("Called zeltoffi_connection_result_unwrap on an Err value");
  return result.accepted;
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_connection_result_to_cstr(ConnectionResult_t const* result) {
  if (!mf::check_non_null(result, "result", "ConnectionResult_t const *")) return zd::boxed_text("");
  if (!result->ok)
    return zd::boxed_text(fmt::format(
        "Err({})",
        zelto::link2::host::variant_name(static_cast<zelto::link2::host::ConnectionError>(result->error))));
  if (!result->accepted.stream.ptr) return zd::boxed_text("Ok(None)");
  return zd::boxed_text(fmt::format(
      "Ok({})", zelto::link2::host::debug_candidate(
                    zd::object<zelto::link2::host::IStreamCandidate>(result->accepted.stream.ptr))));
}

ZELTO_EXPORT void zeltoffi_connection_handle_cancel(ConnectionHandle_t const* handle) {
  if (!zd::present(handle, "handle", "ConnectionHandle_t const *")) return;
  handle->vtable.cancel(handle->ptr);
}

ZELTO_EXPORT ConnectionHandle_t zeltoffi_connection_handle_retain(ConnectionHandle_t const* handle) {
  if (!zd::present(handle, "handle", "ConnectionHandle_t const *")) return ConnectionHandle_t{};
  ConnectionHandle_t copy = *handle;
  copy.ptr = handle->vtable.retain_vptr(handle->ptr);
  return copy;
}

ZELTO_EXPORT void zeltoffi_connection_handle_release(ConnectionHandle_t handle) {
  if (!handle.ptr) return;
  if (!mf::check_fn(handle.vtable.cancel, "handle.vtable.cancel") ||
      !mf::check_fn(handle.vtable.release_vptr, "handle.vtable.release_vptr"))
    return;
  handle.vtable.cancel(handle.ptr);
  handle.vtable.release_vptr(handle.ptr);
}

// ---------------------------------------------------------------- candidates

ZELTO_EXPORT FfiPeerPubkey_t* zeltoffi_stream_candidate_peer_pubkey(StreamCandidate_t const* candidate) {
  if (!zd::present(candidate, "candidate")) return nullptr;
  return candidate->stream.vtable.peer_pubkey(candidate->stream.ptr);
}

ZELTO_EXPORT Topic_t zeltoffi_stream_candidate_topic(StreamCandidate_t const* candidate) {
  if (!zd::present(candidate, "candidate")) return Topic_t{};
  return candidate->stream.vtable.topic(candidate->stream.ptr);
}

ZELTO_EXPORT Bytes_t zeltoffi_stream_candidate_arguments(StreamCandidate_t const* candidate) {
  if (!zd::present(candidate, "candidate")) return mf::bytes_absent();
  return candidate->stream.vtable.arguments(candidate->stream.ptr);
}

ZELTO_EXPORT StreamOpenResult_t zeltoffi_stream_candidate_open(StreamCandidate_t const* candidate,
                                                               BoxDynFnMut1_void_FfiInbound_ptr_t on_receive,
                                                               Bytes_t reply_arguments) {
  if (!zd::present(candidate, "candidate")) {
    mf::drop_optional_bytes(reply_arguments);
    if (on_receive.env_ptr && on_receive.free) on_receive.free(on_receive.env_ptr);
    return StreamOpenResult_t{};
  }
  return candidate->stream.vtable.open(candidate->stream.ptr, on_receive, reply_arguments);
}

ZELTO_EXPORT StreamOpenResult_t zeltoffi_stream_candidate_open_write_only(StreamCandidate_t const* candidate,
                                                                          Bytes_t reply_arguments) {
  if (!zd::present(candidate, "candidate")) {
    mf::drop_optional_bytes(reply_arguments);
    return StreamOpenResult_t{};
  }
  if (candidate->stream.vtable.open == &zd::candidate_open_fn)
    return zd::open_with(candidate->stream.ptr, std::nullopt, reply_arguments);
  // A foreign candidate: only its own open is known.
  mf::drop_optional_bytes(reply_arguments);
  return StreamOpenResult_t{};
}

ZELTO_EXPORT StreamCandidate_t zeltoffi_stream_candidate_retain(StreamCandidate_t const* candidate) {
  if (!zd::present(candidate, "candidate")) return StreamCandidate_t{};
  StreamCandidate_t copy = *candidate;
  copy.stream.ptr = candidate->stream.vtable.retain_vptr(candidate->stream.ptr);
  return copy;
}

ZELTO_EXPORT void zeltoffi_stream_candidate_release(StreamCandidate_t candidate) {
  if (candidate.stream.ptr &&
      mf::check_fn(candidate.stream.vtable.release_vptr, "candidate.stream.vtable.release_vptr"))
    candidate.stream.vtable.release_vptr(candidate.stream.ptr);
}

// ---------------------------------------------------------------- streams

ZELTO_EXPORT FfiPeerPubkey_t* zeltoffi_stream_peer_pubkey(Stream_t const* stream) {
  if (!zd::present(stream, "stream", "Stream_t const *")) return nullptr;
  return stream->vtable.peer_pubkey(stream->ptr);
}

ZELTO_EXPORT Topic_t zeltoffi_stream_topic(Stream_t const* stream) {
  if (!zd::present(stream, "stream", "Stream_t const *")) return Topic_t{};
  return stream->vtable.topic(stream->ptr);
}

ZELTO_EXPORT SendHandle_t zeltoffi_stream_send(Stream_t const* stream, Bytes_t const* payload) {
  if (!zd::present(stream, "stream", "Stream_t const *") || !mf::check_non_null(payload, "payload", "Bytes_t const *") ||
      !mf::check_bytes(*payload, "payload"))
    return SendHandle_t{};
  return stream->vtable.send(stream->ptr, payload);
}

ZELTO_EXPORT SendHandle_t zeltoffi_stream_send_slice(Stream_t const* stream, slice_ref_uint8_t payload) {
  if (!zd::present(stream, "stream", "Stream_t const *") || !mf::check_slice_ref(payload, "payload"))
    return SendHandle_t{};
  auto copy = mf::Bytes::copied_from_slice(std::span<const std::uint8_t>(payload.ptr, payload.len));
  return stream->vtable.send(stream->ptr, &copy.raw());
}

ZELTO_EXPORT StreamStatus_t zeltoffi_stream_current_status(Stream_t const* stream) {
  if (!zd::present(stream, "stream", "Stream_t const *"))
    return static_cast<StreamStatus_t>(zelto::link2::host::StreamStatus::ClosedByRemote);
  return stream->vtable.current_status(stream->ptr);
}

ZELTO_EXPORT uint64_t zeltoffi_stream_max_send_size(Stream_t const* stream) {
  if (!zd::present(stream, "stream", "Stream_t const *")) return 0;
  return stream->vtable.max_send_size(stream->ptr);
}

ZELTO_EXPORT void zeltoffi_stream_add_on_close(Stream_t const* stream, BoxDynFnMut1_void_StreamStatus_t callback) {
  if (!zd::present(stream, "stream", "Stream_t const *")) {
    if (callback.env_ptr && callback.free) callback.free(callback.env_ptr);
    return;
  }
  stream->vtable.add_on_close(stream->ptr, callback);
}

ZELTO_EXPORT Stream_t zeltoffi_stream_retain(Stream_t const* stream) {
  if (!zd::present(stream, "stream", "Stream_t const *")) return Stream_t{};
  Stream_t copy = *stream;
  copy.ptr = stream->vtable.retain_vptr(stream->ptr);
  return copy;
}

ZELTO_EXPORT void zeltoffi_stream_release(Stream_t stream) {
  if (stream.ptr && mf::check_fn(stream.vtable.release_vptr, "stream.vtable.release_vptr"))
    stream.vtable.release_vptr(stream.ptr);
}

// ---------------------------------------------------------------- received messages

ZELTO_EXPORT Bytes_t zeltoffi_inbound_payload(FfiInbound_t const* inbound) {
  if (!mf::check_non_null(inbound, "inbound", "FfiInbound_t const *")) return mf::bytes_absent();
  if (!inbound->payload) return mf::Bytes().into_raw();
  return zd::shared_to_c(inbound->payload);
}

ZELTO_EXPORT Bytes_t zeltoffi_inbound_retain(FfiInbound_t const* inbound) { return zeltoffi_inbound_payload(inbound); }

ZELTO_EXPORT void zeltoffi_inbound_release(FfiInbound_t* inbound) { delete inbound; }

// ---------------------------------------------------------------- send handles

ZELTO_EXPORT SendStatus_t zeltoffi_send_handle_poll(SendHandle_t const* handle) {
  if (!zd::present(handle, "handle", "SendHandle_t const *"))
    return static_cast<SendStatus_t>(zelto::link2::host::SendStatus::Failed);
  return handle->vtable.poll(handle->ptr);
}

ZELTO_EXPORT bool zeltoffi_send_handle_cancel(SendHandle_t const* handle) {
  if (!zd::present(handle, "handle", "SendHandle_t const *")) return false;
  return handle->vtable.cancel(handle->ptr);
}

ZELTO_EXPORT void zeltoffi_send_handle_set_on_change(SendHandle_t const* handle,
                                                     BoxDynFnMut1_void_SendStatus_t callback, bool append) {
  if (!zd::present(handle, "handle", "SendHandle_t const *")) {
    if (callback.env_ptr && callback.free) callback.free(callback.env_ptr);
    return;
  }
  handle->vtable.set_on_change(handle->ptr, callback, append);
}

ZELTO_EXPORT SendHandle_t zeltoffi_send_handle_retain(SendHandle_t const* handle) {
  if (!zd::present(handle, "handle", "SendHandle_t const *")) return SendHandle_t{};
  SendHandle_t copy = *handle;
  copy.ptr = handle->vtable.retain_vptr(handle->ptr);
  return copy;
}

ZELTO_EXPORT void zeltoffi_send_handle_release(SendHandle_t handle) {
  if (handle.ptr && mf::check_fn(handle.vtable.release_vptr, "handle.vtable.release_vptr"))
    handle.vtable.release_vptr(handle.ptr);
}

// ---------------------------------------------------------------- keys, topics, names

ZELTO_EXPORT FfiPeerPubkeyOption_t zeltoffi_peer_pubkey_from_str(uint8_t const* text, size_t len) {
  FfiPeerPubkeyOption_t out{false, nullptr};
  if (text == nullptr && len != 0) return out;
  auto key = zelto::base::PeerPubkey::parse(zd::text_of(text, len));
  if (!key) return out;
  out.present = true;
  out.key = new FfiPeerPubkey{std::move(*key)};
  return out;
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_peer_pubkey_to_cstr(FfiPeerPubkey_t const* key) {
  if (!mf::check_non_null(key, "key", "FfiPeerPubkey_t const *")) return zd::boxed_text("");
  return zd::boxed_text(key->key.to_string());
}

ZELTO_EXPORT FfiPeerPubkey_t* zeltoffi_peer_pubkey_clone(FfiPeerPubkey_t const* key) {
  if (!mf::check_non_null(key, "key", "FfiPeerPubkey_t const *")) return nullptr;
  return new FfiPeerPubkey{key->key};
}

ZELTO_EXPORT void zeltoffi_peer_pubkey_delete(FfiPeerPubkey_t* key) { delete key; }

ZELTO_EXPORT slice_ref_uint8_t zeltoffi_topic_as_str(Topic_t const* topic) {
  if (!mf::check_non_null(topic, "topic", "Topic_t const *")) return {mf::dangling<std::uint8_t>(), 0};
  const std::size_t len = topic->bytes[0] <= 15 ? topic->bytes[0] : 15;
  return {topic->bytes + 1, len};
}

ZELTO_EXPORT char const* zeltoffi_ZELTO_DEVELOPMENT_PROVIDER(void) { return "__playgroundProvider"; }
