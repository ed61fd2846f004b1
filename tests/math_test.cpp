/*
 * Checks the matrix type Mat and the two directions of nb::math::rodrigues, rotation vector to
 * rotation matrix and back, where the shape of the argument picks the direction. The size and copy
 * rules are asserted at compile time, so breaking them stops the build. The conversions run for
 * float and double, first against known rotations and then against each other.
 */
#include "nb/math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace {

using nb::types::Mat;

constexpr double halfPi = 1.57079632679489661923;

// --- Mat -------------------------------------------------------------------------------

static_assert(sizeof(Mat<float, 3, 3>) == 9 * sizeof(float));
static_assert(sizeof(Mat<double, 3, 1>) == 3 * sizeof(double));
static_assert(std::is_trivially_copyable_v<Mat<double, 3, 3>>);

TEST(Mat, StoresRowsOneAfterAnother) {
    const Mat<int, 2, 3> m{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(m(0, 2), 3);
    EXPECT_EQ(m(1, 0), 4);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Rows are stored one after another: m(1, 0) lies at 1 * 3 + 0 = 3 and holds 4.
            EXPECT_EQ(&m(i, j), m.data() + i * 3 + j);
            EXPECT_EQ(m[static_cast<std::size_t>(i * 3 + j)], i * 3 + j + 1);
        }
    }
    // Empty braces give zeros, and the extra parentheses keep the macro from splitting at the
    // commas of the template arguments.
    EXPECT_EQ((Mat<int, 2, 2>{}), (Mat<int, 2, 2>{0, 0, 0, 0}));
}

TEST(Mat, IsAValueComparedElementByElement) {
    Mat<double, 2, 2> a{1.0, 2.0, 3.0, 4.0};
    Mat<double, 2, 2> b = a;
    EXPECT_EQ(a, b);
    b(1, 1) = 5.0;
    EXPECT_NE(a, b);
    EXPECT_EQ(a(1, 1), 4.0);
    a = b;
    EXPECT_EQ(a, b);
}

// --- rodrigues -------------------------------------------------------------------------

template <typename T>
class Rodrigues : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Rodrigues, ElementTypes);

template <typename T, int R, int C>
void expectNear(const Mat<T, R, C>& actual, const Mat<T, R, C>& expected, double tolerance) {
    for (int i = 0; i < R; ++i) {
        for (int j = 0; j < C; ++j)
            EXPECT_NEAR(actual(i, j), expected(i, j), tolerance) << "at " << i << ", " << j;
    }
}

template <typename T>
double tolerance() {
    // About 1.9e-6 for float and 3.6e-15 for double.
    return 16 * std::numeric_limits<T>::epsilon();
}

TYPED_TEST(Rodrigues, ZeroVectorAndIdentityCorrespond) {
    using T = TypeParam;
    const Mat<T, 3, 3> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    // A zero vector has no axis to normalise, so this pins down the identity and no NaN.
    expectNear(nb::math::rodrigues(Mat<T, 3, 1>{}), identity, tolerance<T>());
    expectNear(nb::math::rodrigues(identity), Mat<T, 3, 1>{}, tolerance<T>());
}

TYPED_TEST(Rodrigues, QuarterTurnAboutZ) {
    using T = TypeParam;
    const Mat<T, 3, 1> vector{0, 0, halfPi};
    // Rows (0, -1, 0), (1, 0, 0), (0, 0, 1), written row after row.
    const Mat<T, 3, 3> matrix{0, -1, 0, 1, 0, 0, 0, 0, 1};
    expectNear(nb::math::rodrigues(vector), matrix, tolerance<T>());
    // Read row by row the storage gives +π/2; read column by column it would give -π/2.
    expectNear(nb::math::rodrigues(matrix), vector, tolerance<T>());
}

TEST(Rodrigues, FloatAndDoubleAgree) {
    // All lengths are below π (about 0.37, 2.29 and 3), otherwise the way back would give a
    // shorter vector for the same rotation.
    const double vectors[][3] = {{0.1, -0.2, 0.3}, {1.0, 2.0, -0.5}, {0.0, 3.0, 0.0}};
    for (const auto& v : vectors) {
        const auto md = nb::math::rodrigues(Mat<double, 3, 1>{v[0], v[1], v[2]});
        const auto mf = nb::math::rodrigues(Mat<float, 3, 1>{v[0], v[1], v[2]});
        for (std::size_t k = 0; k < 9; ++k)
            EXPECT_NEAR(mf[k], md[k], 1e-5) << "matrix element " << k;

        // Built from the double matrix and not from mf, so that the float error of the first
        // conversion stays out of the second comparison.
        Mat<float, 3, 3> asFloat;
        for (std::size_t k = 0; k < 9; ++k)
            asFloat[k] = static_cast<float>(md[k]);
        const auto vd = nb::math::rodrigues(md);
        const auto vf = nb::math::rodrigues(asFloat);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(vd[k], v[k], 1e-9);
            EXPECT_NEAR(vf[k], vd[k], 1e-4) << "vector element " << k;
        }
    }
}

}  // namespace
