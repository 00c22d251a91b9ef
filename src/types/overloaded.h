// One visitor made of several lambdas, for std::visit over a variant.
#pragma once

namespace zelto::types {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace zelto::types
