// A visitor from lambdas: `std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, v)`.
#pragma once

namespace vantro::base {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace vantro::base
