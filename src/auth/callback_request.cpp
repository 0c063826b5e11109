/*
 * Decides from the raw bytes of one HTTP request whether it is the browser's return from a
 * sign-in, and builds the answers to send back. judge_callback_request() repairs the bytes to
 * valid UTF-8, splits them into lines and then checks method, host, path and query in that order;
 * the first check that fails settles the verdict. Nothing is sent and no state is kept between
 * calls.
 */
#include "auth/callback_request.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <optional>
#include <vector>

namespace talvira {
namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Returns at least one line, even for empty text, so callers may use front(). A carriage return is
// dropped only before a line feed: "a\r\nb\r" gives "a" and "b\r". The views point into the
// caller's text.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

struct Pair {
  std::string name;
  std::string value;
};

// Browsers' URL parsing is lenient: bytes a URI may not hold (spaces aside, which end
// the target) are percent-encoded rather than refused, and a "%" that starts no escape
// stands for itself. The same here, before the strict parser sees the target.
std::string lenient_target(std::string_view target) {
  namespace urls = boost::urls;
  // "%" and "#" are left out on purpose: append() treats "%" itself, and a "#" that reaches it is
  // data and becomes "%23".
  static constexpr urls::grammar::lut_chars kAllowed =
      urls::unreserved_chars + urls::grammar::lut_chars("!$&'()*+,;=:@/?");
  std::string out;
  // Escapes already in place are kept as they are; the runs between them are encoded.
  auto append = [&](std::string_view piece) {
    while (!piece.empty()) {
      const auto percent = piece.find('%');
      out += urls::encode(piece.substr(0, percent), kAllowed);
      if (percent == std::string_view::npos) break;
      // Two hex digits must follow within the piece: "%41" is copied whole, while "%zz" and a "%"
      // at the end become "%25".
      const bool escape = percent + 2 < piece.size() && urls::grammar::hexdig_chars(piece[percent + 1]) &&
                          urls::grammar::hexdig_chars(piece[percent + 2]);
      out += escape ? piece.substr(percent, 3) : "%25";
      // After a lone "%" only that byte is consumed, so what follows is examined afresh: "%%41"
      // becomes "%25%41".
      piece.remove_prefix(percent + (escape ? 3 : 1));
    }
  };
  // The first "#" starts the fragment; any later one is data.
  const auto hash = target.find('#');
  append(target.substr(0, hash));
  if (hash != std::string_view::npos) {
    out += '#';
    append(target.substr(hash + 1));
  }
  return out;
}

CallbackVerdict verdict(CallbackVerdict::Kind kind, std::string reason) {
  return CallbackVerdict{kind, {}, std::move(reason)};
}

const char kPageStart[] =
    "<!doctype html><meta charset=utf-8><title>Talvira</title><meta name=viewport content='width=device-width'>"
    "<style>body{font:18px system-ui;max-width:640px;margin:15vh auto;padding:32px;color:#14243b;background:#f6f7fb}"
    "h1{color:#2166ec}</style>";

// The message goes into the page as raw HTML, so pass only fixed markup. Content-Length counts
// bytes and must be taken from the finished body.
std::string page_answer(std::string_view message) {
  std::string body = std::string(kPageStart) + std::string(message);
  return "HTTP/1.1 200 OK\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "Cache-Control: no-store\r\n"
         "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors "
         "'none'\r\n"
         "Connection: close\r\n"
         "\r\n" +
         body;
}

}  // namespace

// Copies valid UTF-8 unchanged and puts U+FFFD in place of malformed parts. The narrowed
// second-byte ranges keep out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
// (F4).
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const char kReplacement[] = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) need = 2, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;  // NOLINT(bugprone-branch-clone): the rows of Unicode's table
    else if (b0 == 0xED) need = 2, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) need = 3, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else if (b0 == 0xF4) need = 3, hi = 0x8F;
    // A stray continuation byte, or a lead byte that can start no valid sequence, is replaced on
    // its own.
    if (need == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is replaced as one unit.
    std::size_t j = 1;
    // j stops at the first unfit or absent byte and reaches need + 1 only when the sequence is
    // complete. For E2 82 41 it stops at 2: one replacement covers E2 82, and 41 is then read as
    // "A".
    for (; j <= need && i + j < bytes.size(); ++j) {
      auto b = static_cast<unsigned char>(bytes[i + j]);
      unsigned char min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
    }
    if (j == need + 1) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      i += j;
    }
  }
  return out;
}

CallbackVerdict judge_callback_request(std::string_view bytes, const CallbackExpectation& expected) {
  using Kind = CallbackVerdict::Kind;
  if (bytes.size() >= kCallbackBufferSize) return verdict(Kind::Ignore, "Request too large.");

  // The lines, words and target below are views into this string, so it must outlive them.
  const std::string text = utf8_lossy(bytes);
  const std::vector<std::string_view> lines = split_lines(text);

  // The request line: "GET", then the target.
  std::string_view first = lines.front();
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < first.size();) {
    while (i < first.size() && ascii_space(first[i])) ++i;
    std::size_t start = i;
    while (i < first.size() && !ascii_space(first[i])) ++i;
    if (i > start) words.push_back(first.substr(start, i - start));
    if (words.size() == 2) break;
  }
  if (words.empty() || words[0] != "GET") return verdict(Kind::Ignore, "Not a GET request.");
  // With no target the path stays empty and is refused below as an invalid callback.
  std::string_view target = words.size() > 1 ? words[1] : std::string_view();

  // Only requests addressed to the listener itself count, which keeps out pages that
  // reach the port through another host name.
  const std::string host_line = "Host: " + std::string(expected.listener_address);
  bool host_ok = false;
  // The whole line must match, letter case aside, so a different port or extra spacing fails.
  for (std::size_t i = 1; i < lines.size() && !host_ok; ++i) host_ok = equal_ignoring_ascii_case(lines[i], host_line);
  if (!host_ok) return verdict(Kind::Ignore, "Wrong host.");

  const std::string url_text = "http://127.0.0.1" + lenient_target(target);
  auto url = boost::urls::parse_uri(url_text);
  // The path is compared before percent-decoding, so "/%63allback" is refused too.
  if (!url || url->encoded_path() != "/callback") return verdict(Kind::BadRequest, "Invalid callback.");

  // application/x-www-form-urlencoded: "+" is a space; the decoded bytes are read as UTF-8
  // with replacement. Empty pieces ("a&&b") name nothing.
  std::vector<Pair> pairs;
  for (const auto& param : url->params()) {
    // has_value tells an empty piece from "=x", which has an empty name but is kept.
    if (param.key.empty() && !param.has_value) continue;
    pairs.push_back(Pair{utf8_lossy(param.key), utf8_lossy(param.value)});
  }
  std::optional<std::string> state, issuer;
  // Occurrences are counted because the assignments below keep only the last value; a repeated
  // state, iss or code must be refused even if that last one fits.
  int states = 0, issuers = 0, codes = 0;
  bool error = false;
  std::string code;
  for (const Pair& p : pairs) {
    if (p.name == "state") ++states, state = p.value;
    else if (p.name == "iss") ++issuers, issuer = p.value;
    else if (p.name == "code") ++codes, code = p.value;
    else if (p.name == "error") error = true;
  }
  // The counts come first, so neither optional is dereferenced while empty. This check also
  // precedes the error test: a cancellation counts only when it carries this sign-in's state and
  // issuer.
  if (states != 1 || issuers != 1 || *state != expected.state || *issuer != expected.issuer)
    return verdict(Kind::BadRequest, "Invalid callback state or issuer.");
  if (error) return verdict(Kind::Cancelled, "Sign-in was cancelled.");
  // The length is that of the decoded value in bytes: 500 passes, 501 does not.
  if (codes != 1 || code.empty() || code.size() > 500) return verdict(Kind::BadRequest, "Invalid callback code.");
  return CallbackVerdict{Kind::Code, std::move(code), {}};
}

std::string callback_bad_request_answer() {
  return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string callback_connected_answer() {
  return page_answer("<h1>You're connected.</h1><p>Return to Talvira. This browser tab can be closed.</p>");
}

std::string callback_cancelled_answer() {
  return page_answer("<h1>Sign-in cancelled</h1><p>You can return to Talvira and try again.</p>");
}

}  // namespace talvira
