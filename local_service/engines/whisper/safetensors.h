#pragma once
// A model's weights as the hub publishes them: one `model.safetensors` file (an 8-byte
// little-endian header length, a JSON header naming each tensor's type, shape and byte
// range, then the bytes). The file is mapped read-only, so the weights cost page cache that
// every dictation of the process shares; 32-bit floats are read in place, 16-bit ones
// (F16, BF16) are widened once when the tensor is first asked for.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace local_service::whisper {

struct TensorView {
  std::vector<std::int64_t> shape;
  const float* data = nullptr;
  std::size_t size() const;
};

class SafetensorsFile {
 public:
  // The sentence names the file and what is wrong with it (missing, truncated, a header
  // that is not JSON, a tensor outside the file, a type other than F32, F16 or BF16).
  static std::expected<std::unique_ptr<SafetensorsFile>, std::string> open(const std::filesystem::path& path);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  bool contains(const std::string& name) const { return entries_.contains(name); }
  // The tensor as 32-bit floats with the shape the file gives; a sentence when it is
  // missing or its shape is not `expected_shape`.
  std::expected<TensorView, std::string> tensor(const std::string& name,
                                                const std::vector<std::int64_t>& expected_shape);
  // Bytes mapped from the file (what the weights cost while loaded).
  std::size_t mapped_bytes() const { return length_; }
  // Hands the pages that lie wholly inside a tensor read in place back to the page cache,
  // once the caller holds the tensor in another form; a later read of them maps them
  // again, so nothing is lost.
  void release(const TensorView& tensor) const;

 private:
  struct Entry {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  SafetensorsFile() = default;
  std::filesystem::path path_;
  void* map_ = nullptr;
  std::size_t length_ = 0;
  std::size_t data_start_ = 0;
  std::map<std::string, Entry> entries_;
  std::mutex widened_mutex_;
  std::map<std::string, std::vector<float>> widened_;  // tensors stored in 16 bits or unaligned
};

}  // namespace local_service::whisper
