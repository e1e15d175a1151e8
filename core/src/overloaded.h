// One visitor out of several lambdas, for std::visit over an error's or a
// message's cases: each case is handled by the lambda that takes its type.
#pragma once

namespace sarvo::core {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace sarvo::core
