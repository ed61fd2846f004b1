#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "nb/export.hpp"

/// Small fixed-size matrices.
namespace nb::types {

/// An R×C matrix of T: exactly R*C contiguous elements in row-major order (row i,
/// column j is element i*C + j) and nothing else, so it can be copied byte for byte.
/// A value type; a default-constructed matrix is all zeros.
template <typename T, int R, int C>
class Mat {
    static_assert(R > 0 && C > 0, "nb::types::Mat needs positive dimensions");

public:
    /// Element type.
    using value_type = T;
    /// Number of rows.
    static constexpr int rows = R;
    /// Number of columns.
    static constexpr int cols = C;

    /// All elements 0.
    constexpr Mat() : values_{} {}
    /// The R*C elements in row-major order: `Mat<double, 2, 2>{a, b, c, d}` has the rows
    /// (a, b) and (c, d).
    template <typename... Ts, typename = std::enable_if_t<sizeof...(Ts) == R * C &&
                                                          (std::is_convertible_v<Ts, T> && ...)>>
    constexpr Mat(Ts... values) : values_{static_cast<T>(values)...} {}

    /// Element in row `i`, column `j` (from 0; not checked).
    constexpr T& operator()(int i, int j) { return values_[i * C + j]; }
    /// Element in row `i`, column `j` (from 0; not checked).
    constexpr const T& operator()(int i, int j) const { return values_[i * C + j]; }
    /// Element `k` of the row-major storage (not checked).
    constexpr T& operator[](std::size_t k) { return values_[k]; }
    /// Element `k` of the row-major storage (not checked).
    constexpr const T& operator[](std::size_t k) const { return values_[k]; }

    /// The row-major storage, R*C elements.
    constexpr T* data() { return values_; }
    /// The row-major storage, R*C elements.
    constexpr const T* data() const { return values_; }

    /// Whether all elements compare equal.
    friend bool operator==(const Mat& a, const Mat& b) {
        return std::equal(a.values_, a.values_ + R * C, b.values_);
    }
    /// Whether any element differs.
    friend bool operator!=(const Mat& a, const Mat& b) { return !(a == b); }

private:
    T values_[R * C];
};

}  // namespace nb::types

/// Rotation conversion.
namespace nb::math {

/// Rotation matrix to rotation vector (axis times angle in radians, angle in [0, π]).
/// Provided for `float` and `double`.
template <typename T>
NB_API types::Mat<T, 3, 1> rodrigues(const types::Mat<T, 3, 3>& matrix);

/// Rotation vector (axis times angle in radians) to rotation matrix; the zero vector gives
/// the identity. Provided for `float` and `double`.
template <typename T>
NB_API types::Mat<T, 3, 3> rodrigues(const types::Mat<T, 3, 1>& vector);

extern template NB_API types::Mat<float, 3, 1> rodrigues<float>(const types::Mat<float, 3, 3>&);
extern template NB_API types::Mat<double, 3, 1> rodrigues<double>(const types::Mat<double, 3, 3>&);
extern template NB_API types::Mat<float, 3, 3> rodrigues<float>(const types::Mat<float, 3, 1>&);
extern template NB_API types::Mat<double, 3, 3> rodrigues<double>(const types::Mat<double, 3, 1>&);

}  // namespace nb::math
