// The engine's vector forms of exp and GELU against std::exp and std::erf, in every form
// this processor runs, over a table of inputs that covers the polynomials' intervals, their
// ends, the underflow and the tails, with lengths that leave every remainder of a vector.
#include "local_service/engines/whisper/vector_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace local_service::whisper {
namespace {

// Restores the form chosen for the process when a test ends.
class EachVectorPath : public ::testing::Test {
 protected:
  void TearDown() override { use_vector_path(before_); }
  VectorPath before_ = vector_path();
};

std::vector<float> table(float low, float high, std::size_t count, unsigned seed) {
  std::vector<float> values;
  for (std::size_t i = 0; i < count; ++i)
    values.push_back(low + (high - low) * static_cast<float>(i) / static_cast<float>(count - 1));
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> any(low, high);
  for (std::size_t i = 0; i < count; ++i) values.push_back(any(random));
  return values;
}

// Relative error in units of float's epsilon, with values under `floor` compared absolutely.
double error_in_eps(double got, double want, double floor) {
  const double scale = std::max(std::abs(want), floor);
  return std::abs(got - want) / scale / std::numeric_limits<float>::epsilon();
}

TEST_F(EachVectorPath, ExpAgreesWithStdExpToAFewUnitsInTheLastPlace) {
  std::vector<float> inputs = table(-87.0F, 88.0F, 20001, 1);
  for (const float edge : {0.0F, -0.0F, 1e-8F, -1e-8F, 0.34657359F, -0.34657359F, 0.5F, -0.5F, -87.33F, 88.0F})
    inputs.push_back(edge);
  for (const VectorPath path : available_vector_paths()) {
    SCOPED_TRACE(vector_path_name(path));
    use_vector_path(path);
    std::vector<float> values = inputs;
    exp_and_sum(values.data(), values.size(), 0.0F);
    double worst = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i)
      worst = std::max(worst, error_in_eps(values[i], std::exp(static_cast<double>(inputs[i])), 0));
    EXPECT_LT(worst, 3.0);
    // Far below the peak is nothing, as softmax needs, and never a NaN.
    std::vector<float> tiny{-88.0F, -100.0F, -1e4F, -std::numeric_limits<float>::infinity()};
    exp_and_sum(tiny.data(), tiny.size(), 0.0F);
    for (const float value : tiny) EXPECT_LE(value, 1.2e-38F);
  }
}

TEST_F(EachVectorPath, GeluAgreesWithTheErfFormOnBothSidesAndInTheTails) {
  std::vector<float> inputs = table(-12.0F, 12.0F, 40001, 2);
  const std::vector<float> near_zero = table(-1e-3F, 1e-3F, 2001, 3);
  inputs.insert(inputs.end(), near_zero.begin(), near_zero.end());
  for (const float edge : {0.0F, -0.0F, 40.0F, -40.0F, 1e30F, -1e30F}) inputs.push_back(edge);
  for (const VectorPath path : available_vector_paths()) {
    SCOPED_TRACE(vector_path_name(path));
    use_vector_path(path);
    std::vector<float> values = inputs;
    gelu(values.data(), values.size());
    double worst_absolute = 0, worst_excess = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const double x = inputs[i];
      const double want = 0.5 * x * std::erfc(-x / std::sqrt(2.0));
      ASSERT_FALSE(std::isnan(values[i])) << inputs[i];
      worst_absolute = std::max(worst_absolute, error_in_eps(values[i], want, std::max(1.0, std::abs(x))));
      // The vector forms keep the relative precision of the negative tail too, as far as the
      // rounding of x / sqrt 2 allows (erfc's condition there is about x^2); below 1e-30 a
      // GELU adds nothing to the row it belongs to.
      worst_excess = std::max(worst_excess, error_in_eps(values[i], want, 1e-30) / (6.0 + x * x));
    }
    EXPECT_LT(worst_absolute, 2.0);
    // The plain form, 1 + erf in floats, leaves the tail to cancellation.
    if (path != VectorPath::plain) {
      EXPECT_LT(worst_excess, 1.0);
    }
  }
}

TEST_F(EachVectorPath, EveryLengthIsTakenWholeAndNothingPastItIsTouched) {
  std::mt19937 random(4);
  std::normal_distribution<float> gauss(0.0F, 3.0F);
  for (const VectorPath path : available_vector_paths()) {
    SCOPED_TRACE(vector_path_name(path));
    use_vector_path(path);
    for (std::size_t n = 0; n <= 40; ++n) {
      SCOPED_TRACE(n);
      std::vector<float> row(n + 1);
      for (auto& value : row) value = gauss(random);
      row[n] = 1234.5F;  // past the end: a guard
      const std::vector<float> original = row;
      float peak = -std::numeric_limits<float>::infinity();
      for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, original[i]);
      EXPECT_EQ(max_of(row.data(), n), peak);

      const float sum = exp_and_sum(row.data(), n, peak);
      double want_sum = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double want = std::exp(static_cast<double>(original[i] - peak));
        want_sum += want;
        EXPECT_NEAR(row[i], want, 4e-7 * want) << i;
      }
      EXPECT_NEAR(sum, want_sum, 1e-6 * std::max(1.0, want_sum));
      EXPECT_EQ(row[n], 1234.5F);

      row = original;
      gelu(row.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        const double x = original[i];
        EXPECT_NEAR(row[i], 0.5 * x * std::erfc(-x / std::sqrt(2.0)), 1e-6 * std::max(1.0, std::abs(x))) << i;
      }
      EXPECT_EQ(row[n], 1234.5F);
    }
  }
}

}  // namespace
}  // namespace local_service::whisper
