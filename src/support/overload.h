// One visitor from several lambdas, for std::visit over a variant.
#pragma once

namespace support {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace support
