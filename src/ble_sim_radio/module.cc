/*
 * Joins the C interface's two Bluetooth LE callback tables to a device on a simulated air. Calls
 * come in through the `c_` and `p_` functions, which find the platform from the context and
 * forward to its central or peripheral role; events go out through a channel that `report_events`
 * drains into the host functions of the `HostSeam`. Both directions share one `SimPlatform`, whose
 * mutex guards what `destroy` takes away and whose reference count keeps the object alive for late
 * callers. `init` has to run before `ble_create` and `ble_destroy`, which do their work on the
 * transports thread, while reports run on the executor of the air.
 */
#include "ble_sim_radio/module.h"

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "ble_sim_radio/air_socket.h"
#include "ble_sim_radio/transports_thread.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/runtime.h"

namespace zelto::ble_sim_radio {

namespace tb = transport_ble;

namespace {
constexpr std::string_view kModuleTarget = "zelto::ble_sim_radio::module";

// Merges several lambdas into one callable, so `std::visit` picks the handler by the type of the
// alternative it finds.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

// Owns the C interface's transport handle: freed once the last report holding it returns.
struct HandleWrapper {
  HandleWrapper(BleTransportHandle_t* h, decltype(&zelto_ble_transport_free_handle) f) : handle(h), free_handle(f) {}
  // Runs wherever the last shared pointer is dropped: in `destroy`, or in the reporter when a
  // report was under way at that moment. `create` wraps only a handle it has checked for null. A
  // copy would free the same handle twice, hence the deleted copies.
  ~HandleWrapper() { free_handle(handle); }
  HandleWrapper(const HandleWrapper&) = delete;
  HandleWrapper& operator=(const HandleWrapper&) = delete;
  BleTransportHandle_t* handle;
  decltype(&zelto_ble_transport_free_handle) free_handle;
};

// Counted as a retained object: the module's reference, one for each table the library retains
// and the reporter's.
struct SimPlatform final : RetainedObject {
  explicit SimPlatform(HostSeam s) : seam(s) {}

  const HostSeam seam;
  // Guards the four fields below. It is held only to copy or move them, not while a role or the C
  // interface is called, so a call that leads back into the tables doesn't meet a locked mutex.
  std::mutex mutex;
  // The device's two roles, one object on an air of this process or across its socket. Absent
  // once destroyed: the library's late calls then find no device.
  std::shared_ptr<tb::BleClientFfi> central;
  std::shared_ptr<tb::BleServerFfi> peripheral;
  // Empty after `destroy`, which is how the reporter knows to drop what still arrives.
  std::shared_ptr<HandleWrapper> wrapper;
  // Scoped handle of the `report_events` task. `destroy` has to unscope it before dropping it.
  std::optional<utils::KronTaskHandle<void>> reporter;

  // Returns a copy of the pointer, so the role outlives the caller's use of it even if `destroy`
  // clears the field right after the lock is released. Null means the platform was destroyed.
  std::shared_ptr<tb::BleClientFfi> current_central() {
    std::lock_guard lock(mutex);
    return central;
  }
  std::shared_ptr<tb::BleServerFfi> current_peripheral() {
    std::lock_guard lock(mutex);
    return peripheral;
  }
  std::shared_ptr<HandleWrapper> current_wrapper() {
    std::lock_guard lock(mutex);
    return wrapper;
  }
};

namespace {

// A platform's context is its retained object, the form the retain and release functions take.
void* context_of(SimPlatform* platform) { return static_cast<RetainedObject*>(platform); }
// Undoes `context_of` step by step: the `void*` was made from a `RetainedObject*`, so it has to
// become that type again before the downcast. Casting straight to `SimPlatform*` would be wrong as
// soon as the base didn't sit at the object's start.
SimPlatform& platform_of(void* ctx) { return static_cast<SimPlatform&>(*static_cast<RetainedObject*>(ctx)); }

void retain_platform(void* ctx) { (void)ZELRetainPointer(ctx); }
void release_platform(void* ctx) { ZELReleasePointer(ctx); }

// `uuid` must point to as many readable bytes as a `DeviceId` holds. They are copied, so the
// pointer isn't needed after the call.
tb::DeviceId device_of(const std::uint8_t* uuid) {
  tb::DeviceId id;
  std::memcpy(id.bytes.data(), uuid, id.bytes.size());
  return id;
}
// A null pointer gives sixteen zero bytes; otherwise sixteen bytes are read, whatever the caller
// has there.
std::array<std::uint8_t, 16> service_of(const std::uint8_t* bytes) {
  std::array<std::uint8_t, 16> out{};
  if (bytes != nullptr) std::memcpy(out.data(), bytes, out.size());
  return out;
}
// With a null pointer the length is ignored and the span is empty. The span borrows the caller's
// bytes and holds only as long as they do.
std::span<const std::uint8_t> span_of(const std::uint8_t* bytes, std::size_t len) {
  return bytes == nullptr ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>(bytes, len);
}

BleWriteOutcome_t outcome_of(tb::GattSendResult r) {
  return BleWriteOutcome_t{static_cast<std::uint8_t>(r.written), static_cast<std::uint8_t>(r.ready_pending)};
}
// Folds a send result into one number: the count when sent, 0 when the channel would block, -1
// when it failed. A send that took 20 bytes gives 20. Reads use a different code for blocking, so
// the two overloads aren't interchangeable.
std::int32_t count_of(tb::L2capSendResult r) {
  switch (r.kind) {
    case tb::L2capSendResult::Kind::Sent: return static_cast<std::int32_t>(r.count);
    case tb::L2capSendResult::Kind::WouldBlock: return 0;
    case tb::L2capSendResult::Kind::Failed: break;
  }
  return -1;
}
// A read that would block gives -2, not 0, so a read that ended with a count of 0 stays distinct
// from one that has to be tried again. Failure is -1, as for sends.
std::int32_t count_of(tb::L2capReadResult r) {
  switch (r.kind) {
    case tb::L2capReadResult::Kind::Read: return static_cast<std::int32_t>(r.count);
    case tb::L2capReadResult::Kind::WouldBlock: return -2;
    case tb::L2capReadResult::Kind::Failed: break;
  }
  return -1;
}

// The answer when the role is gone or the send type is unknown: nothing written and no ready event
// to wait for.
constexpr BleWriteOutcome_t kNotAccepted{0, 0};

// ---------------------------------------------------------------- central table

void c_start_scanning(void* ctx, const std::uint8_t* service, const std::uint8_t* announce, std::size_t len) {
  // The pattern of both tables: the local pointer keeps the role alive for the length of the call,
  // and a call on a destroyed platform does nothing.
  if (auto r = platform_of(ctx).current_central()) r->start_scanning(service_of(service), span_of(announce, len));
}
void c_stop_scanning(void* ctx) {
  if (auto r = platform_of(ctx).current_central()) r->stop_scanning();
}
OnlineState_t c_scanning_state(void* ctx) {
  auto r = platform_of(ctx).current_central();
  // A destroyed platform reads as offline, so the library can still ask after `destroy`.
  return r ? r->scanning_state() : tb::kOffline;
}
void c_connect(void* ctx, const std::uint8_t* uuid) {
  if (auto r = platform_of(ctx).current_central()) r->connect_peripheral(device_of(uuid));
}
void c_disconnect(void* ctx, const std::uint8_t* uuid) {
  if (auto r = platform_of(ctx).current_central()) r->disconnect_peripheral(device_of(uuid));
}
BleWriteOutcome_t c_write(void* ctx, BleSendType_t type, const std::uint8_t* uuid, const std::uint8_t* bytes,
                          std::size_t len) {
  auto r = platform_of(ctx).current_central();
  auto t = tb::send_type_from_u32(type);
  // The type comes over the C interface as a plain number and may match no send type; both checks
  // must precede the dereferences below.
  if (!r || !t) return kNotAccepted;
  return outcome_of(r->write_to_peripheral(*t, device_of(uuid), span_of(bytes, len)));
}
std::int32_t c_read_l2cap(void* ctx, const std::uint8_t* uuid, std::uint8_t* buffer, std::size_t len) {
  auto r = platform_of(ctx).current_central();
  // A missing role gives -1, the same code as a failed channel, and not the -2 that would invite
  // another try.
  return r ? count_of(r->read_l2cap_from_peripheral(device_of(uuid), std::span<std::uint8_t>(buffer, len))) : -1;
}
std::int32_t c_send_l2cap(void* ctx, const std::uint8_t* uuid, const std::uint8_t* bytes, std::size_t len) {
  auto r = platform_of(ctx).current_central();
  return r ? count_of(r->send_l2cap_to_peripheral(device_of(uuid), span_of(bytes, len))) : -1;
}

// ---------------------------------------------------------------- peripheral table

void p_start_advertising(void* ctx, const std::uint8_t* service, const std::uint8_t* announce, std::size_t len) {
  if (auto r = platform_of(ctx).current_peripheral()) r->start_advertising(service_of(service), span_of(announce, len));
}
void p_stop_advertising(void* ctx) {
  if (auto r = platform_of(ctx).current_peripheral()) r->stop_advertising();
}
OnlineState_t p_advertising_state(void* ctx) {
  auto r = platform_of(ctx).current_peripheral();
  return r ? r->advertising_state() : tb::kOffline;
}
BleWriteOutcome_t p_notify(void* ctx, BleSendType_t type, const std::uint8_t* uuid, const std::uint8_t* bytes,
                           std::size_t len) {
  auto r = platform_of(ctx).current_peripheral();
  auto t = tb::send_type_from_u32(type);
  // Same rule as in `c_write`: without a role or a known send type the role isn't called.
  if (!r || !t) return kNotAccepted;
  return outcome_of(r->notify_to_central(*t, device_of(uuid), span_of(bytes, len)));
}
std::int32_t p_read_l2cap(void* ctx, const std::uint8_t* uuid, std::uint8_t* buffer, std::size_t len) {
  auto r = platform_of(ctx).current_peripheral();
  return r ? count_of(r->read_l2cap_from_central(device_of(uuid), std::span<std::uint8_t>(buffer, len))) : -1;
}
std::int32_t p_send_l2cap(void* ctx, const std::uint8_t* uuid, const std::uint8_t* bytes, std::size_t len) {
  auto r = platform_of(ctx).current_peripheral();
  return r ? count_of(r->send_l2cap_to_central(device_of(uuid), span_of(bytes, len))) : -1;
}

// ---------------------------------------------------------------- reports

// One event of the air as the C call a host makes for it.
void report(const HostSeam& s, BleTransportHandle_t* h, const tb::HostEvent& event) {
  // Points into the event itself, as do the byte and name pointers passed below. They are valid
  // only until the host function returns, since the reporter drops the event afterwards.
  const auto id = [](const tb::DeviceId& d) { return d.bytes.data(); };
  // The cast carries the number over unchanged, so both enumerations have to agree value for
  // value.
  const auto cond = [](transports::TransportCondition c) { return static_cast<TransportCondition_t>(c); };
  std::visit(
      Overloaded{
          [&](const tb::CentralEvent& c) {
            // The outer visit chooses the role, this one the event. The empty generic lambda at
            // the end takes each alternative without a handler of its own, so a newly added event
            // type compiles and goes unreported until a handler is written for it.
            std::visit(Overloaded{
                           [&](const tb::ScanningStateChanged& e) { s.scanning_state_changed(h, e.state, cond(e.condition)); },
                           [&](const tb::ConnectionStateChanged& e) {
                             // An absent status is passed as -1.
                             s.connection_state_changed(h, id(e.device), static_cast<ConnectState_t>(e.state), e.l2cap,
                                                        e.mtu, e.status.value_or(-1));
                           },
                           [&](const tb::AdvertisementHeard& e) {
                             // The air hands over the advertised name; an unknown strength is above 20.
                             const auto* name = e.announce ? reinterpret_cast<const std::uint8_t*>(e.announce->data()) : nullptr;
                             // Without an announce the name is null with length 0. A measured
                             // strength of -60 is passed as it is, a missing one becomes 127.
                             s.advertisement_heard(h, id(e.device), nullptr, 0, 0, name, e.announce ? e.announce->size() : 0,
                                                   e.rssi.value_or(127.0F));
                           },
                           [&](const tb::ReceivedFromPeripheral& e) {
                             s.received_from_peripheral(h, id(e.device), static_cast<BleSendType_t>(e.type), e.bytes.data(),
                                                        e.bytes.size());
                           },
                           [&](const tb::PeripheralMtuUpdated& e) { s.peripheral_mtu_updated(h, id(e.device), e.mtu); },
                           [&](const tb::PeripheralReadyToSend& e) { s.peripheral_ready_to_send(h, id(e.device)); },
                           [&](const tb::PeripheralL2capReadyToSend& e) { s.peripheral_l2cap_ready_to_send(h, id(e.device)); },
                           [&](const tb::PeripheralL2capDataAvailable& e) {
                             s.peripheral_l2cap_data_available(h, id(e.device));
                           },
                           [](const auto&) {},
                       },
                       c);
          },
          [&](const tb::PeripheralEvent& p) {
            std::visit(Overloaded{
                           [&](const tb::AdvertisingStateChanged& e) {
                             s.advertising_state_changed(h, e.state, cond(e.condition));
                           },
                           [&](const tb::CentralUnsubscribed& e) { s.central_unsubscribed(h, id(e.device)); },
                           [&](const tb::CentralFinishedConnecting& e) {
                             s.central_finished_connecting(h, id(e.device), e.announce.data(), e.announce.size(), e.l2cap,
                                                           e.mtu);
                           },
                           [&](const tb::ReceivedFromCentral& e) {
                             s.received_from_central(h, id(e.device), static_cast<BleSendType_t>(e.type), e.bytes.data(),
                                                     e.bytes.size());
                           },
                           [&](const tb::CentralMtuUpdated& e) { s.central_mtu_updated(h, id(e.device), e.mtu); },
                           [&](const tb::CentralReadyToSend& e) { s.central_ready_to_send(h, id(e.device)); },
                           [&](const tb::CentralL2capReadyToSend& e) { s.central_l2cap_ready_to_send(h, id(e.device)); },
                           [&](const tb::CentralL2capDataAvailable& e) { s.central_l2cap_data_available(h, id(e.device)); },
                           [](const auto&) {},
                       },
                       p);
          },
      },
      event.event);
}

// Reports each event of the device until its channel ends (the device left the air). The
// platform is held by reference count, so its wrapper can be read after a destroy: it is gone.
runtime::Task<void> report_events(tb::HostEventReceiver events, SimPlatform* platform) {
  // Ends only when the channel does. After a `destroy` the loop keeps receiving and dropping
  // events until then.
  for (;;) {
    auto op = events.recv();
    auto event = co_await std::move(op);
    if (!event) break;
    // Held for the call, so the handle outlives it even when a destroy comes meanwhile.
    auto wrapper = platform->current_wrapper();
    // An empty wrapper means the handle was given up, so the event is skipped.
    if (wrapper) report(platform->seam, wrapper->handle, *event);
  }
  // Gives back the reference `create` took for this task. It may be the last one, so `platform`
  // must not be touched after this.
  release_platform(context_of(platform));
}

}  // namespace

// The entries are matched by position, so their order has to follow the fields of the C struct.
// Swapping two with the same signature, such as `c_connect` and `c_disconnect`, would still
// compile.
BleClientCallbacks_t sim_client_callbacks() noexcept {
  return BleClientCallbacks_t{c_start_scanning, c_stop_scanning, c_scanning_state, c_connect,
                              c_disconnect,     c_write,         c_read_l2cap,     c_send_l2cap};
}
BleServerCallbacks_t sim_server_callbacks() noexcept {
  return BleServerCallbacks_t{p_start_advertising, p_stop_advertising, p_advertising_state,
                              p_notify,            p_read_l2cap,       p_send_l2cap};
}

// `executor_` is declared before `air_` and so is copied from the parameter before the parameter
// is moved into the air.
SimModule::SimModule(AirSettings settings, utils::TaskExecutor executor, HostSeam seam)
    : executor_(executor), seam_(seam), air_(settings, std::move(executor)) {}

// Works in a fixed order: device on the air, platform with its roles, registration, then wrapper
// and reporter. Each failure returns before the later steps have begun, so there is little to
// undo.
std::expected<SimPlatform*, std::int32_t> SimModule::create(const Zelto_t* instance, const tb::DeviceId& id,
                                                            DeviceSettings device,
                                                            const std::optional<std::filesystem::path>& air_socket) {
  // The device keeps the sending end and the reporter the receiving end, so the reporter's life
  // follows the device's.
  auto [sender, receiver] = tb::host_event_channel();
  std::shared_ptr<tb::BleClientFfi> central;
  std::shared_ptr<tb::BleServerFfi> peripheral;
  if (air_socket) {
    auto joined = AirClient::connect(*air_socket, id, device, std::move(sender));
    if (!joined) {
      ZLOG_ERROR(kModuleTarget, "the simulated radio could not join its air", logging::field("error", joined.error()));
      // No platform exists yet, so nothing has to be released.
      return std::unexpected(2);
    }
    // Both pointers share one object, so the device goes only when both roles are let go. The copy
    // has to come before the move.
    central = *joined;
    peripheral = std::move(*joined);
  } else {
    auto radio = air_.add_device(id, device, std::move(sender));
    central = radio;
    peripheral = std::move(radio);
  }
  auto* platform = new SimPlatform(seam_);
  {
    // The roles are set before registration, as the library can call the tables once it has them.
    // The block ends the lock first, because those calls take this same mutex.
    std::lock_guard lock(platform->mutex);
    platform->central = std::move(central);
    platform->peripheral = std::move(peripheral);
  }
  const BleClientCallbacks_t client = sim_client_callbacks();
  const BleServerCallbacks_t server = sim_server_callbacks();
  BleTransportHandle_t* handle =
      seam_.add_ble_transport(instance, &client, context_of(platform), &server, context_of(platform), retain_platform,
                              release_platform);
  // Refused: only the module's own reference is given back, and the roles leave with the platform
  // when its count reaches zero.
  if (handle == nullptr) {
    release_platform(context_of(platform));
    return std::unexpected(1);
  }
  // The reporter's own reference, given back when it ends.
  retain_platform(context_of(platform));
  std::lock_guard lock(platform->mutex);
  // Set before the reporter is spawned; the other way round, the first events could find no
  // wrapper and be lost.
  platform->wrapper = std::make_shared<HandleWrapper>(handle, seam_.free_handle);
  platform->reporter.emplace(executor_.spawn_scoped(utils::TaskSpan::named("ble_sim_radio_reports"),
                                                    report_events(std::move(receiver), platform)));
  return platform;
}

void SimModule::destroy(SimPlatform* platform) {
  std::shared_ptr<tb::BleClientFfi> central;
  std::shared_ptr<tb::BleServerFfi> peripheral;
  std::shared_ptr<HandleWrapper> wrapper;
  std::optional<utils::KronTaskHandle<void>> reporter;
  {
    // The fields are moved out under the lock and dropped after it. Dropping them may run
    // destructors and free the handle, and the reporter needs this mutex to go on. From here the
    // tables find null roles.
    std::lock_guard lock(platform->mutex);
    central = std::move(platform->central);
    peripheral = std::move(platform->peripheral);
    wrapper = std::move(platform->wrapper);
    reporter = std::move(platform->reporter);
  }
  // Off the air: its links end, and its event channel with them, which ends the reporter.
  central.reset();
  // `central` and `peripheral` are the same object, so the device goes with this second reset, or
  // with the last table call still holding a role.
  peripheral.reset();
  // Dropping the scoped handle would abort the reporter without its release; it ends by itself.
  if (reporter) reporter->set_scoped(false);
  // Frees the handle here unless a report holds its own copy; then the reporter frees it when that
  // call returns.
  wrapper.reset();
  // The module's reference. The platform itself stays until the library and the reporter have
  // released theirs, but the caller must not use the pointer again.
  release_platform(context_of(platform));
}

// ---------------------------------------------------------------- the process's module entry

namespace {

struct ProcessModule {
  runtime::Runtime runtime;
  SimModule module;
};

// Guards the pointer below, not the module behind it. `initialised` can hand out a reference past
// the lock because the module isn't deleted once set.
std::mutex process_mutex;
ProcessModule* process_module = nullptr;

ProcessModule& initialised() {
  std::lock_guard lock(process_mutex);
  // Both have to be there: the module to make radios, the transports thread to make them on.
  if (process_module == nullptr || zelto_transports_thread() == nullptr) {
    zelto::panic(
        "Expected the Zelto transports module to be initialized at this point, but it isn't. Make sure "
        "`zelto_transports_init()` is called before any of the `zelto_transports_xxx()` functions.");
  }
  return *process_module;
}

}  // namespace

std::expected<void, std::int32_t> init(const HostSeam& seam) {
  ZLOG_DEBUG(kModuleTarget, "sim init");
  // Done on each call, ahead of the check for an existing module, so a later `init` still
  // redirects the log.
  set_layer_log(seam.log);
  std::int32_t error = 0;
  (void)zelto_transports_init(&error);
  std::lock_guard lock(process_mutex);
  // A repeated call keeps the first module and the seam it was made with; apart from the log
  // function, the new seam is ignored.
  if (process_module != nullptr) return {};
  runtime::RuntimeOptions options;
  options.worker_threads = 1;
  // The air's own thread; the radios are made and destroyed on the transports thread.
  options.thread_name = "zelto-sim-air";
  auto rt = runtime::Runtime::create(options);
  // A thread that can't start ends the process instead of returning an error code.
  if (!rt) zelto::panic("the simulated radio's thread to start");
  utils::TaskExecutor executor(rt->handle());
  // Never torn down: the thread lives as long as the process, like a host's radio thread.
  AirSettings air;
  air.latency = time::Duration::zero();
  // `SimModule` can't be copied or moved, so it is built in place inside the new object. The
  // executor was taken from the runtime before the runtime is moved here.
  process_module = new ProcessModule{std::move(*rt), SimModule(air, std::move(executor), seam)};
  return {};
}

std::expected<SimPlatform*, std::int32_t> ble_create(const Zelto_t* instance, const RadioSettings& settings) {
  ZLOG_DEBUG(kModuleTarget, "sim ble_create");
  ProcessModule& m = initialised();
  tb::DeviceId id;
  std::random_device random;
  // Each draw fills one byte with its low eight bits: a draw of 0x1234 gives 0x34.
  for (auto& b : id.bytes) b = static_cast<std::uint8_t>(random());
  std::optional<std::expected<SimPlatform*, std::int32_t>> created;
  // The lambda writes to locals by reference, so this relies on the caller waiting until it has
  // run; `created` is filled by the time it is read below.
  ZeltoTransportsRun([&] { created = m.module.create(instance, id, settings.device, settings.air_socket); });
  return std::move(*created);
}

std::expected<void, std::int32_t> ble_destroy(SimPlatform* platform) {
  ZLOG_DEBUG(kModuleTarget, "sim ble_destroy");
  ProcessModule& m = initialised();
  // Runs on the same thread as `create`, so making and destroying radios through these entries
  // doesn't overlap.
  ZeltoTransportsRun([&] { m.module.destroy(platform); });
  return {};
}

}  // namespace zelto::ble_sim_radio
