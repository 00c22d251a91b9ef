#pragma once
// What a shutdown hands back. A residue is either empty or a box around one opaque object whose
// release must wait until the whole instance has finished shutting down (the directory lock's
// handle is the classic example). Owners only keep residues and drop them later; they never look
// inside. Tests and diagnostics may peek at the structure through `peek`.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelto::shutdown {

class Residue {
 public:
  // The empty residue.
  Residue() noexcept = default;

  Residue(Residue&&) noexcept = default;
  Residue& operator=(Residue&&) noexcept = default;
  Residue(const Residue&) = delete;
  Residue& operator=(const Residue&) = delete;
  ~Residue() = default;

  // A non-empty residue that keeps `value` alive until the residue is dropped.
  template <class T>
  [[nodiscard]] static Residue hold(T value) {
    static_assert(std::is_move_constructible_v<T>);
    Residue r;
    r.box_ = std::make_unique<Held<std::decay_t<T>>>(std::move(value));
    return r;
  }

  [[nodiscard]] bool empty() const noexcept { return box_ == nullptr; }
  explicit operator bool() const noexcept { return box_ != nullptr; }

  // The held object when it is a T, else nullptr.
  template <class T>
  [[nodiscard]] const T* peek() const noexcept {
    auto* held = dynamic_cast<const Held<T>*>(box_.get());
    return held ? &held->value : nullptr;
  }

  // Drops what the residue holds now; the residue becomes empty.
  void release() noexcept { box_.reset(); }

 private:
  struct Object {
    virtual ~Object() = default;
  };
  template <class T>
  struct Held final : Object {
    explicit Held(T v) : value(std::move(v)) {}
    T value;
  };
  std::unique_ptr<Object> box_;
};

// The residue of a record, an enumeration value or a pair: the residues of every part in order,
// empty ones included. A residue holding a CompositeResidue is never empty, even with no parts.
struct CompositeResidue {
  std::vector<Residue> parts;
};

// The residue of a sequence or map: the non-empty residues of its elements, in the order their
// shutdowns completed. Only ever boxed when it has at least one element.
struct ResidueList {
  std::vector<Residue> items;
};

[[nodiscard]] Residue make_composite(std::vector<Residue> parts);
// Boxes the list, or gives the empty residue when the list is empty.
[[nodiscard]] Residue make_list(std::vector<Residue> items);

}  // namespace zelto::shutdown
