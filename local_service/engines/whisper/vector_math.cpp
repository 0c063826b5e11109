/*
 * Finds a maximum, takes shifted exponentials with their sum, and applies GELU over float arrays,
 * each in three forms: plain C++, AVX2 with FMA, and AVX-512. The vector forms work through whole
 * registers, then handle the leftover values separately, with exp8 and exp16 also serving the GELU
 * kernels. Every public call looks up a table of kernels through one process-wide atomic choice,
 * which is set on first use to the widest form the CPU supports and can be replaced later. Only
 * forms that pass can_run are stored there, since running another would be an illegal instruction.
 * The forms round differently, so their results need not match bit for bit.
 */
#include "local_service/engines/whisper/vector_math.h"

// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused masked source, which
// its own uninitialised-value warnings then report from inside the header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace local_service::whisper {
namespace {

// exp(x) = 2^n * exp(r) with n = round(x / ln 2) and |r| <= ln 2 / 2, ln 2 split in two so
// r keeps its low bits, and exp(r) by the Cephes single-precision polynomial (relative error
// under 2e-7 on that interval).
constexpr float kLog2e = 1.44269504088896341F;
// This is 355/512, so few significant bits that n * kLn2High is exact for the n used here. It is
// slightly more than ln 2, hence the negative kLn2Low.
constexpr float kLn2High = 0.693359375F;
constexpr float kLn2Low = -2.12194440e-4F;
// Highest power first, for Horner's scheme. The six terms form P in exp(r) = 1 + r + r^2 * P(r),
// so the last one is close to 1/2.
constexpr float kExpP[] = {1.9875691500e-4F, 1.3981999507e-3F, 8.3334519073e-3F,
                           4.1665795894e-2F, 1.6666665459e-1F, 5.0000001201e-1F};
// Below this exp(x) is no normal float; the AVX2 form gives 0 there.
constexpr float kExpLowest = -87.3365447F;
// 88 * kLog2e is about 126.96, which rounds to n = 127. Both vector forms clamp to this value, so
// larger inputs give about 1.65e38 instead of infinity.
constexpr float kExpHighest = 88.0F;  // 2^127 is the largest power the AVX2 form builds

// erfc(z) for z >= 0 as t * exp(-z^2 + P(t)) with t = 1 / (1 + z / 2), the Chebyshev fit of
// Numerical Recipes (relative error under 1.2e-7 for every z), so that
// GELU(x) = x / 2 * erfc(-x / sqrt 2) keeps its relative precision on both sides of 0.
constexpr float kInvSqrt2 = 0.70710678118654752F;
// Highest power of t first; the last entry is the constant term.
constexpr float kErfcP[] = {0.17087277F,  -0.82215223F, 1.48851587F, -1.13520398F, 0.27886807F,
                            -0.18628806F, 0.09678418F,  0.37409196F, 1.00002368F,  -1.26551223F};

// ---- Plain C++ ----------------------------------------------------------------------

float max_plain(const float* x, std::size_t n) {
  // Starting from minus infinity makes an empty array return that, and lets an array of negative
  // values return its own largest one.
  float peak = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, x[i]);
  return peak;
}

// Overwrites x with exp(x - shift) and returns the sum, which is 0 for an empty array. When shift
// is the largest value of x, no result exceeds 1: {1, 3} with shift 3 becomes {0.135, 1} and
// returns 1.135.
float exp_and_sum_plain(float* x, std::size_t n, float shift) {
  float sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - shift);
    sum += x[i];
  }
  return sum;
}

// Uses 1 + erf(x / sqrt 2), which equals the erfc(-x / sqrt 2) that the vector forms approximate.
void gelu_plain(float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.5F * x[i] * (1.0F + std::erf(x[i] * kInvSqrt2));
}

// ---- AVX2 ---------------------------------------------------------------------------

#define TARGET_AVX2 __attribute__((target("avx2,fma")))

// For x = 1, n = 1 and r = 0.307, the polynomial gives 1.359, and multiplying by 2^1 gives 2.718.
TARGET_AVX2 inline __m256 exp8(__m256 x) {
  // Despite its name, the mask is set in the lanes to keep. It must be taken before the clamp,
  // which would hide which inputs were too low.
  const __m256 underflow = _mm256_cmp_ps(x, _mm256_set1_ps(kExpLowest), _CMP_GE_OQ);
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(kExpLowest)), _mm256_set1_ps(kExpHighest));
  const __m256 n =
      _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2High), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Low), r);
  __m256 p = _mm256_set1_ps(kExpP[0]);
  for (int i = 1; i < 6; ++i) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpP[i]));
  // Adds the 1 + r part last, so the small higher-order terms are summed before they meet the 1.
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0F)));
  // Writes n + 127 into the exponent bits of a float, which makes 2^n. The clamp keeps n within
  // -126 to 127, so the field stays within 1 to 254, the range of normal numbers.
  const __m256i exponent = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_and_ps(_mm256_mul_ps(p, _mm256_castsi256_ps(exponent)), underflow);
}

// The fit holds only for z >= 0, so erfc is computed from |x| and reflected for positive x by
// erfc(-z) = 2 - erfc(z). For x = 1, erfc is 0.317, the factor 1.683 and the result 0.841; for x =
// -1 the factor stays 0.317 and the result is -0.159.
TARGET_AVX2 inline __m256 gelu8(__m256 x) {
  const __m256 sign_bit = _mm256_set1_ps(-0.0F);
  const __m256 z = _mm256_mul_ps(_mm256_andnot_ps(sign_bit, x), _mm256_set1_ps(kInvSqrt2));
  const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0F), _mm256_fmadd_ps(z, _mm256_set1_ps(0.5F), _mm256_set1_ps(1.0F)));
  __m256 p = _mm256_set1_ps(kErfcP[0]);
  for (int i = 1; i < 10; ++i) p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(kErfcP[i]));
  const __m256 erfc = _mm256_mul_ps(t, exp8(_mm256_fnmadd_ps(z, z, p)));
  const __m256 positive = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ);
  const __m256 factor = _mm256_blendv_ps(erfc, _mm256_sub_ps(_mm256_set1_ps(2.0F), erfc), positive);
  return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5F), x), factor);
}

// The last n % 8 values go through a copy, so no load or store passes the end.
TARGET_AVX2 float max_avx2(const float* x, std::size_t n) {
  __m256 peak = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) peak = _mm256_max_ps(peak, _mm256_loadu_ps(x + i));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, peak);
  float out = lanes[0];
  for (int j = 1; j < 8; ++j) out = std::max(out, lanes[j]);
  // With n = 19, two vectors cover 16 values and this loop compares the last three.
  for (; i < n; ++i) out = std::max(out, x[i]);
  return out;
}

TARGET_AVX2 float exp_and_sum_avx2(float* x, std::size_t n, float shift) {
  const __m256 s = _mm256_set1_ps(shift);
  __m256 sum = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), s));
    _mm256_storeu_ps(x + i, e);
    sum = _mm256_add_ps(sum, e);
  }
  if (i < n) {
    alignas(32) float tail[8] = {};
    std::memcpy(tail, x + i, (n - i) * sizeof(float));
    // The zero padding would become exp(-shift) and enter the sum, so lanes from n - i up are
    // cleared. set_ps takes the highest lane first, so lane j holds j; with three values left,
    // lanes 0 to 2 pass.
    const __m256 valid =
        _mm256_cmp_ps(_mm256_set_ps(7, 6, 5, 4, 3, 2, 1, 0), _mm256_set1_ps(static_cast<float>(n - i)), _CMP_LT_OQ);
    const __m256 e = _mm256_and_ps(exp8(_mm256_sub_ps(_mm256_load_ps(tail), s)), valid);
    _mm256_store_ps(tail, e);
    std::memcpy(x + i, tail, (n - i) * sizeof(float));
    sum = _mm256_add_ps(sum, e);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, sum);
  float out = 0;
  for (const float lane : lanes) out += lane;
  return out;
}

TARGET_AVX2 void gelu_avx2(float* x, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, gelu8(_mm256_loadu_ps(x + i)));
  if (i < n) {
    alignas(32) float tail[8] = {};
    std::memcpy(tail, x + i, (n - i) * sizeof(float));
    _mm256_store_ps(tail, gelu8(_mm256_load_ps(tail)));
    // Only the real values are copied back, so the padding's results are dropped and need no mask.
    std::memcpy(x + i, tail, (n - i) * sizeof(float));
  }
}

// ---- AVX-512 ------------------------------------------------------------------------

#define TARGET_AVX512 __attribute__((target("avx512f")))

// Differs from exp8 at the low end: there is no underflow mask, because exp(-104) is under half
// the smallest subnormal and so rounds to 0 by itself. Inputs between about -103 and -87.3 can
// give subnormals here where exp8 gives 0.
TARGET_AVX512 inline __m512 exp16(__m512 x) {
  // scalef builds 2^n itself, down into the subnormals and to 0 below them.
  x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-104.0F)), _mm512_set1_ps(kExpHighest));
  const __m512 n =
      _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2High), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Low), r);
  __m512 p = _mm512_set1_ps(kExpP[0]);
  for (int i = 1; i < 6; ++i) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpP[i]));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0F)));
  return _mm512_scalef_ps(p, n);
}

// The same steps as gelu8, with a mask register choosing the lanes to reflect.
TARGET_AVX512 inline __m512 gelu16(__m512 x) {
  const __m512 z = _mm512_mul_ps(_mm512_abs_ps(x), _mm512_set1_ps(kInvSqrt2));
  const __m512 t = _mm512_div_ps(_mm512_set1_ps(1.0F), _mm512_fmadd_ps(z, _mm512_set1_ps(0.5F), _mm512_set1_ps(1.0F)));
  __m512 p = _mm512_set1_ps(kErfcP[0]);
  for (int i = 1; i < 10; ++i) p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(kErfcP[i]));
  const __m512 erfc = _mm512_mul_ps(t, exp16(_mm512_fnmadd_ps(z, z, p)));
  const __mmask16 positive = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_GT_OQ);
  // Lanes outside the mask keep erfc; positive ones get 2 - erfc.
  const __m512 factor = _mm512_mask_sub_ps(erfc, positive, _mm512_set1_ps(2.0F), erfc);
  return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5F), x), factor);
}

// Sets the low count bits: 3 gives binary 111. The callers pass 1 to 15, well within the width of
// the shift.
TARGET_AVX512 inline __mmask16 first_lanes(std::size_t count) { return static_cast<__mmask16>((1U << count) - 1U); }

// The last n % 16 values are read and written under a mask, which touches no memory past
// the end.
TARGET_AVX512 float max_avx512(const float* x, std::size_t n) {
  const __m512 lowest = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  __m512 peak = lowest;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) peak = _mm512_max_ps(peak, _mm512_loadu_ps(x + i));
  // Unread lanes are filled with minus infinity, not zero, because a zero would win over an array
  // of negative values.
  if (i < n) peak = _mm512_max_ps(peak, _mm512_mask_loadu_ps(lowest, first_lanes(n - i), x + i));
  return _mm512_reduce_max_ps(peak);
}

TARGET_AVX512 float exp_and_sum_avx512(float* x, std::size_t n, float shift) {
  const __m512 s = _mm512_set1_ps(shift);
  __m512 sum = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 e = exp16(_mm512_sub_ps(_mm512_loadu_ps(x + i), s));
    _mm512_storeu_ps(x + i, e);
    sum = _mm512_add_ps(sum, e);
  }
  if (i < n) {
    const __mmask16 lanes = first_lanes(n - i);
    // The unread lanes load as 0 and come out as exp(-shift), so they are cleared again before the
    // sum.
    const __m512 e = _mm512_maskz_mov_ps(lanes, exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, x + i), s)));
    _mm512_mask_storeu_ps(x + i, lanes, e);
    sum = _mm512_add_ps(sum, e);
  }
  return _mm512_reduce_add_ps(sum);
}

TARGET_AVX512 void gelu_avx512(float* x, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(x + i, gelu16(_mm512_loadu_ps(x + i)));
  if (i < n) {
    const __mmask16 lanes = first_lanes(n - i);
    _mm512_mask_storeu_ps(x + i, lanes, gelu16(_mm512_maskz_loadu_ps(lanes, x + i)));
  }
}

// ---- The choice ---------------------------------------------------------------------

struct Kernels {
  // The three entries of a table share one instruction set and one contract: unaligned pointers
  // and any n, including 0, are accepted.
  float (*max_of)(const float*, std::size_t);
  float (*exp_and_sum)(float*, std::size_t, float);
  void (*gelu)(float*, std::size_t);
};

// Building these tables only takes addresses, so they can exist on a CPU that lacks the
// instructions; only a call through them needs the support.
constexpr Kernels kPlain{max_plain, exp_and_sum_plain, gelu_plain};
constexpr Kernels kAvx2{max_avx2, exp_and_sum_avx2, gelu_avx2};
constexpr Kernels kAvx512{max_avx512, exp_and_sum_avx512, gelu_avx512};

bool can_run(VectorPath path) {
  switch (path) {
    case VectorPath::plain:
      return true;
    case VectorPath::avx2:
      // Both features are tested because TARGET_AVX2 lets the compiler use either in those
      // functions.
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case VectorPath::avx512:
      return __builtin_cpu_supports("avx512f");
  }
  return false;
}

// Does not test the CPU; the caller must pass a path that can_run accepts.
const Kernels& kernels_of(VectorPath path) {
  switch (path) {
    case VectorPath::avx512:
      return kAvx512;
    case VectorPath::avx2:
      return kAvx2;
    case VectorPath::plain:
      break;
  }
  return kPlain;
}

VectorPath best_path() {
  // Widest first, so the first supported path wins.
  for (const VectorPath path : {VectorPath::avx512, VectorPath::avx2}) {
    if (can_run(path)) return path;
  }
  return VectorPath::plain;
}

std::atomic<int> g_chosen{-1};  // a VectorPath once chosen

// Relaxed order is enough, since the number is the only thing shared and the tables are constants.
VectorPath chosen() {
  int path = g_chosen.load(std::memory_order_relaxed);
  if (path < 0) {
    int unset = -1;
    // Stores only if the value is still unset, so a choice made meanwhile by use_vector_path is
    // not overwritten. The reload then picks up whichever value won.
    g_chosen.compare_exchange_strong(unset, static_cast<int>(best_path()));
    path = g_chosen.load(std::memory_order_relaxed);
  }
  return static_cast<VectorPath>(path);
}

const Kernels& kernels() { return kernels_of(chosen()); }

}  // namespace

// Ordered from plain to widest, and never empty because plain can run everywhere.
std::vector<VectorPath> available_vector_paths() {
  std::vector<VectorPath> paths;
  for (const VectorPath path : {VectorPath::plain, VectorPath::avx2, VectorPath::avx512}) {
    if (can_run(path)) paths.push_back(path);
  }
  return paths;
}

VectorPath vector_path() { return chosen(); }

// A path the CPU cannot run is ignored without a report; vector_path() tells which one is in
// force. The change affects the whole process from the next kernel lookup, while a call already
// running finishes on its old path.
void use_vector_path(VectorPath path) {
  if (can_run(path)) g_chosen.store(static_cast<int>(path), std::memory_order_relaxed);
}

const char* vector_path_name(VectorPath path) {
  switch (path) {
    case VectorPath::avx512:
      return "AVX-512";
    case VectorPath::avx2:
      return "AVX2";
    case VectorPath::plain:
      break;
  }
  return "plain";
}

// The table is looked up once per call, so one array is processed by a single path throughout.
float max_of(const float* x, std::size_t n) { return kernels().max_of(x, n); }
float exp_and_sum(float* x, std::size_t n, float shift) { return kernels().exp_and_sum(x, n, shift); }
void gelu(float* x, std::size_t n) { kernels().gelu(x, n); }

}  // namespace local_service::whisper
