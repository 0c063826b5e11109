/*
 * Runs a Whisper encoder-decoder transformer on the CPU from a folder's config.json and
 * model.safetensors. The weights are loaded once, rearranged into panels where the processor has
 * the AVX-512 products, and then only read. For a window of audio, encode turns a log-mel
 * spectrogram into encoder output, start projects that output into the decoder's cross-attention
 * keys and values, and repeated decode calls add tokens and return logits. What changes between
 * calls lives in the DecoderState, whose length marks how many cache rows are filled. The heavy
 * loops go through split or run_tasks, and their tasks write disjoint parts of the output.
 */
#include "local_service/engines/whisper/model.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "local_service/engines/whisper/matmul.h"
#include "local_service/engines/whisper/vector_math.h"
#include "local_service/engines/whisper/workers.h"

namespace local_service::whisper {
namespace {

using json = nlohmann::json;
using Shape = std::vector<std::int64_t>;

// `why` completes a sentence whose subject is the file name, and the full stop is added here, so
// callers pass a predicate without one.
std::unexpected<std::string> config_fault(const std::filesystem::path& path, const std::string& why) {
  return std::unexpected("The model's " + path.filename().string() + " in " + path.parent_path().string() + " " + why +
                         ".");
}

// Below this many multiply-adds a loop is not worth splitting across threads.
constexpr double kSplitWork = 1 << 20;

// Splits [0, n) into about `parts` ranges of whole multiples of `grain` and runs them.
void split(int n, int grain, double work, const std::function<void(int, int)>& range) {
  // Two ranges per thread leave spare ones to even out threads that run at different speeds. A
  // small job becomes one range that covers all of n.
  const int parts = work < kSplitWork ? 1 : compute_threads() * 2;
  const int chunks = std::max(1, std::min(parts, (n + grain - 1) / grain));
  // Rounding the step up to the grain can leave fewer ranges than chunks, so the count is taken
  // from the step again. With n = 1500, grain 14 and 16 parts, 1500 / 16 rounds up to 94 and then
  // to 98: 16 ranges, the last one of 30. n must be positive, as a step of zero would be the
  // divisor below.
  const int step = ((n + chunks - 1) / chunks + grain - 1) / grain * grain;
  const int count = (n + step - 1) / step;
  run_tasks(count, [&](int i) { range(i * step, std::min(n, (i + 1) * step)); });
}

}  // namespace

// A weight matrix of outputs x inputs: as the file stores it, and in panels where the own
// products run (the file's pages then go back to the page cache).
struct Model::Weight {
  // Row i holds the weights of output i. The pointer stays set after the panels are made, because
  // the token embedding is still looked up through it.
  const float* rows = nullptr;
  // Left empty where the own products do not run, which is how linear knows to call BLAS on `rows`
  // instead.
  PanelMatrix panels;
};

namespace {

using Weight = Model::Weight;

// How a weight matrix is multiplied: by many rows at once (the encoder's positions) or a
// few (the decoder's tokens).
enum class Use { many_rows, few_rows };

// Rows of x from which a product is split along them (each task with all the weights)
// rather than along the outputs (each task with its own part of the weights).
constexpr int kRowSplit = 128;
// Splitting rows at multiples of this leaves a partly filled kernel call to the last range alone.
// It affects speed, not results.
constexpr int kRowGrain = 14;  // the own products' rows per kernel call

// Takes both a row and a column range so that a task touches just the part of y it has computed
// itself, whichever way linear split the product. A null b means the projection has no bias, as
// for the attention keys and the logits.
void add_bias(float* y, int first_row, int last_row, int out, const float* b, int first, int last) {
  if (b == nullptr) return;
  for (int i = first_row; i < last_row; ++i) {
    float* row = y + static_cast<std::size_t>(i) * out;
    for (int j = first; j < last; ++j) row[j] += b[j];
  }
}

// y[n x out] = x[n x in] * w[out x in]^T (+ b).
void linear(const float* x, int n, int in, const Weight& w, const float* b, int out, float* y) {
  // The count of multiply-adds, in double because the product of the three can exceed an int: 1500
  // x 1280 x 5120 is about 9.8e9.
  const double work = static_cast<double>(n) * in * out;
  if (!w.panels.empty() && n >= kRowSplit) {
    split(n, kRowGrain, work, [&](int first, int last) {
      // This range writes whole rows of y, so the output range is 0 to out and only the row
      // pointers move.
      multiply(x + static_cast<std::size_t>(first) * in, last - first, in, w.panels, 0, out,
               y + static_cast<std::size_t>(first) * out, out);
      add_bias(y, first, last, out, b, 0, out);
    });
    return;
  }
  // Few rows, or no panels: the outputs are divided instead. The grain of 32 is a requirement, not
  // a tuning: multiply finds its first panel as first / 32, so a range starting elsewhere would
  // read the wrong weights.
  split(out, 32, work, [&](int first, int last) {
    if (!w.panels.empty()) {
      // multiply stores output j at column j - first, hence y + first. The row stride stays the
      // full `out`, so tasks fill side-by-side column bands of the same rows.
      multiply(x, n, in, w.panels, first, last, y + first, out);
    } else {
      const int width = last - first;
      const float* part = w.rows + static_cast<std::size_t>(first) * in;
      // One row of x is a plain matrix-vector product, the usual case when the decoder takes one
      // token. The result is the same as the general call below.
      if (n == 1) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, width, in, 1.0F, part, in, x, 1, 0.0F, y + first, 1);
      } else {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, width, in, 1.0F, x, in, part, in, 0.0F, y + first, out);
      }
    }
    add_bias(y, 0, n, out, b, first, last);
  });
}

// Normalises each of n rows of d values to zero mean and unit variance, then applies the learned
// gain and bias. The sums run in double so that adding up a long row loses little precision.
void layer_norm(const float* x, int n, int d, const float* gain, const float* bias, float* y) {
  split(n, 1, static_cast<double>(n) * d * 4, [&](int first, int last) {
    for (int i = first; i < last; ++i) {
      const float* row = x + static_cast<std::size_t>(i) * d;
      float* out = y + static_cast<std::size_t>(i) * d;
      double mean = 0;
      for (int j = 0; j < d; ++j) mean += row[j];
      mean /= d;
      double variance = 0;
      for (int j = 0; j < d; ++j) {
        const double c = row[j] - mean;
        variance += c * c;
      }
      variance /= d;
      // The 1e-5 inside the root keeps the scale finite for a row of equal values: variance 0
      // gives a scale of about 316, the differences from the mean are 0, and the output is simply
      // the bias.
      const auto scale = static_cast<float>(1.0 / std::sqrt(variance + 1e-5));
      const auto m = static_cast<float>(mean);
      for (int j = 0; j < d; ++j) out[j] = (row[j] - m) * scale * gain[j] + bias[j];
    }
  });
}

// Applies GELU in place, treating x as one flat run since the function works on single values. n
// must fit an int, which split counts in.
void gelu_all(float* x, std::size_t n) {
  split(static_cast<int>(n), 1024, static_cast<double>(n) * 4,
        [&](int first, int last) { gelu(x + first, static_cast<std::size_t>(last - first)); });
}

// Query rows per attention task: their scores against every key of one head stay in the
// core's own cache between the two products.
constexpr int kQueryBlock = 64;

// out[n x d] = softmax(q k^T) v per head, q already scaled; q, k, v rows of d values with the
// heads side by side. With `causal`, query i (at position first + i) sees keys 0..first + i.
// The tasks are (head, block of query rows) pairs; each row's softmax is left unnormalised
// until its hd outputs are written, which costs hd divisions instead of m.
void attention(const float* q, int n, const float* k, const float* v, int m, int d, int heads, bool causal, int first,
               float* out) {
  // The heads share a row of d values, head h owning columns [h * hd, (h + 1) * hd). The division
  // must leave no remainder, which load_model_config checks.
  const int hd = d / heads;
  // Parts are numbered head by head. With n = 130 there are 3 blocks per head, so part 7 is head
  // 2, block 1, which is query rows 64 to 127; block 2 of a head has the 2 rows left over.
  const int blocks = (n + kQueryBlock - 1) / kQueryBlock;
  const int parts = heads * blocks;
  const double work = static_cast<double>(n) * m * d * 2;
  const int tasks = work < kSplitWork ? 1 : parts;
  run_tasks(tasks, [&](int task) {
    // Kept per thread so that a decode step does not allocate for each part. Old contents do no
    // harm: the first product has beta 0 and overwrites the rows x keys values in use.
    thread_local std::vector<float> scores;
    float inverse[kQueryBlock];
    // Small work runs as one task that loops over all the parts; otherwise a task handles exactly
    // the part of its own number.
    for (int part = tasks == 1 ? 0 : task; part < (tasks == 1 ? parts : task + 1); ++part) {
      const int h = part / blocks;
      const int row0 = (part % blocks) * kQueryBlock;
      const int rows = std::min(kQueryBlock, n - row0);
      const int keys = causal ? std::min(m, first + row0 + rows) : m;  // the most any row of the block sees
      scores.resize(static_cast<std::size_t>(rows) * keys);
      const float* q_rows = q + static_cast<std::size_t>(row0) * d + h * hd;
      float* out_rows = out + static_cast<std::size_t>(row0) * d + h * hd;
      // Scores of this block's queries against the keys of one head. The strides of q and k are d,
      // which steps over the other heads' columns.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, keys, hd, 1.0F, q_rows, d, k + h * hd, d, 0.0F,
                  scores.data(), keys);
      for (int i = 0; i < rows; ++i) {
        float* row = scores.data() + static_cast<std::size_t>(i) * keys;
        // With first = 10 and three new tokens, m is 13 and the rows see 11, 12 and 13 keys: a
        // token sees itself and what came before it.
        const int visible = causal ? std::min(keys, first + row0 + i + 1) : keys;
        const float peak = max_of(row, static_cast<std::size_t>(visible));
        // Only the visible scores enter the sum. Dividing by it can wait until after the second
        // product because that product is linear in the scores.
        inverse[i] = 1.0F / exp_and_sum(row, static_cast<std::size_t>(visible), peak);
        // The keys past `visible` still hold raw scores from the rectangular product. They must
        // become zero, or the second product would mix later tokens' values into this row.
        std::fill(row + visible, row + keys, 0.0F);
      }
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, hd, keys, 1.0F, scores.data(), keys, v + h * hd, d,
                  0.0F, out_rows, d);
      for (int i = 0; i < rows; ++i) {
        float* row = out_rows + static_cast<std::size_t>(i) * d;
        for (int j = 0; j < hd; ++j) row[j] *= inverse[i];
      }
    }
  });
}

// Query rows per block of the own products' attention: 4 kernel calls deep, and their
// scores against 1500 keys (336 KB) stay in the core's second-level cache.
constexpr int kOwnQueryBlock = 4 * kRowGrain;

// The encoder's attention with the own products: one task per head, which lays out that
// head's keys in panels once and then takes its queries a block at a time.
void attention_by_heads(const float* q, int n, const float* k, const float* v, int m, int d, int heads, float* out) {
  // Does the same calculation as attention without a mask. The tasks can run at once because a
  // head writes only its own hd columns of out.
  const int hd = d / heads;
  run_tasks(heads, [&](int h) {
    // Kept per thread so that later heads and layers reuse the storage; assign allocates again
    // only when the matrix outgrows it.
    thread_local PanelMatrix keys;
    thread_local std::vector<float> scores;
    float inverse[kOwnQueryBlock];
    // Takes the m key rows, d apart, as a matrix of m outputs by hd inputs. A multiply by it
    // therefore gives a query's score against each key, laid out as one row of m.
    keys.assign(k + h * hd, m, hd, d);
    scores.resize(static_cast<std::size_t>(kOwnQueryBlock) * m);
    for (int row0 = 0; row0 < n; row0 += kOwnQueryBlock) {
      const int rows = std::min(kOwnQueryBlock, n - row0);
      float* out_rows = out + static_cast<std::size_t>(row0) * d + h * hd;
      multiply(q + static_cast<std::size_t>(row0) * d + h * hd, rows, d, keys, 0, m, scores.data(), m);
      for (int i = 0; i < rows; ++i) {
        float* row = scores.data() + static_cast<std::size_t>(i) * m;
        // As in attention, the row is left unnormalised and the inverse of its sum is applied to
        // the hd outputs below.
        inverse[i] = 1.0F / exp_and_sum(row, static_cast<std::size_t>(m), max_of(row, static_cast<std::size_t>(m)));
      }
      // The values are read in place. Their rows are used by one product per query block, and
      // multiply_rows accepts any stride, here d.
      multiply_rows(scores.data(), rows, m, v + h * hd, m, hd, d, out_rows, d);
      for (int i = 0; i < rows; ++i) {
        float* row = out_rows + static_cast<std::size_t>(i) * d;
        for (int j = 0; j < hd; ++j) row[j] *= inverse[i];
      }
    }
  });
}

}  // namespace

// One transformer layer's tensors. The pointers are borrowed from the model's file_ and not freed
// here. In the names, g is a layer norm's gain and b a bias; the key projections have no bias
// pointer because the model has none.
struct Model::Layer {
  // self-attention
  const float *attn_ln_g, *attn_ln_b, *q_b, *v_b, *o_b;
  Weight q_w, k_w, v_w, o_w;
  // cross-attention (decoder only)
  const float *cross_ln_g = nullptr, *cross_ln_b = nullptr, *cq_b = nullptr, *cv_b = nullptr, *co_b = nullptr;
  // Stay empty in an encoder layer, where encode never reads them.
  Weight cq_w, ck_w, cv_w, co_w;
  // feed-forward
  const float *mlp_ln_g, *mlp_ln_b, *fc1_b, *fc2_b;
  Weight fc1_w, fc2_w;
};

// The tensors outside the layers, and the layers in the order they run. The decoder's index is
// also the index into the DecoderState's caches.
struct Model::Weights {
  const float *conv1_b, *conv2_b, *encoder_positions, *encoder_ln_g, *encoder_ln_b;
  Weight conv1_w, conv2_w;
  const float *token_embedding, *decoder_positions, *decoder_ln_g, *decoder_ln_b;
  Weight logits_w;  // the token embedding, read as the output projection
  std::vector<Layer> encoder, decoder;
};

// Checks what the engine relies on before the weights are touched: the model type, GELU, unscaled
// embeddings and the dimensions. The tensor shapes that load asks for are built from the numbers
// returned here.
std::expected<ModelConfig, std::string> load_model_config(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return config_fault(path, "is missing");
  // Parsing without exceptions gives a discarded value on bad JSON, which is not an object, so the
  // next test covers both broken and unexpected content.
  json j = json::parse(in, nullptr, false);
  if (!j.is_object()) return config_fault(path, "is not readable");
  if (j.value("model_type", std::string()) != "whisper")
    return config_fault(path, "describes a model of another kind (\"" + j.value("model_type", std::string("none")) +
                                  "\"), not Whisper");
  if (j.value("activation_function", std::string("gelu")) != "gelu")
    return config_fault(path, "names an activation this engine does not know");
  if (j.value("scale_embedding", false)) return config_fault(path, "asks for scaled embeddings, which Whisper has not");
  ModelConfig c;
  // Reads a required dimension. A missing key, a value that is not an integer, zero, a negative
  // number or one above 2^20 counts as a failure, and the caller reports them all with one
  // sentence.
  const auto number = [&](const char* key, int& field) {
    if (!j.contains(key) || !j[key].is_number_integer()) return false;
    field = j[key].get<int>();
    return field > 0 && field <= (1 << 20);
  };
  if (!number("d_model", c.d_model) || !number("encoder_layers", c.encoder_layers) ||
      !number("encoder_attention_heads", c.encoder_heads) || !number("encoder_ffn_dim", c.encoder_ffn) ||
      !number("decoder_layers", c.decoder_layers) || !number("decoder_attention_heads", c.decoder_heads) ||
      !number("decoder_ffn_dim", c.decoder_ffn) || !number("num_mel_bins", c.n_mels) ||
      !number("vocab_size", c.vocab_size) || !number("max_source_positions", c.max_source_positions) ||
      !number("max_target_positions", c.max_target_positions))
    return config_fault(path, "lacks the model's dimensions");
  // A row is cut into equal heads by integer division: width 1280 with 20 heads gives 64 each. A
  // remainder would leave columns that no head computes.
  if (c.d_model % c.encoder_heads != 0 || c.d_model % c.decoder_heads != 0)
    return config_fault(path, "gives heads that do not divide the model's width");
  return c;
}

// Defined here, after Layer and Weights are complete, because destroying the owning pointer to
// Weights needs the full type.
Model::~Model() = default;

// Counts the weight file's mapping and not the memory of the panels; it is 0 when no file is held.
std::size_t Model::weight_bytes() const { return file_ ? file_->mapped_bytes() : 0; }

// Builds the model in dependency order: the configuration gives the shapes, the file gives the
// tensors, and the matrices are then put into panels. A failure returns a sentence, and the
// half-built model is dropped.
std::expected<std::unique_ptr<Model>, std::string> Model::load(const std::filesystem::path& folder) {
  auto config = load_model_config(folder / "config.json");
  if (!config) return std::unexpected(config.error());
  auto file = SafetensorsFile::open(folder / "model.safetensors");
  if (!file) return std::unexpected(file.error());
  std::unique_ptr<Model> model(new Model());
  model->config_ = *config;
  // The file moves into the model before any tensor is looked up, so the weight pointers refer to
  // a file that lives as long as the model.
  model->file_ = std::move(*file);
  model->weights_ = std::make_unique<Weights>();
  const ModelConfig& c = model->config_;
  SafetensorsFile& f = *model->file_;
  Weights& w = *model->weights_;
  std::string fault;
  // Remembers the first fault and returns null from then on, so the long list of tensors below
  // needs no check per line. The one test at the end of load reports it.
  const auto get = [&](const std::string& name, const Shape& shape) -> const float* {
    if (!fault.empty()) return nullptr;
    auto t = f.tensor(name, shape);
    if (!t) {
      fault = t.error();
      return nullptr;
    }
    return t->data;
  };
  // The own products take the weight matrices in panels, made now; the file's pages of
  // them go back to the page cache (only the token embedding's rows are read again, a few
  // for each token).
  model->own_products_ = own_products_available() && vector_path() == VectorPath::avx512;
  // The decoder's products wait for memory, so its matrices are kept in 16-bit floats
  // where that loses nothing; the encoder's are kept as they are.
  const auto matrix = [&](const std::string& name, const Shape& shape, Use use = Use::many_rows) {
    Weight weight;
    weight.rows = get(name, shape);
    // Returns without panels when the tensor is at fault, as there is nothing to copy, or when
    // BLAS will multiply by the rows as they are.
    if (weight.rows == nullptr || !model->own_products_) return weight;
    const TensorView view{shape, weight.rows};
    const auto outputs = static_cast<int>(shape[0]);
    // The dimensions after the first are flattened into inputs. A convolution weight of 1280 x 128
    // x 3 becomes 1280 outputs of 384 inputs, the order in which encode lays out its columns.
    const auto inputs = static_cast<int>(view.size() / static_cast<std::size_t>(outputs));
    const bool half = use == Use::few_rows && exact_in_half_precision(weight.rows, view.size());
    weight.panels.resize(outputs, inputs, half ? PanelMatrix::Precision::half : PanelMatrix::Precision::single);
    // Panels are independent of one another, so threads fill separate ranges of them once resize
    // has made the room.
    split(weight.panels.panels(), 1, 4.0 * static_cast<double>(view.size()),
          [&](int first, int last) { weight.panels.fill(weight.rows, inputs, first, last); });
    // Must come after the precision test and the filling, which both read the file's rows from end
    // to end.
    f.release(view);
    return weight;
  };
  const std::int64_t d = c.d_model;
  w.conv1_w = matrix("model.encoder.conv1.weight", {d, c.n_mels, 3});
  w.conv1_b = get("model.encoder.conv1.bias", {d});
  w.conv2_w = matrix("model.encoder.conv2.weight", {d, d, 3});
  w.conv2_b = get("model.encoder.conv2.bias", {d});
  w.encoder_positions = get("model.encoder.embed_positions.weight", {c.max_source_positions, d});
  w.encoder_ln_g = get("model.encoder.layer_norm.weight", {d});
  w.encoder_ln_b = get("model.encoder.layer_norm.bias", {d});
  w.logits_w = matrix("model.decoder.embed_tokens.weight", {c.vocab_size, d}, Use::few_rows);
  // Whisper ties these two: the same vocab_size x d table gives a token's input vector and, as a
  // matrix, scores the decoder's output against the vocabulary.
  w.token_embedding = w.logits_w.rows;
  w.decoder_positions = get("model.decoder.embed_positions.weight", {c.max_target_positions, d});
  w.decoder_ln_g = get("model.decoder.layer_norm.weight", {d});
  w.decoder_ln_b = get("model.decoder.layer_norm.bias", {d});
  const auto layer = [&](const std::string& prefix, std::int64_t ffn, bool cross) {
    // A decoder layer multiplies a few tokens at a time, save the encoder's output at the
    // start of a window.
    const Use use = cross ? Use::few_rows : Use::many_rows;
    Layer l{};
    l.attn_ln_g = get(prefix + "self_attn_layer_norm.weight", {d});
    l.attn_ln_b = get(prefix + "self_attn_layer_norm.bias", {d});
    l.q_w = matrix(prefix + "self_attn.q_proj.weight", {d, d}, use);
    l.q_b = get(prefix + "self_attn.q_proj.bias", {d});
    l.k_w = matrix(prefix + "self_attn.k_proj.weight", {d, d}, use);
    l.v_w = matrix(prefix + "self_attn.v_proj.weight", {d, d}, use);
    l.v_b = get(prefix + "self_attn.v_proj.bias", {d});
    l.o_w = matrix(prefix + "self_attn.out_proj.weight", {d, d}, use);
    l.o_b = get(prefix + "self_attn.out_proj.bias", {d});
    if (cross) {
      l.cross_ln_g = get(prefix + "encoder_attn_layer_norm.weight", {d});
      l.cross_ln_b = get(prefix + "encoder_attn_layer_norm.bias", {d});
      l.cq_w = matrix(prefix + "encoder_attn.q_proj.weight", {d, d}, use);
      l.cq_b = get(prefix + "encoder_attn.q_proj.bias", {d});
      // The cross-attention keys and values are projected in start, for the whole encoder output
      // at once. These two therefore take the default many_rows and stay in 32-bit floats.
      l.ck_w = matrix(prefix + "encoder_attn.k_proj.weight", {d, d});
      l.cv_w = matrix(prefix + "encoder_attn.v_proj.weight", {d, d});
      l.cv_b = get(prefix + "encoder_attn.v_proj.bias", {d});
      l.co_w = matrix(prefix + "encoder_attn.out_proj.weight", {d, d}, use);
      l.co_b = get(prefix + "encoder_attn.out_proj.bias", {d});
    }
    l.mlp_ln_g = get(prefix + "final_layer_norm.weight", {d});
    l.mlp_ln_b = get(prefix + "final_layer_norm.bias", {d});
    l.fc1_w = matrix(prefix + "fc1.weight", {ffn, d}, use);
    l.fc1_b = get(prefix + "fc1.bias", {ffn});
    l.fc2_w = matrix(prefix + "fc2.weight", {d, ffn}, use);
    l.fc2_b = get(prefix + "fc2.bias", {d});
    return l;
  };
  for (int i = 0; i < c.encoder_layers; ++i)
    w.encoder.push_back(layer("model.encoder.layers." + std::to_string(i) + ".", c.encoder_ffn, false));
  for (int i = 0; i < c.decoder_layers; ++i)
    w.decoder.push_back(layer("model.decoder.layers." + std::to_string(i) + ".", c.decoder_ffn, true));
  // Nothing has multiplied by the weights yet, so null pointers left by a fault never reach a
  // product.
  if (!fault.empty()) return std::unexpected(fault);
  return model;
}

// Takes n_mels rows of `frames` values and returns frames / 2 rows of d_model values: 3000 frames
// give 1500 positions. The result is empty when the shape does not fit or when `stop` was seen
// set, so a caller that passes `stop` should look at it to tell the two apart.
std::vector<float> Model::encode(std::span<const float> mel, int frames, const std::atomic<bool>* stop) const {
  const ModelConfig& c = config_;
  const Weights& w = *weights_;
  const int d = c.d_model;
  const int positions = frames / 2;
  // An even count makes the stride-2 convolution give exactly half as many rows, and the limit
  // keeps the position table from being read past its end.
  if (frames <= 0 || frames % 2 != 0 || positions > c.max_source_positions ||
      mel.size() != static_cast<std::size_t>(c.n_mels) * frames)
    return {};
  // Relaxed order is enough because the flag guards no other data. It is looked at once before
  // each layer, so a stop takes effect after the layer in progress.
  const auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed); };

  // conv1: kernel 3, padding 1, over the mel rows; im2col so the product is one GEMM.
  const int k1 = c.n_mels * 3;
  std::vector<float> columns(static_cast<std::size_t>(frames) * k1, 0.0F);
  for (int t = 0; t < frames; ++t) {
    float* col = columns.data() + static_cast<std::size_t>(t) * k1;
    // Gathers one frame's neighbourhood into a row with the three kernel taps of a channel side by
    // side, matching the flattened weight. The mel input keeps a channel's frames together, so
    // this also transposes it.
    for (int ch = 0; ch < c.n_mels; ++ch) {
      const float* row = mel.data() + static_cast<std::size_t>(ch) * frames;
      for (int k = 0; k < 3; ++k) {
        const int at = t + k - 1;
        // Frame 0 reads frames -1, 0 and 1, and the one outside the window counts as zero; the
        // last frame does the same on its right.
        col[ch * 3 + k] = (at >= 0 && at < frames) ? row[at] : 0.0F;
      }
    }
  }
  std::vector<float> stem(static_cast<std::size_t>(frames) * d);
  linear(columns.data(), frames, k1, w.conv1_w, w.conv1_b, d, stem.data());
  gelu_all(stem.data(), stem.size());

  // conv2: kernel 3, stride 2, padding 1.
  const int k2 = d * 3;
  // Zeroed again because the loop skips neighbours outside the window and leaves their places as
  // padding.
  columns.assign(static_cast<std::size_t>(positions) * k2, 0.0F);
  for (int t = 0; t < positions; ++t) {
    float* col = columns.data() + static_cast<std::size_t>(t) * k2;
    for (int k = 0; k < 3; ++k) {
      // Position 0 covers frames -1, 0, 1 and position 1 covers 1, 2, 3. With 3000 frames the last
      // position covers 2997 to 2999, so only the left edge needs padding.
      const int at = 2 * t + k - 1;
      if (at < 0 || at >= frames) continue;
      const float* in = stem.data() + static_cast<std::size_t>(at) * d;
      for (int ch = 0; ch < d; ++ch) col[ch * 3 + k] = in[ch];
    }
  }
  std::vector<float> x(static_cast<std::size_t>(positions) * d);
  linear(columns.data(), positions, k2, w.conv2_w, w.conv2_b, d, x.data());
  gelu_all(x.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += w.encoder_positions[i];
  columns = {};
  stem = {};

  // The usual 1 / sqrt(head width), 0.125 for heads of 64. It is applied to the queries, which
  // scales the scores equally and touches far fewer values than scaling the scores themselves.
  const float scale = 1.0F / std::sqrt(static_cast<float>(d / c.encoder_heads));
  const std::size_t n = x.size();
  // Shared by the layers, which overwrite them in full. Only x carries anything from one layer to
  // the next.
  std::vector<float> normed(n), q(n), k(n), v(n), mixed(n), projected(n);
  std::vector<float> hidden(static_cast<std::size_t>(positions) * c.encoder_ffn);
  for (const Layer& l : w.encoder) {
    if (stopped()) return {};
    layer_norm(x.data(), positions, d, l.attn_ln_g, l.attn_ln_b, normed.data());
    linear(normed.data(), positions, d, l.q_w, l.q_b, d, q.data());
    for (float& value : q) value *= scale;
    linear(normed.data(), positions, d, l.k_w, nullptr, d, k.data());
    linear(normed.data(), positions, d, l.v_w, l.v_b, d, v.data());
    // The version by heads pays for laying out the keys in panels, which needs many queries to be
    // worth it. Shorter windows and processors without the own products take the general one, with
    // no mask.
    if (own_products_ && positions >= kRowSplit) {
      attention_by_heads(q.data(), positions, k.data(), v.data(), positions, d, c.encoder_heads, mixed.data());
    } else {
      attention(q.data(), positions, k.data(), v.data(), positions, d, c.encoder_heads, false, 0, mixed.data());
    }
    linear(mixed.data(), positions, d, l.o_w, l.o_b, d, projected.data());
    // Adds the attention's output to its unnormalised input. The feed-forward part below follows
    // the same pattern: normalise a copy, transform it, add it back to x.
    for (std::size_t i = 0; i < n; ++i) x[i] += projected[i];

    layer_norm(x.data(), positions, d, l.mlp_ln_g, l.mlp_ln_b, normed.data());
    linear(normed.data(), positions, d, l.fc1_w, l.fc1_b, c.encoder_ffn, hidden.data());
    gelu_all(hidden.data(), hidden.size());
    linear(hidden.data(), positions, c.encoder_ffn, l.fc2_w, l.fc2_b, d, projected.data());
    for (std::size_t i = 0; i < n; ++i) x[i] += projected[i];
  }
  layer_norm(x.data(), positions, d, w.encoder_ln_g, w.encoder_ln_b, normed.data());
  return normed;
}

// Prepares the decoder for one window. The encoder's output does not change while its tokens are
// decoded, so the cross-attention keys and values are computed once here. `encoded` must hold
// `positions` rows of d_model values.
DecoderState Model::start(std::span<const float> encoded, int positions) const {
  const ModelConfig& c = config_;
  const int d = c.d_model;
  DecoderState state;
  state.source_positions = positions;
  // Room for the longest text the model allows, so decode writes new rows in place and never grows
  // the cache: 448 positions of 1280 values are 573440 floats for the keys of a layer, and as many
  // for the values.
  const std::size_t cache = static_cast<std::size_t>(c.max_target_positions) * d;
  const std::size_t cross = static_cast<std::size_t>(positions) * d;
  for (const Layer& l : weights_->decoder) {
    state.self_k.emplace_back(cache);
    state.self_v.emplace_back(cache);
    auto& ck = state.cross_k.emplace_back(cross);
    auto& cv = state.cross_v.emplace_back(cross);
    linear(encoded.data(), positions, d, l.ck_w, nullptr, d, ck.data());
    linear(encoded.data(), positions, d, l.cv_w, l.cv_b, d, cv.data());
  }
  return state;
}

// Runs new tokens after the state.length already cached and returns logits for the last logit_rows
// of them, vocab_size values each. Earlier tokens are not run again, since their keys and values
// are in the state. One state must not be used by two calls at once, as its caches and length are
// written here.
std::vector<float> Model::decode(DecoderState& state, std::span<const int> tokens, int logit_rows) const {
  const ModelConfig& c = config_;
  const Weights& w = *weights_;
  const int d = c.d_model;
  const int n = static_cast<int>(tokens.size());
  const int first = state.length;
  // Refused input returns before the state is touched, so its length stays as it was. An empty
  // result also comes from logit_rows = 0, where the length does advance.
  if (n == 0 || first + n > c.max_target_positions || logit_rows < 0 || logit_rows > n) return {};
  const std::size_t size = static_cast<std::size_t>(n) * d;
  std::vector<float> x(size);
  for (int i = 0; i < n; ++i) {
    // Keeps an id outside the vocabulary from reading outside the table: -1 becomes 0, and an id
    // that is too large becomes the last one.
    const int token = std::clamp(tokens[i], 0, c.vocab_size - 1);
    const float* embedding = w.token_embedding + static_cast<std::size_t>(token) * d;
    // Positions count from the start of the text, not of this call: with 4 tokens cached, the
    // first new token takes row 4.
    const float* position = w.decoder_positions + static_cast<std::size_t>(first + i) * d;
    float* row = x.data() + static_cast<std::size_t>(i) * d;
    for (int j = 0; j < d; ++j) row[j] = embedding[j] + position[j];
  }
  const float scale = 1.0F / std::sqrt(static_cast<float>(d / c.decoder_heads));
  std::vector<float> normed(size), q(size), mixed(size), projected(size);
  std::vector<float> hidden(static_cast<std::size_t>(n) * c.decoder_ffn);
  for (std::size_t li = 0; li < w.decoder.size(); ++li) {
    const Layer& l = w.decoder[li];
    float* k_cache = state.self_k[li].data();
    float* v_cache = state.self_v[li].data();
    layer_norm(x.data(), n, d, l.attn_ln_g, l.attn_ln_b, normed.data());
    linear(normed.data(), n, d, l.q_w, l.q_b, d, q.data());
    for (float& value : q) value *= scale;
    // The new keys and values go into rows first to first + n - 1 before the attention below,
    // because a token also attends to itself and to the new tokens before it.
    linear(normed.data(), n, d, l.k_w, nullptr, d, k_cache + static_cast<std::size_t>(first) * d);
    linear(normed.data(), n, d, l.v_w, l.v_b, d, v_cache + static_cast<std::size_t>(first) * d);
    // The keys are the cached rows plus the new ones, first + n in all. The rows of the cache
    // beyond that are not yet written and are not read.
    attention(q.data(), n, k_cache, v_cache, first + n, d, c.decoder_heads, true, first, mixed.data());
    linear(mixed.data(), n, d, l.o_w, l.o_b, d, projected.data());
    for (std::size_t i = 0; i < size; ++i) x[i] += projected[i];

    layer_norm(x.data(), n, d, l.cross_ln_g, l.cross_ln_b, normed.data());
    linear(normed.data(), n, d, l.cq_w, l.cq_b, d, q.data());
    for (float& value : q) value *= scale;
    // The keys and values come ready from start. No mask is needed, as a token may look at the
    // whole audio window.
    attention(q.data(), n, state.cross_k[li].data(), state.cross_v[li].data(), state.source_positions, d,
              c.decoder_heads, false, 0, mixed.data());
    linear(mixed.data(), n, d, l.co_w, l.co_b, d, projected.data());
    for (std::size_t i = 0; i < size; ++i) x[i] += projected[i];

    layer_norm(x.data(), n, d, l.mlp_ln_g, l.mlp_ln_b, normed.data());
    linear(normed.data(), n, d, l.fc1_w, l.fc1_b, c.decoder_ffn, hidden.data());
    gelu_all(hidden.data(), hidden.size());
    linear(hidden.data(), n, c.decoder_ffn, l.fc2_w, l.fc2_b, d, projected.data());
    for (std::size_t i = 0; i < size; ++i) x[i] += projected[i];
  }
  // Moved on only after the last layer, since all layers must place their rows at the same
  // `first`.
  state.length = first + n;
  // For tokens that are run just to fill the caches, this saves the final norm and the product
  // with the whole vocabulary.
  if (logit_rows == 0) return {};
  // With 4 tokens and logit_rows = 1 this is row 3, whose logits score the token that follows.
  const float* last = x.data() + static_cast<std::size_t>(n - logit_rows) * d;
  std::vector<float> out(static_cast<std::size_t>(logit_rows) * d);
  layer_norm(last, logit_rows, d, w.decoder_ln_g, w.decoder_ln_b, out.data());
  std::vector<float> logits(static_cast<std::size_t>(logit_rows) * c.vocab_size);
  linear(out.data(), logit_rows, d, w.logits_w, nullptr, c.vocab_size, logits.data());
  return logits;
}

}  // namespace local_service::whisper
