#pragma once
// Matrix products in AVX-512 for the engine's shapes. The BLAS this system ships has no
// AVX-512 kernels for the newer processors that have it and runs its AVX2 ones there; these
// run about twice as fast. A weight matrix is rearranged once, when the model loads, into
// panels of 32 of its rows; activations are read where they lie. Where the processor has no
// AVX-512 the engine keeps to BLAS and nothing here runs.
//
// Each call runs on the calling thread alone; the callers split the work.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace local_service::whisper {

// True when this processor runs the products below.
bool own_products_available();

// True when every one of the n values is a 16-bit float as well (Whisper's published
// weights are), so that a matrix of them loses nothing in half the bytes.
bool exact_in_half_precision(const float* values, std::size_t n);

// An n x k matrix W kept as panels of 32 of its rows: panel p holds, for each of the k
// columns, W[32p .. 32p + 31][column] side by side (zeros past the last row), so that the
// weights of 32 outputs for one input are two vectors. In 16-bit floats a panel costs half
// the memory and half the time to read from it, where products wait for memory (the
// decoder's, a few rows at a time); the products widen them to 32 bits exactly.
class PanelMatrix {
 public:
  enum class Precision { single, half };

  PanelMatrix() = default;
  // W of n rows of k values, row i at w + i * ldw, in 32-bit floats.
  PanelMatrix(const float* w, int n, int k, int ldw) { assign(w, n, k, ldw); }
  // The same, reusing this matrix's storage when it is large enough.
  void assign(const float* w, int n, int k, int ldw);
  // assign in two steps, so that threads may fill parts: room for n x k, then panels
  // [first, last) of panels() from W (ldw apart). Half precision rounds each value to the
  // nearest 16-bit float, which is exact where exact_in_half_precision said so.
  void resize(int n, int k, Precision precision);
  void fill(const float* w, int ldw, int first, int last);

  bool empty() const { return rows_ == 0; }
  int rows() const { return rows_; }
  int columns() const { return columns_; }
  int panels() const { return (rows_ + 31) / 32; }
  Precision precision() const { return precision_; }
  std::size_t bytes() const { return capacity_; }
  const void* data() const { return values_.get(); }

 private:
  struct Free {
    void operator()(std::byte* p) const { std::free(p); }
  };
  std::unique_ptr<std::byte[], Free> values_;
  std::size_t capacity_ = 0;  // bytes
  int rows_ = 0, columns_ = 0;
  Precision precision_ = Precision::single;
};

// y[i][j - first] = sum over c of x[i][c] * W[j][c], for i < m and first <= j < last (first
// a multiple of 32); x's rows are ldx apart, y's ldy apart.
void multiply(const float* x, int m, int ldx, const PanelMatrix& w, int first, int last, float* y, int ldy);

// y[i][j] = sum over c < k of x[i][c] * b[c][j], for i < m and j < n; b's rows are ldb
// apart (attention's values, read where they lie).
void multiply_rows(const float* x, int m, int ldx, const float* b, int k, int n, int ldb, float* y, int ldy);

}  // namespace local_service::whisper
