// The engine's own AVX-512 matrix products against sums in double precision, over shapes
// that leave every remainder of a kernel's rows, of a panel's 32 outputs and of a block of
// inputs, with output rows wider than the product so that nothing beside it may change.
#include "local_service/engines/whisper/matmul.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace local_service::whisper {
namespace {

constexpr float kGuard = -777.0F;

struct Shape {
  int m, n, k;
};

// Rows, outputs and inputs around the kernel's 14 rows, the 32 outputs of a panel, the
// 168 rows of a row block and the 256 inputs of a depth block.
const Shape kShapes[] = {{1, 1, 1},    {1, 32, 64},   {13, 31, 7},   {14, 32, 256},  {15, 33, 257},
                         {29, 64, 64}, {3, 100, 600}, {169, 48, 65}, {200, 17, 513}, {56, 1500, 64}};

std::vector<float> random_values(std::size_t n, std::mt19937& random) {
  std::normal_distribution<float> gauss(0.0F, 1.0F);
  std::vector<float> values(n);
  for (auto& v : values) v = gauss(random);
  return values;
}

// Checks y (ldy wide, n of it the product) against the sums in double, and the guards.
void expect_product(const std::vector<float>& y, int m, int n, int ldy, const std::vector<double>& want,
                    const std::vector<double>& magnitude) {
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < ldy; ++j) {
      const float got = y[static_cast<std::size_t>(i) * ldy + j];
      if (j >= n) {
        ASSERT_EQ(got, kGuard) << "row " << i << " column " << j << " beside the product";
        continue;
      }
      const std::size_t at = static_cast<std::size_t>(i) * n + j;
      ASSERT_NEAR(got, want[at], 1e-6 * magnitude[at] + 1e-30) << "row " << i << " column " << j;
    }
  }
}

TEST(WhisperMatmul, WeightsInPanelsGiveTheProductForEveryShapeAndOutputRange) {
  if (!own_products_available()) GTEST_SKIP() << "this processor has no AVX-512";
  std::mt19937 random(11);
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.m << " x " << s.n << " x " << s.k);
    const int ldx = s.k + 3;
    const std::vector<float> x = random_values(static_cast<std::size_t>(s.m) * ldx, random);
    const std::vector<float> w = random_values(static_cast<std::size_t>(s.n) * s.k, random);
    const PanelMatrix panels(w.data(), s.n, s.k, s.k);
    EXPECT_EQ(panels.rows(), s.n);
    // The whole product, then the outputs from the second panel on (as a split takes them).
    for (const int first : {0, 32}) {
      if (first >= s.n) continue;
      SCOPED_TRACE(first);
      const int width = s.n - first;
      std::vector<double> want(static_cast<std::size_t>(s.m) * width), magnitude(want.size());
      for (int i = 0; i < s.m; ++i) {
        for (int j = 0; j < width; ++j) {
          double sum = 0, size = 0;
          for (int c = 0; c < s.k; ++c) {
            const double term = static_cast<double>(x[static_cast<std::size_t>(i) * ldx + c]) *
                                w[static_cast<std::size_t>(first + j) * s.k + c];
            sum += term;
            size += std::abs(term);
          }
          want[static_cast<std::size_t>(i) * width + j] = sum;
          magnitude[static_cast<std::size_t>(i) * width + j] = size;
        }
      }
      const int ldy = width + 5;
      std::vector<float> y(static_cast<std::size_t>(s.m) * ldy, kGuard);
      multiply(x.data(), s.m, ldx, panels, first, s.n, y.data(), ldy);
      expect_product(y, s.m, width, ldy, want, magnitude);
    }
  }
}

TEST(WhisperMatmul, RowsReadWhereTheyLieGiveTheProductForEveryShape) {
  if (!own_products_available()) GTEST_SKIP() << "this processor has no AVX-512";
  std::mt19937 random(12);
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.m << " x " << s.n << " x " << s.k);
    const int ldb = s.n + 9;  // b's rows within wider ones, as a head's values lie
    const std::vector<float> x = random_values(static_cast<std::size_t>(s.m) * s.k, random);
    const std::vector<float> b = random_values(static_cast<std::size_t>(s.k) * ldb, random);
    std::vector<double> want(static_cast<std::size_t>(s.m) * s.n), magnitude(want.size());
    for (int i = 0; i < s.m; ++i) {
      for (int j = 0; j < s.n; ++j) {
        double sum = 0, size = 0;
        for (int c = 0; c < s.k; ++c) {
          const double term =
              static_cast<double>(x[static_cast<std::size_t>(i) * s.k + c]) * b[static_cast<std::size_t>(c) * ldb + j];
          sum += term;
          size += std::abs(term);
        }
        want[static_cast<std::size_t>(i) * s.n + j] = sum;
        magnitude[static_cast<std::size_t>(i) * s.n + j] = size;
      }
    }
    const int ldy = s.n + 2;
    std::vector<float> y(static_cast<std::size_t>(s.m) * ldy, kGuard);
    multiply_rows(x.data(), s.m, s.k, b.data(), s.k, s.n, ldb, y.data(), ldy);
    expect_product(y, s.m, s.n, ldy, want, magnitude);
  }
}

}  // namespace
}  // namespace local_service::whisper
