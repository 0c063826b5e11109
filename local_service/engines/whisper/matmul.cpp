#include "local_service/engines/whisper/matmul.h"

// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused masked source, which
// its own uninitialised-value warnings then report from inside the header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

namespace local_service::whisper {
namespace {

#define TARGET_AVX512 __attribute__((target("avx512f")))

constexpr int kPanel = 32;  // outputs per panel: two vectors
// Rows of x per kernel call: 2 x 14 accumulators, two vectors of weights, and the row's
// input broadcast from memory fill the 32 vector registers.
constexpr int kTile = 14;
// One panel's weights for this many inputs (32 KB) stay in the first-level cache while
// the tiles of a row block pass over them.
constexpr int kDepthBlock = 256;
// The rows of x a panel meets before the next panel: 168 x 256 inputs (168 KB) stay in
// the second-level cache for the whole row of panels.
constexpr int kRowBlock = 12 * kTile;

using Tile = void (*)(int depth, const float* x, int ldx, const float* b, int ldb, float* y, int ldy, __mmask16 low,
                      __mmask16 high, bool accumulate);

// y[r][0, 32) (+)= sum over c < depth of x[r][c] * b[c][0, 32) for r < R, the columns beyond
// the masks neither read from b nor written to y.
template <int R>
TARGET_AVX512 void tile(int depth, const float* x, int ldx, const float* b, int ldb, float* y, int ldy, __mmask16 low,
                        __mmask16 high, bool accumulate) {
  __m512 acc0[R], acc1[R];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    acc0[r] = _mm512_setzero_ps();
    acc1[r] = _mm512_setzero_ps();
  }
  for (int c = 0; c < depth; ++c) {
    const float* weights = b + static_cast<std::size_t>(c) * ldb;
    const __m512 b0 = _mm512_maskz_loadu_ps(low, weights);
    const __m512 b1 = _mm512_maskz_loadu_ps(high, weights + 16);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const __m512 input = _mm512_set1_ps(x[static_cast<std::size_t>(r) * ldx + c]);
      acc0[r] = _mm512_fmadd_ps(input, b0, acc0[r]);
      acc1[r] = _mm512_fmadd_ps(input, b1, acc1[r]);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    float* row = y + static_cast<std::size_t>(r) * ldy;
    if (accumulate) {
      acc0[r] = _mm512_add_ps(acc0[r], _mm512_maskz_loadu_ps(low, row));
      acc1[r] = _mm512_add_ps(acc1[r], _mm512_maskz_loadu_ps(high, row + 16));
    }
    _mm512_mask_storeu_ps(row, low, acc0[r]);
    _mm512_mask_storeu_ps(row + 16, high, acc1[r]);
  }
}

template <std::size_t... R>
constexpr std::array<Tile, sizeof...(R) + 1> tiles_of(std::index_sequence<R...>) {
  return {nullptr, &tile<static_cast<int>(R) + 1>...};
}
constexpr auto kTiles = tiles_of(std::make_index_sequence<kTile>());

__mmask16 lanes(int count) {
  if (count <= 0) return 0;
  return count >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1U << count) - 1U);
}

// y[i][j] (i < m, j < n) = sum over c < k of x[i][c] * B[c][j], where B[c][32p + l] is
// panel(p)[c * ldb + l]: the loops of both products.
template <class Panel>
TARGET_AVX512 void blocked(const float* x, int m, int ldx, int k, int n, const Panel& panel, int ldb, float* y,
                           int ldy) {
  for (int c0 = 0; c0 < k; c0 += kDepthBlock) {
    const int depth = std::min(kDepthBlock, k - c0);
    for (int r0 = 0; r0 < m; r0 += kRowBlock) {
      const int rows = std::min(kRowBlock, m - r0);
      for (int j = 0; j < n; j += kPanel) {
        const int width = std::min(kPanel, n - j);
        const float* b = panel(j / kPanel) + static_cast<std::size_t>(c0) * ldb;
        for (int r = 0; r < rows; r += kTile) {
          const int count = std::min(kTile, rows - r);
          kTiles[static_cast<std::size_t>(count)](depth, x + static_cast<std::size_t>(r0 + r) * ldx + c0, ldx, b, ldb,
                                                  y + static_cast<std::size_t>(r0 + r) * ldy + j, ldy, lanes(width),
                                                  lanes(width - 16), c0 > 0);
        }
      }
    }
  }
}

}  // namespace

bool own_products_available() { return __builtin_cpu_supports("avx512f"); }

void PanelMatrix::assign(const float* w, int n, int k, int ldw) {
  const int panels = (n + kPanel - 1) / kPanel;
  const std::size_t size = static_cast<std::size_t>(panels) * kPanel * k;
  if (size > capacity_) {
    const std::size_t bytes = (size * sizeof(float) + 63) / 64 * 64;
    values_.reset(static_cast<float*>(std::aligned_alloc(64, bytes)));
    if (!values_) throw std::bad_alloc();
    capacity_ = size;
  }
  rows_ = n;
  columns_ = k;
  for (int p = 0; p < panels; ++p) {
    float* out = values_.get() + static_cast<std::size_t>(p) * kPanel * k;
    for (int l = 0; l < kPanel; ++l) {
      const int row = p * kPanel + l;
      if (row >= n) {
        for (int c = 0; c < k; ++c) out[static_cast<std::size_t>(c) * kPanel + l] = 0.0F;
        continue;
      }
      const float* in = w + static_cast<std::size_t>(row) * ldw;
      for (int c = 0; c < k; ++c) out[static_cast<std::size_t>(c) * kPanel + l] = in[c];
    }
  }
}

TARGET_AVX512 void multiply(const float* x, int m, int ldx, const PanelMatrix& w, int first, int last, float* y,
                            int ldy) {
  const int first_panel = first / kPanel;
  blocked(
      x, m, ldx, w.columns(), last - first, [&](int p) { return w.panel(first_panel + p); }, kPanel, y, ldy);
}

TARGET_AVX512 void multiply_rows(const float* x, int m, int ldx, const float* b, int k, int n, int ldb, float* y,
                                 int ldy) {
  blocked(
      x, m, ldx, k, n, [&](int p) { return b + static_cast<std::size_t>(p) * kPanel; }, ldb, y, ldy);
}

}  // namespace local_service::whisper
