/*
 * Turns save_dtype names into DType cast targets, maps a target back to its stored dtype text, and
 * picks a target per tensor name through ordered glob rules. Parsing lower-cases the text first,
 * so its spellings match in any case, while tensor_element_size matches exactly. target_for stops
 * at the first rule whose pattern matches, so an earlier rule to none shields names from later
 * rules.
 */
#include "format/dtype.h"

#include <cwctype>
#include <locale>

namespace tarnwick {
namespace {

// Decodes UTF-8, lower-cases each code point with the C.UTF-8 locale's
// table and encodes it again. Invalid bytes pass through unchanged.
std::string unicode_lower(std::string_view text) {
  // Built once on first use and kept for the life of the process; if the C.UTF-8 locale cannot be
  // constructed, the pointer stays null and non-ASCII bytes are copied unchanged.
  static const std::locale* utf8 = [] () -> const std::locale* {
    try {
      return new std::locale("C.UTF-8");
    } catch (...) {
      return nullptr;
    }
  }();
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // ASCII is lowered without the locale, so ASCII letters are lowered even when C.UTF-8 is
    // missing.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    // The lead byte gives the sequence length: 0xF0 and above four bytes, 0xE0 three, 0xC0 two. A
    // continuation byte alone, or a sequence cut off by the end of the text, is copied byte by
    // byte.
    const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (length == 1 || i + length > text.size() || utf8 == nullptr) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // 0x7F >> length keeps the lead byte's payload bits (5 for two-byte sequences). Example: C3 89
    // gives (0xC3 & 0x1F) << 6 | 0x09 = U+00C9, which lowers to U+00E9 and is written back as C3
    // A9.
    char32_t cp = c & (0x7F >> length);
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    cp = static_cast<char32_t>(std::tolower(static_cast<wchar_t>(cp), *utf8));
    // The lowered code point is re-encoded in its shortest form, which can differ in length from
    // the input sequence.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    i += length;
  }
  return out;
}

}  // namespace

Result<DType> DType::parse(std::string_view text) {
  // Any error message names this lower-cased text rather than the text as given.
  const std::string lower = unicode_lower(text);
  struct Spelling {
    std::string_view text;
    Value value;
  };
  // The empty text and "none" both mean no cast; "fp8" and "float8" alone mean the E4M3 format.
  static constexpr Spelling spellings[] = {
      {"", None},           {"none", None},
      {"fp64", Fp64},       {"float64", Fp64},         {"double", Fp64},
      {"fp32", Fp32},       {"float32", Fp32},
      {"bf16", Bf16},       {"bfloat16", Bf16},
      {"fp16", Fp16},       {"float16", Fp16},
      {"fp8", Fp8E4m3},     {"float8", Fp8E4m3},       {"fp8_e4m3", Fp8E4m3},
      {"float8_e4m3fn", Fp8E4m3},
      {"fp8_e5m2", Fp8E5m2}, {"float8_e5m2", Fp8E5m2},
  };
  for (const Spelling& s : spellings) {
    if (s.text == lower) return DType{s.value};
  }
  return Err(TarnwickError::invalid_config(
      "unknown save_dtype '" + lower +
      "'. Use one of: none, bf16, fp16, fp32, fp64, fp8 (= fp8_e4m3), fp8_e5m2. Integer, bool and "
      "complex tensors are stored unchanged and need no setting; they are not cast targets."));
}

// Every text returned for a non-None value is one that tensor_element_size knows.
std::string_view DType::stored_text() const {
  switch (value) {
    case Fp64: return "float64";
    case Fp32: return "float32";
    case Bf16: return "bfloat16";
    case Fp16: return "float16";
    case Fp8E4m3: return "float8_e4m3fn";
    case Fp8E5m2: return "float8_e5m2";
    case None: return "";
  }
  return "";
}

// Works on bytes: for valid UTF-8 this equals matching code points, since a
// pattern character can never match starting inside a multi-byte sequence.
bool glob_match(std::string_view pattern, std::string_view name) {
  // After a mismatch it backtracks only to the most recent '*', which then absorbs one more name
  // character. Example: "a*b" against "aab" first fails at 'b' against 'a', then retries from n =
  // 2 and matches.
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_name = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<DTypePolicy> DTypePolicy::from_name(std::string_view name) {
  TRY(DType dtype, DType::parse(name));
  DTypePolicy policy;
  // "none" yields an empty policy, so target_for gives None for every name.
  if (!dtype.is_none()) policy.rules.push_back({"*", dtype});
  return policy;
}

Result<DTypePolicy> DTypePolicy::from_rules(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  DTypePolicy policy;
  for (const auto& [pattern, name] : pairs) {
    // glob_match with an empty pattern matches only an empty name, so an empty pattern is rejected
    // outright.
    if (pattern.empty()) {
      return Err(TarnwickError::invalid_config(
          "save_dtype has an empty pattern; use \"*\" to mean every tensor"));
    }
    // The first unparsable dtype name fails the whole call, and earlier pairs are discarded.
    TRY(DType dtype, DType::parse(name));
    policy.rules.push_back({pattern, dtype});
  }
  return policy;
}

DType DTypePolicy::target_for(std::string_view name) const {
  for (const DTypeRule& rule : rules) {
    if (glob_match(rule.pattern, name)) return rule.dtype;
  }
  // No matching rule means no cast, the same result as a matching rule to none.
  return DType{DType::None};
}

std::optional<std::size_t> tensor_element_size(std::string_view dtype) {
  struct Size {
    std::string_view dtype;
    std::size_t bytes;
  };
  static constexpr Size kSizes[] = {
      {"bool", 1},          {"int8", 1},           {"uint8", 1},
      {"float8_e5m2", 1},   {"float8_e4m3fn", 1},  {"float8_e8m0fnu", 1},
      {"float8_e4m3fnuz", 1}, {"float8_e5m2fnuz", 1}, {"float8_e4m3b11fnuz", 1},
      {"int16", 2},         {"uint16", 2},         {"float16", 2},
      {"bfloat16", 2},      {"int32", 4},          {"uint32", 4},
      {"float32", 4},       {"complex32", 4},      {"int64", 8},
      {"uint64", 8},        {"float64", 8},        {"complex64", 8},
      {"complex128", 16},
  };
  for (const Size& size : kSizes) {
    if (size.dtype == dtype) return size.bytes;
  }
  return std::nullopt;
}

}  // namespace tarnwick
