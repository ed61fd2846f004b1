/*
 * Converts between 3x3 rotation matrices and 3x1 rotation vectors by copying into OpenCV's
 * fixed-size matrices, calling cv::Rodrigues and copying back.
 */
#include "nb/math.hpp"

#include <cstring>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

namespace nb::math {

namespace {

// The storage of both types is R*C elements in row-major order, so the copies are plain
// byte copies.
template <typename T, int R, int C>
cv::Matx<T, R, C> toMatx(const types::Mat<T, R, C>& m) {
    // Padding or extra members would make the byte copy read the wrong elements; a 3x3 float
    // matrix must take exactly 36 bytes.
    static_assert(sizeof(types::Mat<T, R, C>) == sizeof(T) * R * C);
    cv::Matx<T, R, C> result;
    std::memcpy(result.val, m.data(), sizeof(T) * R * C);
    return result;
}

template <typename T, int R, int C>
types::Mat<T, R, C> fromMatx(const cv::Matx<T, R, C>& m) {
    types::Mat<T, R, C> result;
    std::memcpy(result.data(), m.val, sizeof(T) * R * C);
    return result;
}

// The output shape cannot be deduced from the argument, so callers spell out the template
// arguments. cv::Rodrigues picks the direction from the input's shape.
template <typename T, int R, int C, int OutR, int OutC>
types::Mat<T, OutR, OutC> convert(const types::Mat<T, R, C>& in) {
    const cv::Matx<T, R, C> src = toMatx(in);
    cv::Matx<T, OutR, OutC> dst = cv::Matx<T, OutR, OutC>::zeros();
    cv::Rodrigues(src, dst, cv::noArray());
    return fromMatx(dst);
}

}  // namespace

template <typename T>
types::Mat<T, 3, 1> rodrigues(const types::Mat<T, 3, 3>& matrix) {
    return convert<T, 3, 3, 3, 1>(matrix);
}

template <typename T>
types::Mat<T, 3, 3> rodrigues(const types::Mat<T, 3, 1>& vector) {
    return convert<T, 3, 1, 3, 3>(vector);
}

// The template bodies are visible only here, so other element types would not link.
template types::Mat<float, 3, 1> rodrigues<float>(const types::Mat<float, 3, 3>&);
template types::Mat<double, 3, 1> rodrigues<double>(const types::Mat<double, 3, 3>&);
template types::Mat<float, 3, 3> rodrigues<float>(const types::Mat<float, 3, 1>&);
template types::Mat<double, 3, 3> rodrigues<double>(const types::Mat<double, 3, 1>&);

}  // namespace nb::math
