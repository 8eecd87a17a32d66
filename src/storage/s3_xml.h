#pragma once
// The few values the S3 backend reads from response documents, found with a
// tag scanner rather than an XML parser: the documents are small and only
// a handful of leaf tags matter.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Every value between "<tag>" and the next "</tag>", in document order,
// with character references decoded. Tags with attributes and self-closing
// tags are not matched; an opening tag without a closing one ends the scan.
std::vector<std::string> extract_xml_values(std::string_view xml, std::string_view tag);

// The first of them, if there is one.
std::optional<std::string> first_xml_value(std::string_view xml, std::string_view tag);

// text with "&lt;", "&gt;", "&quot;", "&apos;", "&amp;" and numeric
// references ("&#60;", "&#x3C;") decoded, once: "&amp;lt;" gives "&lt;".
// Anything else that starts with "&" is kept as it is.
std::string xml_unescape(std::string_view text);

}  // namespace tarnwick
