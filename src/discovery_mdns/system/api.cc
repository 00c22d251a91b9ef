#include "discovery_mdns/system/api.h"

namespace zelto::discovery_mdns::system {

namespace {
constexpr ApiErrorCode kServiceNotRunning = -65563;
}

ApiPtr unavailable_api() {
  static const ApiPtr api = [] {
    auto t = std::make_shared<DnsSdApi>();
    t->create_connection = [](ApiRef*) { return kServiceNotRunning; };
    t->register_record = [](ApiRef, ApiRecordRef*, ApiFlags, std::uint32_t, const char*, std::uint16_t, std::uint16_t,
                            std::uint16_t, const void*, std::uint32_t, RegisterRecordReply,
                            void*) { return kServiceNotRunning; };
    t->browse = [](ApiRef*, ApiFlags, std::uint32_t, const char*, const char*, BrowseReply, void*) {
      return kServiceNotRunning;
    };
    t->resolve = [](ApiRef*, ApiFlags, std::uint32_t, const char*, const char*, const char*, ResolveReply, void*) {
      return kServiceNotRunning;
    };
    t->get_addr_info = [](ApiRef*, ApiFlags, std::uint32_t, std::uint32_t, const char*, AddrInfoReply, void*) {
      return kServiceNotRunning;
    };
    t->reconfirm_record = [](ApiFlags, std::uint32_t, const char*, std::uint16_t, std::uint16_t, std::uint16_t,
                             const void*) { return kServiceNotRunning; };
    // No call above ever hands out a request, so these are never reached with one.
    t->process_result = [](ApiRef) { return kServiceNotRunning; };
    t->sock_fd = [](ApiRef) { return -1; };
    t->deallocate = [](ApiRef) {};
    return ApiPtr(std::move(t));
  }();
  return api;
}

}  // namespace zelto::discovery_mdns::system
