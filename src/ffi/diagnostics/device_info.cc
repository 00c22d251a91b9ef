// The C functions of device information and disk usage: argument checks, status codes and the
// hand-over of reports to the host; what they control is the core's (core/device_info.h).
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/device_info.h"
#include "ffi/errors/last_error.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/instance/release_callback.h"
#include "ffi/instance/zelto_instance.h"
#include "logging/log.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"
#include "text_utils/utf8.h"
#include "utils/task_executor.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

namespace mf = movel_ffi;
namespace di = core::device_info;

constexpr std::string_view kDeviceInfoFfiTarget = "zeltoffi::device_info";

template <class T>
T block_on_instance(const Zelto& zelto, runtime::Task<T> work) {
  return block_on_outside_kron_(zelto.runtime_handle(), std::move(work));
}

std::string text_of(char const* p) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(p);
  return text_utils::utf8_lossy(std::span<const std::uint8_t>(bytes, std::strlen(p)));
}

std::string disk_error_text(fs::Error e) {
  switch (e) {
    case fs::Error::MonitoringStopped: return "disk usage monitoring stopped";
    case fs::Error::InternalError: return "disk usage of the part cannot be read";
    case fs::Error::UnknownFileType: return "disk usage met an unknown file type";
  }
  return "disk usage failed";
}

std::optional<fs::FsComponent> component_of(FsComponent_t c) {
  if (c > static_cast<FsComponent_t>(fs::FsComponent::StoreDbShm)) return std::nullopt;
  return static_cast<fs::FsComponent>(c);
}

// The host's report function with its context; the context goes back when the last holder (the
// registration or a report still running) lets it go.
struct DiskReport {
  RetainedContext context;
  void (*report)(void*, std::uint8_t const*, std::size_t);
};

// One report runs on the blocking pool, never on the caller's thread; the bytes live until it returns.
void deliver(const runtime::Handle& handle, const std::shared_ptr<const DiskReport>& report, const fs::DiskUsageChild& tree) {
  utils::TaskExecutor executor(handle);
  (void)executor.spawn_blocking("disk_usage_callback", [report, cbor = fs::to_cbor(tree)] {
    report->report(report->context.context(), cbor.data(), cbor.size());
  });
}

}  // namespace
}  // namespace zelto::ffi

struct DiskUsageRegistration {
  std::shared_ptr<const zelto::ffi::DiskReport> report;
  std::shared_ptr<zelto::fs::DiskUsageMonitor::Receiver> registration;
};

namespace zf = zelto::ffi;
namespace zmf = zelto::movel_ffi;
namespace zdi = zelto::core::device_info;

ZELTO_EXPORT bool zelto_lume_peer_info_get_is_enabled(Zelto_t const* zelto) {
  if (!zmf::check_non_null(zelto, "zelto", "Zelto_t const *")) return false;
  return zdi::is_enabled(zelto->instance->core());
}

ZELTO_EXPORT void zelto_lume_peer_info_set_enabled(Zelto_t const* zelto, uint8_t enabled) {
  if (!zmf::check_non_null(zelto, "zelto", "Zelto_t const *")) return;
  zdi::set_enabled(zelto->instance->core(), (enabled & 1) != 0);
}

ZELTO_EXPORT char_p_boxed_t zelto_lume_peer_info_get_metadata(Zelto_t const* zelto) {
  if (!zmf::check_non_null(zelto, "zelto", "Zelto_t const *")) return zmf::static_empty_c_string();
  const zf::Zelto& instance = *zelto->instance;
  return zmf::CharPBoxed::from_text(zf::block_on_instance(instance, zdi::metadata_json(instance.core()))).release();
}

ZELTO_EXPORT int32_t zelto_lume_peer_info_set_metadata(Zelto_t const* zelto, char const* json) {
  if (!zmf::check_non_null(zelto, "zelto", "Zelto_t const *") || !zmf::check_non_null(json, "json", "char const *")) {
    return 3;
  }
  const zf::Zelto& instance = *zelto->instance;
  auto set = zf::block_on_instance(instance, zdi::set_metadata_json(instance.core(), std::string(json)));
  if (set) return 0;
  zf::set_thread_local_error_message(set.error().message);
  return static_cast<int32_t>(set.error().refusal);
}

ZELTO_EXPORT ZeltoLumePeerInfoSyncScope_t zelto_lume_peer_info_get_sync_scope(Zelto_t const* zelto) {
  if (!zmf::check_non_null(zelto, "zelto", "Zelto_t const *")) return ZELTO_LUME_PEER_INFO_SYNC_SCOPE_LOCAL_PEER_ONLY;
  auto scope = zdi::sync_scope(zelto->instance->core());
  if (!scope) {
    zf::set_thread_local_error_message(scope.error().message());
    return ZELTO_LUME_PEER_INFO_SYNC_SCOPE_LOCAL_PEER_ONLY;
  }
  return static_cast<ZeltoLumePeerInfoSyncScope_t>(*scope);
}

ZELTO_EXPORT void zelto_lume_peer_info_set_sync_scope(Zelto_t const* zelto, uint32_t scope) {
  if (!zmf::check_non_null(zelto, "zelto", "Zelto_t const *")) return;
  auto set = zdi::set_sync_scope(zelto->instance->core(), (scope & 1) != 0 ? zdi::LumePeerInfoSyncScope::LocalPeerOnly
                                                                           : zdi::LumePeerInfoSyncScope::GromPeerOnly);
  if (!set) zf::set_thread_local_error_message(set.error().message());
}

ZELTO_EXPORT slice_boxed_uint8_t zelto_disk_usage(Zelto_t const* zelto, FsComponent_t component) {
  const std::vector<std::uint8_t> none;
  if (!zmf::check_non_null(zelto, "zelto", "Zelto_t const *")) return zmf::into_c(zmf::ByteSlice::copy_of(std::span<const std::uint8_t>(none)));
  auto part = zf::component_of(component);
  if (!part) {
    zf::set_thread_local_error_message("unknown disk usage component " + std::to_string(component));
    return zmf::into_c(zmf::ByteSlice::copy_of(std::span<const std::uint8_t>(none)));
  }
  auto cbor = zdi::disk_usage(zelto->instance->core(), *part);
  if (!cbor) {
    zf::set_thread_local_error_message(zf::disk_error_text(cbor.error()));
    return zmf::into_c(zmf::ByteSlice::copy_of(std::span<const std::uint8_t>(none)));
  }
  return zmf::into_c(zmf::ByteSlice::copy_of(std::span<const std::uint8_t>(*cbor)));
}

ZELTO_EXPORT DiskUsageRegistration_t* zelto_register_disk_usage_callback(
    Zelto_t const* zelto, FsComponent_t component, void* context, void (*retain)(void*), void (*release)(void*),
    void (*report)(void*, uint8_t const*, size_t)) {
  if (!zmf::check_non_null(zelto, "zelto", "Zelto_t const *")) return nullptr;
  const zf::Zelto& instance = *zelto->instance;
  zf::RetainedContext retained(instance.release_sender(), context, retain, release);
  auto part = zf::component_of(component);
  if (report == nullptr || !part) {
    if (part == std::nullopt) zf::set_thread_local_error_message("unknown disk usage component " + std::to_string(component));
    return nullptr;  // the context goes back through the release worker
  }
  auto shared = std::make_shared<const zf::DiskReport>(zf::DiskReport{std::move(retained), report});
  const auto& core = instance.core();
  if (const auto& monitor = core.disk_usage_monitor()) {
    if (auto first = monitor->immediate_fs_repr(*part)) {
      zf::deliver(instance.runtime_handle(), shared, *first);
    } else {
      ZLOG_WARN(zf::kDeviceInfoFfiTarget, "no first disk usage report", zelto::logging::field("error", zf::disk_error_text(first.error())));
    }
  }
  // The monitor holds the receiver weakly and the receiver holds the report only weakly too, so a
  // released registration neither reports nor keeps the host's context.
  std::weak_ptr<const zf::DiskReport> weak = shared;
  auto registered = zdi::monitor_disk_usage(core, *part,
                                            [weak, handle = instance.runtime_handle()](const zelto::fs::DiskUsageChild& tree) {
                                              if (auto live = weak.lock()) zf::deliver(handle, live, tree);
                                            });
  if (!registered) {
    zf::set_thread_local_error_message(zf::disk_error_text(registered.error()));
    return nullptr;
  }
  return new DiskUsageRegistration{std::move(shared), std::move(*registered)};
}

ZELTO_EXPORT void zelto_release_disk_usage_callback(DiskUsageRegistration_t* registration) {
  delete registration;
}

ZELTO_EXPORT char_p_boxed_t zelto_set_device_name(Zelto_t const* zelto, char const* name) {
  if (!zmf::check_non_null(zelto, "zelto", "Zelto_t const *") || !zmf::check_non_null(name, "name", "char const *")) {
    return zmf::static_empty_c_string();
  }
  const zf::Zelto& instance = *zelto->instance;
  return zmf::CharPBoxed::from_text(zf::block_on_instance(instance, zdi::set_device_name(instance.core(), zf::text_of(name))))
      .release();
}
