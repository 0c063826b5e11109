/*
 * Maps a safetensors file read-only and hands out its tensors as float views. open() checks the
 * JSON header and records each tensor's type, shape and byte range, and tensor() later looks a
 * name up in those entries. Aligned F32 data is viewed directly in the mapping, while other
 * readable data is widened once into a copy the object keeps. Views therefore must not outlive the
 * SafetensorsFile, whose destructor unmaps the file.
 */
#include "local_service/engines/whisper/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <nlohmann/json.hpp>

namespace local_service::whisper {
namespace {

using json = nlohmann::json;

// The bare std::unexpected converts to the result type of both open() and tensor().
std::unexpected<std::string> damaged(const std::filesystem::path& path, const std::string& why) {
  return std::unexpected("The model file " + path.string() + " is damaged: " + why + ".");
}

// Widens an IEEE half to a float by moving the sign to bit 31, rebiasing the exponent from 15 to
// 127 and shifting the mantissa from 10 to 23 bits. For example, 0x3C00 has exponent 15, which
// becomes 127, giving 1.0.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000U) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1fU;
  std::uint32_t mantissa = h & 0x3ffU;
  std::uint32_t bits = 0;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Shifts the mantissa left until its implicit leading bit appears, lowering the exponent
      // each time. For 0x0001 that takes ten shifts, from 113 down to 103, which is 2^-24.
      exponent = 127 - 15 + 1;
      while ((mantissa & 0x400U) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      mantissa &= 0x3ffU;
      bits = sign | (exponent << 23) | (mantissa << 13);
    }
  } else if (exponent == 0x1f) {
    // Infinity and NaN keep an all-ones exponent; a nonzero mantissa is carried over so that NaN
    // stays NaN.
    bits = sign | 0x7f800000U | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace

// An empty shape is a scalar and gives 1; a zero dimension gives 0.
std::size_t TensorView::size() const {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

std::expected<std::unique_ptr<SafetensorsFile>, std::string> SafetensorsFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected("The model file " + path.string() + " could not be opened: " + std::strerror(errno) + ".");
  struct stat st {};
  // Eight bytes hold the header's length, so a shorter file has no header. This also keeps length
  // - 8 below from wrapping around.
  if (::fstat(fd, &st) != 0 || st.st_size < 8) {
    ::close(fd);
    return damaged(path, "it is too short");
  }
  const auto length = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED)
    return std::unexpected("The model file " + path.string() + " could not be read: " + std::strerror(errno) + ".");
  // From here the object owns the mapping, so each early return below unmaps it through the
  // destructor. The descriptor can already be closed because a mapping outlives it.
  std::unique_ptr<SafetensorsFile> file(new SafetensorsFile());
  file->path_ = path;
  file->map_ = map;
  file->length_ = length;

  const auto* bytes = static_cast<const unsigned char*>(map);
  std::uint64_t header_length = 0;
  // The length is little-endian, so the bytes are taken from the last to the first: 10 01 followed
  // by six zeros gives 0x0110, or 272.
  for (int i = 7; i >= 0; --i) header_length = (header_length << 8) | bytes[i];
  // Must come before parsing, which reads header_length bytes from the mapping; the second limit
  // caps the header at 100 MiB.
  if (header_length > length - 8 || header_length > (std::uint64_t{100} << 20))
    return damaged(path, "its header is cut off");
  file->data_start_ = 8 + static_cast<std::size_t>(header_length);
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and fails
  // the next check.
  json header = json::parse(bytes + 8, bytes + 8 + header_length, nullptr, false);
  if (!header.is_object()) return damaged(path, "its header is not readable");
  const std::size_t data_length = length - file->data_start_;
  for (const auto& [name, value] : header.items()) {
    if (name == "__metadata__") continue;
    if (!value.is_object() || !value.contains("dtype") || !value.contains("shape") || !value.contains("data_offsets"))
      return damaged(path, "the entry of " + name + " is incomplete");
    Entry entry;
    if (!value["dtype"].is_string() || !value["shape"].is_array() || !value["data_offsets"].is_array() ||
        value["data_offsets"].size() != 2)
      return damaged(path, "the entry of " + name + " is malformed");
    entry.dtype = value["dtype"].get<std::string>();
    std::size_t elements = 1;
    for (const auto& d : value["shape"]) {
      // Negative and fractional dimensions are refused here, before the conversion to an unsigned
      // integer.
      if (!d.is_number_unsigned()) return damaged(path, "the shape of " + name + " is malformed");
      const auto dim = d.get<std::uint64_t>();
      if (dim > (std::uint64_t{1} << 32)) return damaged(path, "the shape of " + name + " is too large");
      entry.shape.push_back(static_cast<std::int64_t>(dim));
      elements *= static_cast<std::size_t>(dim);
    }
    const auto& offsets = value["data_offsets"];
    if (!offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned())
      return damaged(path, "the offsets of " + name + " are malformed");
    entry.begin = offsets[0].get<std::size_t>();
    entry.end = offsets[1].get<std::size_t>();
    // Offsets count from data_start_, not from the start of the file. Checking the order first
    // makes end - begin below valid.
    if (entry.begin > entry.end || entry.end > data_length) return damaged(path, name + " lies outside the file");
    std::size_t width = 0;
    if (entry.dtype == "F32") width = 4;
    else if (entry.dtype == "F16" || entry.dtype == "BF16") width = 2;
    // An F16 tensor of shape 2 x 3 must span 12 bytes. Types of unknown width skip this check and
    // are kept, so an unused tensor of another type does not stop the file from opening; tensor()
    // refuses it if asked.
    if (width != 0 && entry.end - entry.begin != elements * width)
      return damaged(path, "the size of " + name + " does not match its shape");
    file->entries_.emplace(name, std::move(entry));
  }
  return file;
}

SafetensorsFile::~SafetensorsFile() {
  if (map_ != nullptr) ::munmap(map_, length_);
}

// Lets the system drop the memory pages behind a tensor. The view stays valid, since a later read
// brings the bytes back from the file, only more slowly.
void SafetensorsFile::release(const TensorView& tensor) const {
  const auto* begin = reinterpret_cast<const unsigned char*>(tensor.data);
  const auto* map = static_cast<const unsigned char*>(map_);
  if (begin < map || begin >= map + length_) return;  // a widened copy, not the file's bytes
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Rounds the start up and the end down, because the pages at the edges may also hold
  // neighbouring tensors. With 4096-byte pages, a range from 5000 to 20000 releases 8192 to 16384;
  // a tensor that covers no whole page releases nothing.
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const auto last = (reinterpret_cast<std::uintptr_t>(begin) + tensor.size() * sizeof(float)) / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

std::expected<TensorView, std::string> SafetensorsFile::tensor(const std::string& name,
                                                               const std::vector<std::int64_t>& expected_shape) {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return damaged(path_, "it has no tensor " + name);
  const Entry& entry = it->second;
  if (entry.shape != expected_shape)
    return damaged(path_, "the tensor " + name + " has another shape than config.json says");
  const auto* start = static_cast<const unsigned char*>(map_) + data_start_ + entry.begin;
  TensorView view{entry.shape, nullptr};
  const std::size_t elements = view.size();
  // The header can have any length, so F32 data may start at an address unfit for float reads;
  // such a tensor goes through the copy below.
  if (entry.dtype == "F32" && reinterpret_cast<std::uintptr_t>(start) % alignof(float) == 0) {
    view.data = reinterpret_cast<const float*>(start);
    return view;
  }
  if (entry.dtype != "F32" && entry.dtype != "F16" && entry.dtype != "BF16")
    return damaged(path_, "the tensor " + name + " is stored as " + entry.dtype + ", which this engine does not read");
  // Held through the conversion, so a second caller asking for the same tensor waits and then
  // finds the finished copy.
  std::lock_guard lock(widened_mutex_);
  auto& widened = widened_[name];
  // A copy of the right size is already filled. It is not resized again, so views given out
  // earlier keep pointing at valid data.
  if (widened.size() != elements) {
    widened.resize(elements);
    for (std::size_t i = 0; i < elements; ++i) {
      if (entry.dtype == "F32") {
        std::memcpy(&widened[i], start + i * 4, 4);
      } else {
        std::uint16_t h = 0;
        // memcpy reads the two bytes whatever their alignment.
        std::memcpy(&h, start + i * 2, 2);
        // BF16 is the upper half of a float, so a shift is enough: 0x3F80 becomes 0x3F800000,
        // which is 1.0.
        widened[i] =
            entry.dtype == "F16" ? half_to_float(h) : std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16);
      }
    }
  }
  view.data = widened.data();
  return view;
}

}  // namespace local_service::whisper
