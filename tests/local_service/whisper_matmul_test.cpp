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

// Weights with at most 11 significant bits, which 16-bit floats hold exactly (as they hold
// Whisper's).
std::vector<float> half_exact_values(std::size_t n, std::mt19937& random) {
  std::vector<float> values = random_values(n, random);
  for (auto& v : values) v = std::round(v * 256.0F) / 1024.0F;
  return values;
}

TEST(WhisperMatmul, WeightsInPanelsGiveTheProductForEveryShapeOutputRangeAndPrecision) {
  if (!own_products_available()) GTEST_SKIP() << "this processor has no AVX-512";
  std::mt19937 random(11);
  for (const auto precision : {PanelMatrix::Precision::single, PanelMatrix::Precision::half})
    for (const Shape& s : kShapes) {
      const bool half = precision == PanelMatrix::Precision::half;
      SCOPED_TRACE(testing::Message() << s.m << " x " << s.n << " x " << s.k << (half ? " in halves" : ""));
      const int ldx = s.k + 3;
      const std::vector<float> x = random_values(static_cast<std::size_t>(s.m) * ldx, random);
      const std::vector<float> w = half ? half_exact_values(static_cast<std::size_t>(s.n) * s.k, random)
                                        : random_values(static_cast<std::size_t>(s.n) * s.k, random);
      EXPECT_EQ(exact_in_half_precision(w.data(), w.size()), half);
      PanelMatrix panels;
      panels.resize(s.n, s.k, precision);
      // In two parts, as the threads of a model's load fill it.
      panels.fill(w.data(), s.k, 0, panels.panels() / 2);
      panels.fill(w.data(), s.k, panels.panels() / 2, panels.panels());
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

TEST(WhisperMatmul, OnlyValuesThatSixteenBitFloatsHoldExactlyPassAsHalves) {
  if (!own_products_available()) GTEST_SKIP() << "this processor has no AVX-512";
  const struct {
    float value;
    bool exact;
  } cases[] = {{0.0F, true},           {-0.0F, true},
               {1.0F, true},           {-2.5F, true},
               {65504.0F, true},       {6.1035156e-05F, true},
               {5.9604645e-08F, true},  // the smallest subnormal half
               {0.1F, false},          {1.0F + 1.0F / 4096, false},
               {70000.0F, false},      {1e-9F, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // At every place of a vector and in the tail after the last whole one.
    for (const std::size_t at : {0U, 7U, 15U, 16U, 33U}) {
      std::vector<float> values(34, 0.5F);
      values[at] = c.value;
      EXPECT_EQ(exact_in_half_precision(values.data(), values.size()), c.exact) << at;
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
