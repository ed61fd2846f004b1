// nb::math::rodrigues in both directions, float and double, against cv::Rodrigues called
// on cv::Matx directly.
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <nb/math.hpp>

#include "bench.hpp"

namespace {

// Each call joins a row group to the two rows it compares: "Rodrigues.v2m.float" with "ours" and
// "limit" names the rows "Rodrigues.v2m.float/ours" and "Rodrigues.v2m.float/limit" registered
// below, so both places must change together. The chain runs during static initialisation and goes
// on only while each call returns true.
const bool targets = bench::ratioTarget("Rodrigues.v2m.float", "ours", "limit", 1.2) &&
                     bench::ratioTarget("Rodrigues.v2m.double", "ours", "limit", 1.2) &&
                     bench::ratioTarget("Rodrigues.m2v.float", "ours", "limit", 1.2) &&
                     bench::ratioTarget("Rodrigues.m2v.double", "ours", "limit", 1.2);

// A rotation of about 0.37 rad about an oblique axis, so that no shortcut applies.
template <typename T>
cv::Matx<T, 3, 1> vectorMatx() {
    return {T(0.1), T(-0.2), T(0.3)};
}

// OpenCV builds the matrix from the same vector, so both m2v rows start from one rotation and nb's
// own conversion has no part in their input.
template <typename T>
cv::Matx<T, 3, 3> matrixMatx() {
    cv::Matx<T, 3, 3> m;
    cv::Rodrigues(vectorMatx<T>(), m);
    return m;
}

template <typename T, int R, int C>
nb::types::Mat<T, R, C> toMat(const cv::Matx<T, R, C>& m) {
    nb::types::Mat<T, R, C> out;
    // A cv::Matx stores its elements row by row, and each keeps its flat index: in a 3x3 matrix k
    // = 5 is row 1, column 2.
    for (int k = 0; k < R * C; ++k)
        out[static_cast<std::size_t>(k)] = m.val[k];
    return out;
}

template <typename T>
void oursVectorToMatrix(benchmark::State& state) {
    const auto in = toMat(vectorMatx<T>());
    for (auto _ : state) {
        benchmark::DoNotOptimize(&in);
        auto out = nb::math::rodrigues(in);
        // Without this use of the result the compiler could drop the conversion.
        benchmark::DoNotOptimize(out);
    }
}

template <typename T>
void limitVectorToMatrix(benchmark::State& state) {
    const auto in = vectorMatx<T>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(&in);
        // Declared inside the loop, so that each pass pays for a fresh result, as the row
        // returning by value does.
        cv::Matx<T, 3, 3> out;
        cv::Rodrigues(in, out);
        benchmark::DoNotOptimize(out);
    }
}

template <typename T>
void oursMatrixToVector(benchmark::State& state) {
    // Converted before the loop, so the copy is not timed. The 3x3 argument selects the
    // matrix-to-vector direction of rodrigues.
    const auto in = toMat(matrixMatx<T>());
    for (auto _ : state) {
        benchmark::DoNotOptimize(&in);
        auto out = nb::math::rodrigues(in);
        benchmark::DoNotOptimize(out);
    }
}

template <typename T>
void limitMatrixToVector(benchmark::State& state) {
    const auto in = matrixMatx<T>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(&in);
        cv::Matx<T, 3, 1> out;
        cv::Rodrigues(in, out);
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(oursVectorToMatrix<float>)->Name("Rodrigues.v2m.float/ours");
BENCHMARK(limitVectorToMatrix<float>)->Name("Rodrigues.v2m.float/limit");
BENCHMARK(oursVectorToMatrix<double>)->Name("Rodrigues.v2m.double/ours");
BENCHMARK(limitVectorToMatrix<double>)->Name("Rodrigues.v2m.double/limit");
BENCHMARK(oursMatrixToVector<float>)->Name("Rodrigues.m2v.float/ours");
BENCHMARK(limitMatrixToVector<float>)->Name("Rodrigues.m2v.float/limit");
BENCHMARK(oursMatrixToVector<double>)->Name("Rodrigues.m2v.double/ours");
BENCHMARK(limitMatrixToVector<double>)->Name("Rodrigues.m2v.double/limit");

}  // namespace
