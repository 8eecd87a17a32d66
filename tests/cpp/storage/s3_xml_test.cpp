/*
 * Tests how S3 XML replies are read: extract_xml_values returns the text of each bare element of a
 * tag in document order, first_xml_value the first of them, and both decode character references
 * the way xml_unescape does.
 */
#include "storage/s3_xml.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using Values = std::vector<std::string>;

TEST(S3Xml, ExtractsEveryValueOfATagInOrder) {
  const char* listing =
      "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"x\"><Contents><Key>a/1</Key></Contents>"
      "<Contents><Key>a/2</Key><Size>3</Size></Contents><Key attr=\"1\">skipped</Key><Key/>"
      "<IsTruncated>false</IsTruncated></ListBucketResult>";
  // Only a bare opening tag counts: the Key with an attribute and the self-closing Key add
  // nothing.
  EXPECT_EQ(extract_xml_values(listing, "Key"), (Values{"a/1", "a/2"}));
  EXPECT_EQ(extract_xml_values(listing, "Size"), (Values{"3"}));
  EXPECT_EQ(extract_xml_values(listing, "Missing"), Values{});
  // A last element with no closing tag is dropped.
  EXPECT_EQ(extract_xml_values("<Key>a</Key><Key>unclosed", "Key"), (Values{"a"}));
  EXPECT_EQ(extract_xml_values("<Key></Key>", "Key"), (Values{""}));
  // An element named Upload does not match UploadId, so nothing is found.
  EXPECT_EQ(first_xml_value("<UploadId>u-1</UploadId><UploadId>u-2</UploadId>", "UploadId"), "u-1");
  EXPECT_EQ(first_xml_value("<Upload>u</Upload>", "UploadId"), std::nullopt);
}

TEST(S3Xml, DecodesCharacterReferencesOnce) {
  // Numeric references, decimal or hex in either case, become UTF-8 bytes.
  const std::pair<const char*, const char*> cases[] = {
      {"a&amp;b", "a&b"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&amp;lt;", "&lt;"},  // escaped twice: one level stays
      {"&#60;&#x3C;&#x3c;", "<<<"},
      {"caf&#xE9;", "caf\xc3\xa9"},
      {"&#x1F600;", "\xf0\x9f\x98\x80"},
      {"&amp;#x27;", "&#x27;"},
      {"&unknown; & &#0; &#xD800; &#;", "&unknown; & &#0; &#xD800; &#;"},  // kept as they are
      {"no entities", "no entities"},
  };
  for (const auto& [text, decoded] : cases) {
    EXPECT_EQ(xml_unescape(text), decoded) << text;
    // The same text inside an element must decode exactly once, not again after extraction.
    EXPECT_EQ(extract_xml_values(std::string("<Key>") + text + "</Key>", "Key"), (Values{decoded}))
        << text;
  }
}

}  // namespace
}  // namespace tarnwick
