#include "local_service/engines/whisper/matmul.h"

#include <sys/mman.h>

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

#define TARGET_AVX512 __attribute__((target("avx512f,f16c")))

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
// Products of at most this many rows read each panel once, straight from memory (the
// decoder's): the panel is asked for this far ahead, so that its next part is on its way
// while the kernel works on this one.
constexpr int kStreamRows = 2 * kTile;
constexpr std::size_t kStreamAhead = 32 * 1024;  // bytes
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Where the kernel finds row c of the 32 columns it multiplies by.
struct PanelOfFloats {  // a panel matrix's, zero-padded to 32 columns
  const float* b;
  TARGET_AVX512 __m512 low(int c) const { return _mm512_load_ps(b + static_cast<std::size_t>(c) * kPanel); }
  TARGET_AVX512 __m512 high(int c) const { return _mm512_load_ps(b + static_cast<std::size_t>(c) * kPanel + 16); }
  const void* at(int c) const { return b + static_cast<std::size_t>(c) * kPanel; }
};

struct PanelOfHalves {  // the same in 16-bit floats
  const std::uint16_t* b;
  TARGET_AVX512 __m512 low(int c) const {
    return _mm512_cvtph_ps(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(b + static_cast<std::size_t>(c) * kPanel)));
  }
  TARGET_AVX512 __m512 high(int c) const {
    return _mm512_cvtph_ps(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(b + static_cast<std::size_t>(c) * kPanel + 16)));
  }
  const void* at(int c) const { return b + static_cast<std::size_t>(c) * kPanel; }
};

struct RowsOfFloats {  // rows ldb apart, of which the masks' columns are read
  const float* b;
  int ldb;
  __mmask16 low_lanes, high_lanes;
  TARGET_AVX512 __m512 low(int c) const {
    return _mm512_maskz_loadu_ps(low_lanes, b + static_cast<std::size_t>(c) * ldb);
  }
  TARGET_AVX512 __m512 high(int c) const {
    return _mm512_maskz_loadu_ps(high_lanes, b + static_cast<std::size_t>(c) * ldb + 16);
  }
  const void* at(int c) const { return b + static_cast<std::size_t>(c) * ldb; }
};

// y[r][0, 32) (+)= sum over c < depth of x[r][c] * B[c][0, 32) for r < R; y's columns
// beyond the masks are not written.
template <int R, class B, bool Stream>
TARGET_AVX512 void tile(int depth, const float* x, int ldx, B b, float* y, int ldy, __mmask16 low, __mmask16 high,
                        bool accumulate) {
  __m512 acc0[R], acc1[R];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    acc0[r] = _mm512_setzero_ps();
    acc1[r] = _mm512_setzero_ps();
  }
  for (int c = 0; c < depth; ++c) {
    if constexpr (Stream) {
      _mm_prefetch(static_cast<const char*>(b.at(c)) + kStreamAhead, _MM_HINT_T0);
    }
    const __m512 b0 = b.low(c);
    const __m512 b1 = b.high(c);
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

template <class B, bool Stream>
using Tile = void (*)(int, const float*, int, B, float*, int, __mmask16, __mmask16, bool);

template <class B, bool Stream, std::size_t... R>
constexpr std::array<Tile<B, Stream>, sizeof...(R) + 1> tiles_of(std::index_sequence<R...>) {
  return {nullptr, &tile<static_cast<int>(R) + 1, B, Stream>...};
}
template <class B, bool Stream>
constexpr auto kTiles = tiles_of<B, Stream>(std::make_index_sequence<kTile>());

__mmask16 lanes(int count) {
  if (count <= 0) return 0;
  return count >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1U << count) - 1U);
}

// y[i][j] (i < m, j < n) = sum over c < k of x[i][c] * B[c][j], where panel(p, c0) gives
// the columns [32p, 32p + 32) of B from row c0 on: the loops of both products.
template <bool Stream, class Panel>
TARGET_AVX512 void blocked(const float* x, int m, int ldx, int k, int n, const Panel& panel, float* y, int ldy) {
  using B = decltype(panel(0, 0, 0));
  // Rows that meet a panel once need no blocks of its depth: it streams through once.
  const int block = Stream ? k : kDepthBlock;
  for (int c0 = 0; c0 < k; c0 += block) {
    const int depth = std::min(block, k - c0);
    for (int r0 = 0; r0 < m; r0 += kRowBlock) {
      const int rows = std::min(kRowBlock, m - r0);
      for (int j = 0; j < n; j += kPanel) {
        const int width = std::min(kPanel, n - j);
        const B b = panel(j / kPanel, c0, width);
        for (int r = 0; r < rows; r += kTile) {
          const int count = std::min(kTile, rows - r);
          kTiles<B, Stream>[static_cast<std::size_t>(count)](depth, x + static_cast<std::size_t>(r0 + r) * ldx + c0,
                                                             ldx, b, y + static_cast<std::size_t>(r0 + r) * ldy + j,
                                                             ldy, lanes(width), lanes(width - 16), c0 > 0);
        }
      }
    }
  }
}

template <class Panel>
TARGET_AVX512 void blocked_any(const float* x, int m, int ldx, int k, int n, const Panel& panel, float* y, int ldy) {
  if (m <= kStreamRows) {
    blocked<true>(x, m, ldx, k, n, panel, y, ldy);
  } else {
    blocked<false>(x, m, ldx, k, n, panel, y, ldy);
  }
}

TARGET_AVX512 void to_halves(const float* in, std::uint16_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm512_cvtps_ph(_mm512_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  for (; i < n; ++i) out[i] = _cvtss_sh(in[i], _MM_FROUND_TO_NEAREST_INT);
}

TARGET_AVX512 bool halves_exact(const float* values, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 v = _mm512_loadu_ps(values + i);
    const __m512 back = _mm512_cvtph_ps(_mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    if (_mm512_cmp_ps_mask(v, back, _CMP_EQ_OQ) != 0xffff) return false;
  }
  for (; i < n; ++i) {
    if (_cvtsh_ss(_cvtss_sh(values[i], _MM_FROUND_TO_NEAREST_INT)) != values[i]) return false;
  }
  return true;
}

}  // namespace

bool own_products_available() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("f16c"); }

bool exact_in_half_precision(const float* values, std::size_t n) {
  return own_products_available() && halves_exact(values, n);
}

void PanelMatrix::assign(const float* w, int n, int k, int ldw) {
  resize(n, k, Precision::single);
  fill(w, ldw, 0, panels());
}

void PanelMatrix::resize(int n, int k, Precision precision) {
  const std::size_t element = precision == Precision::half ? sizeof(std::uint16_t) : sizeof(float);
  const std::size_t bytes = (static_cast<std::size_t>((n + kPanel - 1) / kPanel) * kPanel * k * element + 63) / 64 * 64;
  if (bytes > capacity_) {
    // Large matrices on huge pages: a product reads them from end to end, a page walk
    // for every 4 KB would cost it.
    const std::size_t align = bytes >= kHugePage ? kHugePage : 64;
    const std::size_t size = (bytes + align - 1) / align * align;
    values_.reset(static_cast<std::byte*>(std::aligned_alloc(align, size)));
    if (!values_) throw std::bad_alloc();
    if (align == kHugePage) ::madvise(values_.get(), size, MADV_HUGEPAGE);
    capacity_ = size;
  }
  rows_ = n;
  columns_ = k;
  precision_ = precision;
}

void PanelMatrix::fill(const float* w, int ldw, int first, int last) {
  const int k = columns_;
  std::unique_ptr<float[]> singles(precision_ == Precision::half ? new float[static_cast<std::size_t>(kPanel) * k]
                                                                 : nullptr);
  for (int p = first; p < last; ++p) {
    float* out =
        singles ? singles.get() : reinterpret_cast<float*>(values_.get()) + static_cast<std::size_t>(p) * kPanel * k;
    for (int l = 0; l < kPanel; ++l) {
      const int row = p * kPanel + l;
      if (row >= rows_) {
        for (int c = 0; c < k; ++c) out[static_cast<std::size_t>(c) * kPanel + l] = 0.0F;
        continue;
      }
      const float* in = w + static_cast<std::size_t>(row) * ldw;
      for (int c = 0; c < k; ++c) out[static_cast<std::size_t>(c) * kPanel + l] = in[c];
    }
    if (singles) {
      to_halves(out, reinterpret_cast<std::uint16_t*>(values_.get()) + static_cast<std::size_t>(p) * kPanel * k,
                static_cast<std::size_t>(kPanel) * k);
    }
  }
}

TARGET_AVX512 void multiply(const float* x, int m, int ldx, const PanelMatrix& w, int first, int last, float* y,
                            int ldy) {
  const int first_panel = first / kPanel;
  const std::size_t panel_size = static_cast<std::size_t>(kPanel) * w.columns();
  if (w.precision() == PanelMatrix::Precision::half) {
    const auto* values = static_cast<const std::uint16_t*>(w.data());
    blocked_any(
        x, m, ldx, w.columns(), last - first,
        [&](int p, int c0, int) {
          return PanelOfHalves{values + (first_panel + p) * panel_size + static_cast<std::size_t>(c0) * kPanel};
        },
        y, ldy);
    return;
  }
  const auto* values = static_cast<const float*>(w.data());
  blocked_any(
      x, m, ldx, w.columns(), last - first,
      [&](int p, int c0, int) {
        return PanelOfFloats{values + (first_panel + p) * panel_size + static_cast<std::size_t>(c0) * kPanel};
      },
      y, ldy);
}

TARGET_AVX512 void multiply_rows(const float* x, int m, int ldx, const float* b, int k, int n, int ldb, float* y,
                                 int ldy) {
  blocked<false>(
      x, m, ldx, k, n,
      [&](int p, int c0, int width) {
        return RowsOfFloats{b + static_cast<std::size_t>(c0) * ldb + static_cast<std::size_t>(p) * kPanel, ldb,
                            lanes(width), lanes(width - 16)};
      },
      y, ldy);
}

}  // namespace local_service::whisper
