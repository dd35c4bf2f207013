// Arithmetic on sizes that outside input can make as large as it likes: a sum or product that
// would overflow stays at the type's largest value instead of wrapping around.
#pragma once

#include <limits>
#include <type_traits>

namespace fileherd::platform {

// a + b for non-negative a and b.
template <class T>
constexpr T saturating_add(T a, T b) {
  static_assert(std::is_integral_v<T>);
  constexpr T kMax = std::numeric_limits<T>::max();
  return b > kMax - a ? kMax : a + b;
}

// a × b for non-negative a and b.
template <class T>
constexpr T saturating_mul(T a, T b) {
  static_assert(std::is_integral_v<T>);
  constexpr T kMax = std::numeric_limits<T>::max();
  return a != 0 && b > kMax / a ? kMax : a * b;
}

}  // namespace fileherd::platform
