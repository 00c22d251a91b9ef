/*
 * Turns raw DNS-SD codes into typed errors with printable names, and ties a request handle's
 * lifetime to the reactor registration of its socket. A raw handle is first wrapped, which makes
 * its socket non-blocking, and then registered on the calling task's runtime. From there a caller
 * alternates between waiting for readability and processing, and replies are dispatched inside the
 * processing call. The registration and the handle share one socket that only the handle may
 * close, so teardown always detaches the reactor first. Permission errors also get a developer
 * message, which is logged and counted.
 */
#include "discovery_mdns/system/sys.h"

#include <fcntl.h>
#include <poll.h>

#include <array>
#include <mutex>
#include <utility>

#include "discovery_mdns/metrics.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"

namespace zelto::discovery_mdns::system {
namespace {

// Indexed by the numeric value of DnsSdErrorKind, so both lists must keep the same order and
// length: NameConflict has value 11 and its name sits at index 11.
constexpr std::array<std::string_view, 36> kNames = {
    "Other",         "Unknown",          "NoSuchName",        "NoMemory",
    "BadParam",      "BadReference",     "BadState",          "BadFlags",
    "Unsupported",   "NotInitialized",   "AlreadyRegistered", "NameConflict",
    "Invalid",       "Firewall",         "Incompatible",      "BadInterfaceIndex",
    "Refused",       "NoSuchRecord",     "NoAuth",            "NoSuchKey",
    "NATTraversal",  "DoubleNAT",        "BadTime",           "BadSig",
    "BadKey",        "Transient",        "ServiceNotRunning", "NATPortMappingUnsupported",
    "NATPortMappingDisabled", "NoRouter", "PollingMode",      "Timeout",
    "DefunctConnection", "PolicyDenied", "NotPermitted",      "StaleData",
};

// The known codes run from -65537 down to -65572 with one gap, -65546, which the platform never
// assigned a name here.
constexpr ApiErrorCode kFirstCode = -65537;
constexpr ApiErrorCode kGap = -65546;
constexpr ApiErrorCode kLastCode = -65572;

}  // namespace

std::string DnsSdError::text() const {
  if (kind == DnsSdErrorKind::Other) return "Other(" + std::to_string(code) + ")";
  return std::string(kNames[static_cast<std::size_t>(kind)]);
}

// The range test comes first because the cast below is unchecked: only codes that land on a
// declared variant may reach it. Positive codes exceed kFirstCode and so become Other, with the
// code kept for the text.
DnsSdResult map_code(ApiErrorCode code) noexcept {
  if (code == kNoError) return {};
  if (code > kFirstCode || code < kLastCode || code == kGap) {
    return std::unexpected(DnsSdError{DnsSdErrorKind::Other, code});
  }
  // Counting down from -65537, one variant per code, skipping the gap.
  int index = kFirstCode - code + 1;
  // Codes below the gap shift by one to close the hole: -65545 gives 9 (NotInitialized), while
  // -65547 gives 11 and drops to 10 (AlreadyRegistered). The last code, -65572, gives 36 and drops
  // to 35 (StaleData), the end of the table.
  if (code < kGap) --index;
  return std::unexpected(DnsSdError{static_cast<DnsSdErrorKind>(index), code});
}

std::string dns_sd_error_text(const DnsSdError& error) {
  return "Encountered a DNS-SD error: `" + error.text() + "`";
}

// The handle is owned before its socket is touched, so every return path hands back a valid owner,
// even when the mode could not be changed.
std::unique_ptr<DnsSdRef> DnsSdRef::wrap(ApiPtr api, ApiRef raw) {
  std::unique_ptr<DnsSdRef> ref(new DnsSdRef(std::move(api), raw));
  const int fd = ref->raw_fd();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    ZLOG_WARN(kSysTarget, "Failed to get DNS-SD socket flags");
    return ref;
  }
  if ((flags & O_NONBLOCK) != 0) {
    ZLOG_TRACE(kSysTarget, "DNS-SD socket already in non-blocking mode");
    return ref;
  }
  // F_SETFL replaces the whole set of status flags, so the ones just read are passed along with
  // the new bit.
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    ZLOG_WARN(kSysTarget, "Failed to set DNS-SD socket to non-blocking mode");
  } else {
    ZLOG_TRACE(kSysTarget, "Set DNS-SD socket to non-blocking mode");
  }
  return ref;
}

DnsSdRef::~DnsSdRef() { api_->deallocate(raw_); }

DnsSdResult DnsSdRef::process() const {
  ZLOG_TRACE(kSysTarget, "DNSServiceProcessResult - About to call");
  const ApiErrorCode code = api_->process_result(raw_);
  ZLOG_TRACE(kSysTarget, "DNSServiceProcessResult - completed", logging::field("error_code", std::int64_t{code}));
  return map_code(code);
}

int DnsSdRef::raw_fd() const { return api_->sock_fd(raw_); }

std::expected<ReactorRef, std::error_code> ReactorRef::register_ref(std::unique_ptr<DnsSdRef> ref) {
  ReactorRef out;
  out.descriptor_ =
      std::make_unique<boost::asio::posix::stream_descriptor>(runtime::Handle::current().core().io());
  boost::system::error_code ec;
  out.descriptor_->assign(ref->raw_fd(), ec);
  if (ec) {
    // The descriptor holds nothing; dropping `ref` deallocates the handle.
    out.descriptor_.reset();
    return std::unexpected(std::error_code(ec.value(), std::system_category()));
  }
  out.ref_ = std::move(ref);
  return out;
}

// A memberwise move would destroy the old descriptor while it still held the socket, closing it
// ahead of the handle that owns it. Releasing first keeps the teardown order for the object being
// overwritten.
ReactorRef& ReactorRef::operator=(ReactorRef&& o) noexcept {
  if (this != &o) {
    release();
    descriptor_ = std::move(o.descriptor_);
    ref_ = std::move(o.ref_);
  }
  return *this;
}

ReactorRef::~ReactorRef() { release(); }

// Does nothing on a moved-from object, whose two pointers are null. A wait still pending on the
// descriptor is cancelled here and completes with an abort error.
void ReactorRef::release() noexcept {
  if (descriptor_) {
    // Deregisters without closing: the socket belongs to the handle, which closes it next.
    (void)descriptor_->release();
    descriptor_.reset();
  }
  ref_.reset();
}

// The zero timeout makes poll return at once. A hang-up or socket error counts as readable too, so
// the caller goes on to process the handle; a failed poll (-1) counts as not readable.
bool ReactorRef::readable_now() const {
  pollfd p{ref_->raw_fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

runtime::Task<std::error_code> ReactorRef::readable() {
  struct Wait {
    std::mutex mutex;
    bool done = false;
    boost::system::error_code ec;
    runtime::Notify notify;
  };
  // Processing a handle with no reply waiting blocks its thread until the daemon writes again,
  // so a reported readiness that the socket no longer shows (an edge of a reply processed since
  // the reactor saw it) arms another wait.
  for (;;) {
    // Shared with the handler, which can run after this coroutine has returned through the early
    // exit below. Each round gets a fresh one, so a late completion cannot mark a newer wait as
    // done.
    auto wait = std::make_shared<Wait>();
    descriptor_->async_wait(boost::asio::posix::descriptor_base::wait_read, [wait](boost::system::error_code ec) {
      {
        std::lock_guard lock(wait->mutex);
        wait->done = true;
        wait->ec = ec;
      }
      wait->notify.notify();
    });
    if (readable_now()) {
      // The armed wait ends aborted; its outcome goes nowhere.
      descriptor_->cancel();
      co_return std::error_code();
    }
    boost::system::error_code ec;
    for (;;) {
      {
        std::lock_guard lock(wait->mutex);
        // The flag, not the wake-up, decides that the wait ended, so a handler that ran before
        // this point is noticed without suspending. The lock is dropped before the co_await,
        // leaving the mutex free for the handler.
        if (wait->done) {
          ec = wait->ec;
          break;
        }
      }
      co_await wait->notify.wait();
    }
    if (ec) co_return std::error_code(ec.value(), std::system_category());
    if (readable_now()) co_return std::error_code();
  }
}

// The returned views point at string constants, so they stay valid for the whole program.
// NotPermitted falls under the default and yields no message.
std::optional<PermissionMessage> permission_message(const DnsSdError& error, bool is_awdl) noexcept {
  switch (error.kind) {
    case DnsSdErrorKind::PolicyDenied:
      return is_awdl ? PermissionMessage{"AWDL_USER_DENIED_PERMISSION_MESSAGE", AWDL_USER_DENIED_PERMISSION_MESSAGE}
                     : PermissionMessage{"USER_DENIED_PERMISSION_MESSAGE", USER_DENIED_PERMISSION_MESSAGE};
    case DnsSdErrorKind::NoAuth:
      return is_awdl ? PermissionMessage{"AWDL_MISSING_SERVICE_DECLARATION_MESSAGE",
                                         AWDL_MISSING_SERVICE_DECLARATION_MESSAGE}
                     : PermissionMessage{"MISSING_SERVICE_DECLARATION_MESSAGE", MISSING_SERVICE_DECLARATION_MESSAGE};
    default:
      return std::nullopt;
  }
}

// Each call logs and counts again; repeats of the same failure are not merged here.
void report_permission_failure(const PermissionMessage& message, std::string error_debug) {
  // The event has no message of its own: the developer reads the constant's field.
  ZLOG_WARN(kSystemTarget, "", logging::field("error", std::move(error_debug)),
            logging::field(message.name, std::string(message.text)));
  mdns_metrics::MDNS_PERMISSION_FAILURES_COUNTER.increment(1);
}

}  // namespace zelto::discovery_mdns::system
