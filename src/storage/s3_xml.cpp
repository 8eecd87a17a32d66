/*
 * Pulls leaf values out of S3 response documents without an XML parser: extract_xml_values looks
 * for the literal "<tag>" and "</tag>" strings and passes each value between them through
 * xml_unescape, and first_xml_value keeps only the first. xml_unescape expands the five named
 * entities and numeric references in one left-to-right pass. numeric_reference validates each
 * numeric reference, and append_utf8 writes it out. Nothing is shared between calls.
 */
#include "storage/s3_xml.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace tarnwick {
namespace {

// Picks one to four bytes by the size of the code point; for example 0xE9 gives 0xC3 0xA9. It is
// only called with values numeric_reference accepted, so the value never exceeds 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// The code point of a numeric reference body ("#60" or "#x3C"), if it is
// one that XML allows.
bool numeric_reference(std::string_view body, std::uint32_t& code_point) {
  // Requiring at least two characters means there is a character after '#' to read, so a bare "#"
  // is rejected before digits[0] is looked at.
  if (body.size() < 2 || body[0] != '#') return false;
  int base = 10;
  std::string_view digits = body.substr(1);
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  // "#x" has no digits left once the base marker is removed.
  if (digits.empty()) return false;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), code_point, base);
  // from_chars into a uint32_t fails on overflow and takes no sign; a body with trailing text,
  // such as "#60a", stops short of the end and is rejected.
  if (error != std::errc() || end != digits.data() + digits.size()) return false;
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  // Zero, values above 0x10FFFF and surrogate halves are refused, so xml_unescape keeps such a
  // reference as literal text.
  return code_point != 0 && code_point <= 0x10FFFF && !surrogate;
}

}  // namespace

std::string xml_unescape(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> kNamed = {
      {{"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"amp", '&'}}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, amp - at));
    const std::size_t semicolon = text.find(';', amp);
    bool decoded = false;
    // The longest reference accepted, "&#x10FFFF;", puts its semicolon 9 characters after the
    // ampersand. The cap of 10 keeps an '&' that has no nearby ';' from taking in a long stretch
    // of text.
    if (semicolon != std::string_view::npos && semicolon - amp <= 10) {
      const std::string_view body = text.substr(amp + 1, semicolon - amp - 1);
      std::uint32_t code_point = 0;
      for (const auto& [name, character] : kNamed) {
        if (body == name) {
          out.push_back(character);
          decoded = true;
          break;
        }
      }
      if (!decoded && numeric_reference(body, code_point)) {
        append_utf8(out, code_point);
        decoded = true;
      }
    }
    if (decoded) {
      at = semicolon + 1;
    } else {
      // Only the '&' is copied and the scan resumes just after it, so a real reference that
      // follows is still decoded: "&&lt;" gives "&<".
      out.push_back('&');
      at = amp + 1;
    }
  }
  return out;
}

std::vector<std::string> extract_xml_values(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  std::vector<std::string> values;
  for (std::size_t at = 0;;) {
    const std::size_t start = xml.find(open, at);
    if (start == std::string_view::npos) break;
    const std::size_t value_start = start + open.size();
    // The search for the closing tag starts after the opening tag, so an element nested inside one
    // of the same name ends at the first "</tag>".
    const std::size_t end = xml.find(close, value_start);
    if (end == std::string_view::npos) break;
    values.push_back(xml_unescape(xml.substr(value_start, end - value_start)));
    // The next search starts after this closing tag, so the values found never overlap.
    at = end + close.size();
  }
  return values;
}

std::optional<std::string> first_xml_value(std::string_view xml, std::string_view tag) {
  std::vector<std::string> values = extract_xml_values(xml, tag);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

}  // namespace tarnwick
