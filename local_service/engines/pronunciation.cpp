#include "local_service/engines/pronunciation.h"

// flite's headers declare C functions without saying so.
extern "C" {
#include <flite/cst_lexicon.h>
#include <flite/cst_val.h>
cst_lexicon* cmu_lex_init(void);  // libflite_cmulex; its header is not installed
}

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace local_service {

namespace {

// Accented Latin letters (Latin-1 Supplement and Latin Extended-A) and what they fold to.
struct Fold {
  char32_t first;
  char32_t last;
  std::string_view letters;
};
constexpr Fold kFolds[] = {
    {0xC0, 0xC5, "a"},   {0xC6, 0xC6, "ae"},  {0xC7, 0xC7, "c"},   {0xC8, 0xCB, "e"},    {0xCC, 0xCF, "i"},
    {0xD0, 0xD0, "d"},   {0xD1, 0xD1, "n"},   {0xD2, 0xD6, "o"},   {0xD8, 0xD8, "o"},    {0xD9, 0xDC, "u"},
    {0xDD, 0xDD, "y"},   {0xDE, 0xDE, "th"},  {0xDF, 0xDF, "ss"},  {0xE0, 0xE5, "a"},    {0xE6, 0xE6, "ae"},
    {0xE7, 0xE7, "c"},   {0xE8, 0xEB, "e"},   {0xEC, 0xEF, "i"},   {0xF0, 0xF0, "d"},    {0xF1, 0xF1, "n"},
    {0xF2, 0xF6, "o"},   {0xF8, 0xF8, "o"},   {0xF9, 0xFC, "u"},   {0xFD, 0xFD, "y"},    {0xFE, 0xFE, "th"},
    {0xFF, 0xFF, "y"},   {0x100, 0x105, "a"}, {0x106, 0x10D, "c"}, {0x10E, 0x111, "d"},  {0x112, 0x11B, "e"},
    {0x11C, 0x123, "g"}, {0x124, 0x127, "h"}, {0x128, 0x131, "i"}, {0x132, 0x133, "ij"}, {0x134, 0x135, "j"},
    {0x136, 0x138, "k"}, {0x139, 0x142, "l"}, {0x143, 0x14B, "n"}, {0x14C, 0x151, "o"},  {0x152, 0x153, "oe"},
    {0x154, 0x159, "r"}, {0x15A, 0x161, "s"}, {0x162, 0x167, "t"}, {0x168, 0x173, "u"},  {0x174, 0x175, "w"},
    {0x176, 0x178, "y"}, {0x179, 0x17E, "z"}, {0x17F, 0x17F, "s"},
};

// The next code point of `text` at `at`, advancing `at`; nothing for malformed UTF-8.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t point = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    point = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    point = (point << 6) | (next & 0x3F);
  }
  at += length;
  return point;
}

// The phones of the PocketSphinx US English model (besides silence).
constexpr std::string_view kModelPhones[] = {
    "AA", "AE", "AH", "AO", "AW", "AY", "B", "CH", "D", "DH", "EH", "ER", "EY", "F",  "G", "HH", "IH", "IY", "JH", "K",
    "L",  "M",  "N",  "NG", "OW", "OY", "P", "R",  "S", "SH", "T",  "TH", "UH", "UW", "V", "W",  "Y",  "Z",  "ZH",
};

// flite's phones that the model spells otherwise; those it lacks and silences map to nothing.
struct PhoneName {
  std::string_view flite;
  std::string_view model;
};
constexpr PhoneName kRenamedPhones[] = {
    {"ax", "AH"}, {"axr", "ER"}, {"el", "AH L"}, {"em", "AH M"}, {"en", "AH N"}, {"nx", "N"},
    {"hv", "HH"}, {"dx", "T"},   {"pau", ""},    {"h#", ""},     {"brth", ""},   {"sil", ""},
};

// Appends one flite phone ("ae1", "ax", "pau") in the model's names; false for a phone the
// model does not have.
bool append_phone(std::string_view phone, std::string& out) {
  while (!phone.empty() && phone.back() >= '0' && phone.back() <= '9') phone.remove_suffix(1);  // stress
  std::string name;
  const auto renamed = std::find_if(std::begin(kRenamedPhones), std::end(kRenamedPhones),
                                    [&](const PhoneName& p) { return p.flite == phone; });
  if (renamed != std::end(kRenamedPhones)) {
    name = renamed->model;
  } else {
    for (char c : phone) name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (std::find(std::begin(kModelPhones), std::end(kModelPhones), name) == std::end(kModelPhones)) return false;
  }
  if (name.empty()) return true;
  if (!out.empty()) out += ' ';
  out += name;
  return true;
}

// flite's lexicon is a process-wide table set up by its first use; lookups are serialised
// because the library makes no promise about concurrent callers.
std::mutex lexicon_mutex;

const cst_lexicon* lexicon() {
  static const cst_lexicon* const lexicon = cmu_lex_init();
  return lexicon;
}

// The phones of one hyphen-free piece of a dictionary spelling.
bool append_pronunciation(const std::string& piece, std::string& out) {
  std::lock_guard lock(lexicon_mutex);
  cst_val* phones = lex_lookup(lexicon(), piece.c_str(), nullptr, nullptr);
  bool known = phones != nullptr;
  for (const cst_val* p = phones; p && known; p = val_cdr(p)) known = append_phone(val_string(val_car(p)), out);
  if (phones) delete_val(phones);
  return known;
}

}  // namespace

std::optional<std::string> dictionary_spelling(std::string_view word) {
  std::string spelling;
  bool has_letter = false;
  for (std::size_t at = 0; at < word.size();) {
    const auto point = next_code_point(word, at);
    if (!point) return std::nullopt;
    const char32_t c = *point;
    if (c >= 'a' && c <= 'z') {
      spelling += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      spelling += static_cast<char>(c - 'A' + 'a');
    } else if (c == '\'' || c == 0x2019) {  // the typewriter and the typographic apostrophe
      spelling += '\'';
      continue;
    } else if (c == '-') {
      // Only between letters: "x-ray", not "-ray", "x-" or "x--ray".
      if (spelling.empty() || spelling.back() == '-') return std::nullopt;
      spelling += '-';
      continue;
    } else {
      const auto fold = std::find_if(std::begin(kFolds), std::end(kFolds),
                                     [&](const Fold& f) { return c >= f.first && c <= f.last; });
      if (fold == std::end(kFolds)) return std::nullopt;
      spelling += fold->letters;
    }
    has_letter = true;
  }
  if (!has_letter || spelling.back() == '-') return std::nullopt;
  return spelling;
}

std::optional<std::string> pronounce(std::string_view word) {
  const auto spelling = dictionary_spelling(word);
  if (!spelling) return std::nullopt;
  std::string phones;
  std::size_t start = 0;
  while (start <= spelling->size()) {
    std::size_t end = spelling->find('-', start);
    if (end == std::string::npos) end = spelling->size();
    const std::string piece = spelling->substr(start, end - start);
    if (piece.find_first_not_of('\'') != std::string::npos && !append_pronunciation(piece, phones)) {
      return std::nullopt;
    }
    start = end + 1;
  }
  if (phones.empty()) return std::nullopt;
  return phones;
}

}  // namespace local_service
