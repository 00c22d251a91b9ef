#pragma once
// Interface objects at the C boundary: `{ void *ptr; VTABLE vtable; }` where
// the table, stored inline, starts with
//   void (*release_vptr)(void *ptr);
//   void *(*retain_vptr)(void const *ptr);
// followed by the interface's operations, each taking `ptr` first.
#include <utility>

namespace zelto::movel_ffi {

// Owns one reference to an interface object; dropping it calls
// `release_vptr`, copying calls `retain_vptr`. A NULL `ptr` is the absent
// pattern and owns nothing. Check the table (`check_virtual_ptr`) before
// adopting a value from the host.
template <class C>
class VirtualPtr {
 public:
  VirtualPtr() noexcept : raw_{} {}
  static VirtualPtr adopt(const C& raw) noexcept { return VirtualPtr(raw); }
  VirtualPtr(const VirtualPtr& o) : raw_(o.raw_) {
    if (raw_.ptr) raw_.ptr = raw_.vtable.retain_vptr(raw_.ptr);
  }
  VirtualPtr& operator=(const VirtualPtr& o) {
    VirtualPtr tmp(o);
    std::swap(raw_, tmp.raw_);
    return *this;
  }
  VirtualPtr(VirtualPtr&& o) noexcept : raw_(std::exchange(o.raw_, C{})) {}
  VirtualPtr& operator=(VirtualPtr&& o) noexcept {
    VirtualPtr tmp(std::move(o));
    std::swap(raw_, tmp.raw_);
    return *this;
  }
  ~VirtualPtr() {
    if (raw_.ptr) raw_.vtable.release_vptr(raw_.ptr);
  }

  explicit operator bool() const noexcept { return raw_.ptr != nullptr; }
  void* get() const noexcept { return raw_.ptr; }
  // The interface's operations: `obj.vtable().op(obj.get(), ...)`.
  const auto& vtable() const noexcept { return raw_.vtable; }
  [[nodiscard]] C release() && noexcept { return std::exchange(raw_, C{}); }

 private:
  explicit VirtualPtr(const C& raw) noexcept : raw_(raw) {}
  C raw_;
};

}  // namespace zelto::movel_ffi
