#pragma once
// The engine's elementwise arithmetic over rows of floats: the exponentials of attention's
// softmax and the GELU of the MLPs and the convolutional stem. Each has an AVX-512 and an
// AVX2 form, used where the processor has them, and a plain form that calls std::exp and
// std::erf; the choice is made once, at first use, and a test may make another for the
// whole process. The vector forms agree with the plain one to a few units in the last place
// (whisper_vector_math_test bounds them over a table of inputs).
#include <cstddef>
#include <vector>

namespace local_service::whisper {

enum class VectorPath { plain, avx2, avx512 };

// The forms this processor can run, plain first.
std::vector<VectorPath> available_vector_paths();
// The form in use; the best this processor has unless a test chose another.
VectorPath vector_path();
// For the tests: every later call takes this form (one this processor can run).
void use_vector_path(VectorPath path);
const char* vector_path_name(VectorPath path);

// The largest of x[0, n); -infinity for n == 0.
float max_of(const float* x, std::size_t n);
// x[i] = exp(x[i] - shift) for every i < n, and their sum.
float exp_and_sum(float* x, std::size_t n, float shift);
// x[i] = x[i] / 2 * (1 + erf(x[i] / sqrt 2)) for every i < n.
void gelu(float* x, std::size_t n);

}  // namespace local_service::whisper
