/*
 * Walks a file from its ELF header through the program headers to the note segments, and returns
 * the first GNU build id found as hex. A failed read ends the whole search, while an oversized
 * segment is skipped and a malformed note ends only its own segment.
 */
#include "core/build_id.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace talvira {
namespace {

// 1 MiB, the cap on the program header table and on the buffer allocated for a note segment, since
// both sizes come from the file.
constexpr std::size_t kLargestHeaders = 1 << 20;

template <class T>
bool read_at(std::ifstream& in, std::uint64_t offset, T& out) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(&out), sizeof out);
  return static_cast<bool>(in);
}

std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    // High half first, so the byte 0x3f becomes "3f".
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

std::optional<std::string> elf_build_id(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in || !read_at(in, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) ||
      header.e_phnum * sizeof(Elf64_Phdr) > kLargestHeaders)
    return std::nullopt;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    if (!read_at(in, header.e_phoff + i * sizeof segment, segment)) return std::nullopt;
    if (segment.p_type != PT_NOTE || segment.p_filesz > kLargestHeaders) continue;
    std::vector<unsigned char> notes(segment.p_filesz);
    in.seekg(static_cast<std::streamoff>(segment.p_offset));
    in.read(reinterpret_cast<char*>(notes.data()), static_cast<std::streamsize>(notes.size()));
    if (!in) return std::nullopt;
    // Each note: its header, then its name and its description, each padded to 4 bytes.
    for (std::size_t at = 0; at + sizeof(Elf64_Nhdr) <= notes.size();) {
      Elf64_Nhdr note{};
      std::memcpy(&note, notes.data() + at, sizeof note);
      const std::size_t name_at = at + sizeof note;
      // With a note at 0, its 12-byte header and the 4-byte name put a 20-byte description at 16
      // and the end at 36.
      const std::size_t desc_at = name_at + ((note.n_namesz + 3) & ~3u);
      const std::size_t end = desc_at + ((note.n_descsz + 3) & ~3u);
      // The second test uses the unrounded size, which catches a description size so near the
      // 32-bit limit that adding 3 wrapped it to a small number.
      if (end > notes.size() || desc_at + note.n_descsz > notes.size()) break;
      // The name size of 4 counts the terminating NUL, which the comparison includes.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes.data() + name_at, "GNU", 4) == 0 &&
          note.n_descsz > 0)
        return hex(notes.data() + desc_at, note.n_descsz);
      at = end;
    }
  }
  return std::nullopt;
}

}  // namespace talvira
