// The S3 backend against servers of our own on 127.0.0.1 that answer what
// a test needs (odd documents, hostile keys), and against the loopback
// S3-compatible server, directly and through the fault proxy.

#include "storage/s3_storage.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "storage/loopback_http.h"
#include "storage/loopback_s3.h"

namespace tarnwick {

// Objects read back (reused buffers) compared with what was written.
inline bool operator==(const ReusedBytes& read, const Bytes& written) { return std::ranges::equal(read, written); }
namespace {

using namespace std::chrono_literals;
using Pauses = std::vector<std::chrono::milliseconds>;
using Keys = std::vector<std::string>;

// Records the pauses between attempts instead of sleeping through them.
class RecordingS3 : public S3Storage {
 public:
  using S3Storage::S3Storage;
  Pauses pauses;

 protected:
  void pause(std::chrono::milliseconds delay) override { pauses.push_back(delay); }
};

Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
  // Byte i is (i + seed) % 251, computed in size_t before narrowing, so the sum never wraps in a
  // byte: pattern(3, 250) gives 250, 0, 1. Different seeds give different contents for the same
  // size.
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return bytes;
}

ByteSpan span_of(std::string_view text) {
  // A view over the characters of text, not a copy: it is valid only while text is.
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

S3Config canned_config(const LoopbackHttpServer& server, std::string prefix = "pre") {
  // path_style puts the bucket into the path, so every target below begins "/bkt/", and an object
  // key k of the default prefix goes out as "/bkt/pre/k".
  return S3Config{.bucket = "bkt",
                  .prefix = std::move(prefix),
                  .access_key = "AKID",
                  .secret_key = "canned-secret",
                  .endpoint = server.endpoint(),
                  .path_style = true};
}

Reply xml(std::string body, int status = 200) {
  // Every reply built here carries an XML content type; the status defaults to 200 and the body is
  // moved in.
  Reply reply;
  reply.status = status;
  reply.headers.fields.emplace_back("content-type", "application/xml");
  reply.body = std::move(body);
  return reply;
}

std::string listing_page(const Keys& keys, std::optional<std::string> next, bool truncated) {
  // Keys are pasted in without escaping, so a caller that wants entities in the document writes
  // them already escaped, as "&amp;"; each entry claims a size of 1.
  std::string page =
      "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3\"><Name>bkt</Name>";
  for (const std::string& key : keys)
    page += "<Contents><Key>" + key + "</Key><Size>1</Size></Contents>";
  page += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
  // The token element is written only when one is given, which is how a page can be truncated yet
  // name no token.
  if (next) page += "<NextContinuationToken>" + *next + "</NextContinuationToken>";
  return page + "</ListBucketResult>";
}

TEST(S3Storage, PartSizeKeepsUploadsWithinTheirPartCeiling) {
  // Each pair is an object size and the part size it must get; at and below 16 MiB * 9984 the part
  // stays 16 MiB, and one byte more raises it to 16 MiB + 1.
  constexpr std::uint64_t MiB = 1ULL << 20, GiB = 1ULL << 30;
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {4 * GiB + 1, 16 * MiB},
      {16 * MiB * 9984, 16 * MiB},
      {16 * MiB * 9984 + 1, 16 * MiB + 1},
      {200 * GiB, (200 * GiB + 9983) / 9984},
  };
  for (const auto& [size, part] : cases) {
    EXPECT_EQ(multipart_part_size(size), part) << size;
    // Whatever the part size, the ceiling of size / part must stay within 9984 parts.
    EXPECT_LE((size + part - 1) / part, 9984u) << size;
  }
  // 4 GiB is 256 parts of 16 MiB, so 4 GiB + 1 needs a 257th part holding one byte.
  EXPECT_EQ((4 * GiB + 1 + 16 * MiB - 1) / (16 * MiB), 257u)
      << "one byte over the threshold: 257 parts";
}

TEST(S3Storage, RetriesAreDecidedOnTheStatusAndTheS3Code) {
  // Each row pairs a status and an S3 code with whether a retry follows and whether the server is
  // counted as refusing (throttling) the request.
  struct Case {
    long status;
    const char* code;
    bool retryable, refused;
  };
  // The rows show that 500 to 599 are retried with or without a code, and 600 is not;
  // RequestTimeout and SlowDown are retried even under a 400; only SlowDown and 429 count as a
  // refusal; 403 and 404 are final.
  const Case cases[] = {
      {503, "SlowDown", true, true},         {500, "InternalError", true, false},
      {500, "", true, false},                {599, "", true, false},
      {429, "", true, true},                 {400, "RequestTimeout", true, false},
      {403, "AccessDenied", false, false},   {404, "NoSuchUpload", false, false},
      {600, "", false, false},               {400, "SlowDown", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_retryable(c.status, c.code), c.retryable) << c.status << " " << c.code;
    EXPECT_EQ(was_refused(c.status, c.code), c.refused) << c.status << " " << c.code;
  }
}

// Errors quote the S3 code and message, never the whole answer (a
// signature mismatch lists the bytes signed); a 404 that is not a missing
// key names the bucket.
TEST(S3Storage, ErrorAnswersAreQuotedByTheirCodeAndMessage) {
  struct Case {
    const char* name;
    Reply answer;
    const char* error;
  };
  // 400 characters of filler make the page longer than an error may quote, so only its start may
  // appear, and the length check below must hold.
  const std::string html = "<html><body>" + std::string(400, 'x') + "</body></html>";
  // Each case pairs one canned answer with the beginning the displayed error must have.
  const Case cases[] = {
      {"a signature mismatch",
       xml("<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does not "
           "match</Message><StringToSign>AWS4-HMAC-SHA256\n20260101</StringToSign><StringToSignBytes>41 57 53"
           "</StringToSignBytes></Error>", 403),
       "Storage backend error: S3 HTTP 403: SignatureDoesNotMatch: The request signature we calculated does not "
       "match"},
      {"a missing bucket",
       xml("<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message></Error>", 404),
       "Storage backend error: S3 bucket 'bkt' does not exist (NoSuchBucket: The specified bucket does not exist)"},
      {"a missing key", xml("<Error><Code>NoSuchKey</Code></Error>", 404), "Checkpoint not found: k"},
      {"another 404", xml("<Error><Code>NoSuchUpload</Code><Message>gone</Message></Error>", 404),
       "Storage backend error: S3 HTTP 404 from bucket 'bkt': NoSuchUpload: gone"},
      {"a page that is not S3's", xml(html, 502),
       "Storage backend error: S3 HTTP 502: <html><body>xxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case answers every request, retries included, with the same canned
    // reply.
    LoopbackHttpServer server([&](const Exchange&) { return c.answer; });
    // Retried answers such as the 502 cost recorded pauses rather than sleeps, so the loop stays
    // fast.
    RecordingS3 s3(canned_config(server), std::make_shared<HttpClient>());
    const Result<ReusedBytes> got = s3.get("k");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().display().starts_with(c.error)) << got.error().display();
    // Whatever the answer held, the bytes that were signed never reach the message, and the
    // message stays within 260 characters.
    EXPECT_EQ(got.error().display().find("StringToSign"), std::string::npos);
    EXPECT_LE(got.error().display().size(), 260u);
  }
}

// A request that never gets an answer holds its caller no longer than the
// thread's deadline, or than the moment its client is interrupted; neither
// is retried.
TEST(S3Storage, ARequestWithoutAnAnswerEndsAtTheDeadlineOrWhenInterrupted) {
  LoopbackHttpServer server([](const Exchange&) {
    // The first byte comes 6 s late, well past both the 1 s deadline and the 500 ms interrupt, so
    // the 4 s bound below tells a cut request from an answered one.
    Reply reply = xml("late");
    reply.first_byte_delay = std::chrono::seconds(6);
    return reply;
  });
  for (const bool by_deadline : {true, false}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "interrupt");
    auto client = std::make_shared<HttpClient>();
    RecordingS3 s3(canned_config(server), client);
    const auto started = std::chrono::steady_clock::now();
    std::optional<HttpDeadline> deadline;
    std::thread interrupter;
    if (by_deadline) {
      // The deadline lives until the end of this iteration, so the get below runs under it.
      deadline.emplace(started + 1s);
    } else {
      // The thread captures s3 by reference, so it must be joined before the iteration ends and s3
      // is destroyed; a still-joinable std::thread destroyed at scope exit would end the program.
      interrupter = std::thread([&] {
        std::this_thread::sleep_for(500ms);
        s3.set_interrupted(true);
      });
    }
    const Result<ReusedBytes> got = s3.get("k");
    const auto took = std::chrono::steady_clock::now() - started;
    // The join follows the timing, so the half-second sleep cannot lengthen the measured time.
    if (interrupter.joinable()) interrupter.join();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().display().find(by_deadline ? "interrupted: the time allowed ran out"
                                                     : "interrupted: its manager is going away"),
              std::string::npos) << got.error().display();
    EXPECT_LT(took, 4s);
    // Neither ending is followed by a retry: no pause was recorded.
    EXPECT_TRUE(s3.pauses.empty());
    if (!by_deadline) {
      // The interrupt stays set, so the next call fails without sending a request.
      EXPECT_FALSE(s3.get("k")) << "an interrupted client sends nothing more";
    }
  }
}

// Keys go out exactly as named, dot segments and empty segments included:
// the bucket holds what the store asked for, and only that.
TEST(S3Storage, HostileKeysAreSentAsTheyAre) {
  // Every request is answered 200 with an empty body, so each put succeeds and only the targets
  // are under test.
  LoopbackHttpServer server([](const Exchange&) { return xml(""); });
  RecordingS3 s3(canned_config(server), std::make_shared<HttpClient>());
  for (const char* key : {"a/../../etc/passwd", "./x", "a//b", "%2e%2e/x"}) {
    ASSERT_TRUE(s3.put(key, span_of("x"))) << key;
  }
  const std::vector<Exchange> seen = server.exchanges();
  // Four puts, four requests: none of them was redirected, rewritten or merged.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/bkt/pre/a/../../etc/passwd");
  EXPECT_EQ(seen[1].target, "/bkt/pre/./x");
  EXPECT_EQ(seen[2].target, "/bkt/pre/a//b");
  // The percent sign itself is encoded as %25, so the server cannot decode "%2e%2e" into a dot
  // segment.
  EXPECT_EQ(seen[3].target, "/bkt/pre/%252e%252e/x");
}

TEST(S3Storage, ListingFollowsContinuationTokensAndReturnsStoreKeys) {
  LoopbackHttpServer server([](const Exchange& e) {
    // Only the first request lacks a continuation token; it gets a truncated page naming "t+1/=",
    // and the follow-up gets the final page.
    if (e.query().find("continuation-token") == std::string::npos) {
      // The escaped entities must come back decoded, as "a&b <c>".
      return xml(listing_page({"pre/snapshots/b", "pre/a&amp;b &lt;c&gt;"}, "t+1/=", true));
    }
    return xml(listing_page({"pre/../../etc/passwd", "elsewhere/x", "pre/snapshots/a"},
                            std::nullopt, false));
  });
  // The slashes around the prefix are trimmed and one trailing slash added: the listing asks for
  // prefix "pre/".
  RecordingS3 s3(canned_config(server, "/pre/"), std::make_shared<HttpClient>());
  const Result<std::vector<std::string>> keys = s3.list("");
  ASSERT_TRUE(keys) << keys.error().display();
  // "pre/" is stripped from keys under the prefix, so "pre/../../etc/passwd" becomes
  // "../../etc/passwd", while "elsewhere/x", not under it, comes back unchanged.
  EXPECT_EQ(*keys,
            (Keys{"snapshots/b", "a&b <c>", "../../etc/passwd", "elsewhere/x", "snapshots/a"}))
      << "in the bucket's order, keys outside the prefix whole";
  const std::vector<Exchange> seen = server.exchanges();
  ASSERT_EQ(seen.size(), 2u);
  // Query parameters appear in alphabetical order, and the token is percent-encoded: '+' as %2B,
  // '/' as %2F and '=' as %3D.
  EXPECT_EQ(seen[0].target, "/bkt/?list-type=2&prefix=pre%2F");
  EXPECT_EQ(seen[1].target, "/bkt/?continuation-token=t%2B1%2F%3D&list-type=2&prefix=pre%2F");
}

TEST(S3Storage, AListingThatCannotBeFollowedToItsEndFails) {
  struct Case {
    const char* name;
    std::string page;
    const char* error;
  };
  // Each case is one page the server keeps answering, and the exact error the listing must end
  // with.
  const Case cases[] = {
      {"truncated without a token", listing_page({"pre/a"}, std::nullopt, true),
       "Storage backend error: S3 listing of 'pre/x' is truncated but names no "
       "NextContinuationToken"},
      {"the same token again", listing_page({"pre/a"}, "same", true),
       "Storage backend error: S3 listing of 'pre/x' answered the continuation token it was given"},
      {"not a listing", "<html>captive portal</html>",
       "Storage backend error: S3 list parse error: the answer is not a ListBucketResult document"},
  };
  for (const Case& c : cases) {
    // The server returns the same page each time, so a page answering with the token "same" shows,
    // on the second request, the token it was sent.
    LoopbackHttpServer server([&](const Exchange&) { return xml(c.page); });
    RecordingS3 s3(canned_config(server), std::make_shared<HttpClient>());
    // Listing "x" under the prefix "pre" is why the errors name 'pre/x'.
    const Result<std::vector<std::string>> keys = s3.list("x");
    ASSERT_FALSE(keys) << c.name;
    EXPECT_EQ(keys.error().display(), c.error) << c.name;
    // At most two requests: a bad page ends the listing instead of looping.
    EXPECT_LE(server.exchanges().size(), 2u) << c.name;
  }
}

// A multipart upload whose step after the start fails is aborted; the
// failure that caused it is what the caller gets.
TEST(S3Storage, FailedMultipartUploadsAreAborted) {
  struct Case {
    const char* name;
    // This handler answers parts and the completion; the start and the abort are answered by the
    // server below.
    std::function<Reply(const Exchange&)> answer;  // for parts and completion
    const char* error;
  };
  const std::string key_text = "pre/big";
  const Case cases[] = {
      {"a part without an ETag",
       [](const Exchange& e) {
         Reply reply = xml("");
         // Only the query starting with partNumber=1& gets an ETag; the trailing '&' keeps it from
         // matching a part number that merely begins with 1, so part 2 comes back bare.
         if (e.query().find("partNumber=1&") == std::string::npos)
           reply.headers.fields.clear();
         else
           reply.headers.fields.emplace_back("etag", "\"e1\"");
         return reply;
       },
       "Storage backend error: S3 part 2 came back without an ETag"},
      {"completion answered 200 with an Error document",
       [](const Exchange& e) {
         // The completion is a POST; it gets an Error document under status 200, while each part
         // gets an ETag.
         if (e.method == "POST")
           return xml("<Error><Code>InternalError</Code><Message>m</Message></Error>");
         Reply reply = xml("");
         reply.headers.fields.emplace_back("etag", "\"e\"");
         return reply;
       },
       "Storage backend error: S3 refused to complete the multipart upload of pre/big: "
       "InternalError"},
      {"completion answered with an empty body",
       [](const Exchange& e) {
         // Parts get an ETag, but the completion returns 200 with an empty body.
         Reply reply = xml("");
         if (e.method == "PUT") reply.headers.fields.emplace_back("etag", "\"e\"");
         return reply;
       },
       "Storage backend error: S3 multipart complete: the answer is not a "
       "CompleteMultipartUploadResult "
       "document"},
      {"a part refused",
       [](const Exchange&) { return xml("<Error><Code>AccessDenied</Code></Error>", 403); },
       "Storage backend error: S3 HTTP 403: AccessDenied"},
  };
  for (const Case& c : cases) {
    LoopbackHttpServer server([&](const Exchange& e) {
      // The start is the POST whose query is exactly "uploads=", and its upload id "up/1" holds a
      // slash that must be encoded wherever it is sent back.
      if (e.method == "POST" && e.query() == "uploads=") {
        return xml(
            "<InitiateMultipartUploadResult><UploadId>up/1</UploadId></"
            "InitiateMultipartUploadResult>");
      }
      // The abort is a DELETE, accepted with 204, so each case reports the failure that caused the
      // abort, not the abort itself.
      if (e.method == "DELETE") {
        Reply reply;
        reply.status = 204;
        return reply;
      }
      return c.answer(e);
    });
    S3Config config = canned_config(server);
    // With a 1 MiB threshold, 16 MiB + 10 bytes go as a multipart upload in two parts, 16 MiB and
    // 10 bytes, which is why the first case fails at part 2.
    config.multipart_threshold = 1 << 20;
    RecordingS3 s3(config, std::make_shared<HttpClient>());
    const Result<void> put = s3.put("big", pattern((16 << 20) + 10));
    ASSERT_FALSE(put) << c.name;
    EXPECT_EQ(put.error().display(), c.error) << c.name;
    const std::vector<Exchange> seen = server.exchanges();
    ASSERT_FALSE(seen.empty());
    // Whichever step failed, the last request is the abort, naming the key and the upload id
    // encoded as up%2F1.
    EXPECT_EQ(seen.back().method, "DELETE") << c.name;
    EXPECT_EQ(seen.back().target, "/bkt/pre/big?uploadId=up%2F1") << c.name;
  }
}

TEST(S3Storage, MultipartUploadSendsItsPartsInOrderAndListsTheirETags) {
  LoopbackHttpServer server([](const Exchange& e) {
    if (e.method == "POST" && e.query() == "uploads=") {
      return xml(
          "<InitiateMultipartUploadResult><UploadId>u</UploadId></InitiateMultipartUploadResult>");
    }
    if (e.method == "POST")
      return xml(
          "<CompleteMultipartUploadResult><ETag>&quot;x-3&quot;</ETag></"
          "CompleteMultipartUploadResult>");
    Reply reply = xml("");
    // Each part's ETag carries the size of its body, so the completion document shows which part
    // each ETag came from.
    reply.headers.fields.emplace_back("etag", "\"md5-" + std::to_string(e.body.size()) + "\"");
    return reply;
  });
  S3Config config = canned_config(server);
  config.multipart_threshold = 1 << 20;
  RecordingS3 s3(config, std::make_shared<HttpClient>());
  // 32 MiB + 7 bytes split into 16777216, 16777216 and 7 bytes.
  const Bytes data = pattern((32 << 20) + 7);
  ASSERT_TRUE(s3.put("big", data));
  const std::vector<Exchange> seen = server.exchanges();
  // Start, three parts, completion: five requests in all.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].target, "/bkt/pre/big?partNumber=1&uploadId=u");
  EXPECT_EQ(seen[3].target, "/bkt/pre/big?partNumber=3&uploadId=u");
  // The parts joined in the order they were sent give back the data, so parts are cut and numbered
  // in order.
  std::string joined = seen[1].body + seen[2].body + seen[3].body;
  EXPECT_TRUE(joined == std::string(data.begin(), data.end()));
  EXPECT_EQ(seen[3].body.size(), 7u);
  EXPECT_EQ(seen[4].target, "/bkt/pre/big?uploadId=u");
  // The completion lists each part number with the ETag it returned, quotes kept, in ascending
  // order.
  EXPECT_EQ(
      seen[4].body,
      "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"md5-16777216\"</ETag></"
      "Part>"
      "<Part><PartNumber>2</PartNumber><ETag>\"md5-16777216\"</ETag></Part>"
      "<Part><PartNumber>3</PartNumber><ETag>\"md5-7\"</ETag></Part></CompleteMultipartUpload>");

  // At the threshold exactly: one PUT.
  ASSERT_TRUE(s3.put("edge", pattern(1 << 20)));
  // An object exactly at the threshold goes as one plain PUT with no query, making a sixth
  // request.
  EXPECT_EQ(server.exchanges().back().target, "/bkt/pre/edge");
  EXPECT_EQ(server.exchanges().size(), 6u);
}

TEST(S3Storage, StartWithoutUploadIdFailsWithoutAnAbort) {
  LoopbackHttpServer server(
      [](const Exchange&) { return xml("<InitiateMultipartUploadResult/>"); });
  S3Config config = canned_config(server);
  // Eleven bytes exceed the ten-byte threshold, so the put begins a multipart upload.
  config.multipart_threshold = 10;
  RecordingS3 s3(config, std::make_shared<HttpClient>());
  const Result<void> put = s3.put("big", pattern(11));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().display(),
            "Storage backend error: S3 multipart start returned no UploadId");
  // One request only: no part is sent, and with no upload id there is nothing to abort.
  EXPECT_EQ(server.exchanges().size(), 1u);
}

// The secret key signs requests and goes nowhere else: not onto the wire,
// not into an error, not into the warning about an upload left behind.
TEST(S3Storage, TheSecretKeyAppearsInNoRequestErrorOrLogLine) {
  const std::string secret = "Zq9-SECRET-do-not-print-7Hw";
  // Everything after the start fails with a 500, which is retried; the pauses are recorded, not
  // slept.
  LoopbackHttpServer server([](const Exchange& e) {
    if (e.method == "POST" && e.query() == "uploads=") {
      return xml(
          "<InitiateMultipartUploadResult><UploadId>u</UploadId></InitiateMultipartUploadResult>");
    }
    // Everything else fails, the abort included; the error document
    // echoes the request's headers back, as a careless server might.
    std::string echoed;
    for (const auto& [name, value] : e.headers.fields) echoed += name + "=" + value + ";";
    return xml("<Error><Code>InternalError</Code><Message>" + echoed + "</Message></Error>", 500);
  });
  S3Config config = canned_config(server);
  config.secret_key = secret;
  // With a threshold of 4, the 5-byte put is multipart and reaches the abort warning, while the
  // 3-byte put is a single PUT.
  config.multipart_threshold = 4;
  RecordingS3 s3(config, std::make_shared<HttpClient>());
  std::vector<std::string> texts;
  ::testing::internal::CaptureStderr();
  texts.push_back(s3.put("big", pattern(5)).error().display());
  // The captured standard error holds the warning from the failed abort, so it is checked for the
  // secret like the errors are.
  texts.push_back(::testing::internal::GetCapturedStderr());
  texts.push_back(s3.put("small", pattern(3)).error().display());
  texts.push_back(s3.get("k").error().display());
  texts.push_back(s3.get_range("k", 5, 5).error().display());
  texts.push_back(s3.exists("k").error().display());
  texts.push_back(s3.remove("k").error().display());
  texts.push_back(s3.list("").error().display());
  // This shows the captured text really holds the warning, so the absence of the secret in it is
  // not vacuous.
  EXPECT_NE(texts[1].find("[Tarnwick] could not abort the multipart upload of"), std::string::npos);
  for (const std::string& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  // Every request seen, including its header values such as the signature, must be free of the
  // secret.
  for (const Exchange& e : server.exchanges()) {
    EXPECT_EQ(e.target.find(secret), std::string::npos);
    EXPECT_EQ(e.body.find(secret), std::string::npos);
    for (const auto& [name, value] : e.headers.fields)
      EXPECT_EQ(value.find(secret), std::string::npos) << name;
  }
}

TEST(S3Storage, AnAbortThatFailsTooIsReportedOnStandardError) {
  LoopbackHttpServer server([](const Exchange& e) {
    if (e.method == "POST") {
      return xml(
          "<InitiateMultipartUploadResult><UploadId>u</UploadId></InitiateMultipartUploadResult>");
    }
    if (e.method == "DELETE") return xml("<Error><Code>MethodNotAllowed</Code></Error>", 405);
    return xml("<Error><Code>AccessDenied</Code></Error>", 403);
  });
  S3Config config = canned_config(server);
  config.multipart_threshold = 4;
  RecordingS3 s3(config, std::make_shared<HttpClient>());
  ::testing::internal::CaptureStderr();
  const Result<void> put = s3.put("big", pattern(5));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().display(),
            "Storage backend error: S3 HTTP 403: AccessDenied");
  EXPECT_EQ(log,
            "[Tarnwick] could not abort the multipart upload of pre/big: Storage backend error: S3 HTTP 405: "
            "MethodNotAllowed. Its parts are still in the bucket, invisible to a listing and still billed.\n");
}

TEST(S3Storage, ARangedReadOfNothingSendsNothing) {
  LoopbackHttpServer server([](const Exchange&) { return xml(""); });
  RecordingS3 s3(canned_config(server), std::make_shared<HttpClient>());
  // A length of 0 at offset 100 returns an empty result at once.
  const Result<ReusedBytes> nothing = s3.get_range("k", 100, 0);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  // No request reached the server.
  EXPECT_TRUE(server.exchanges().empty());
}

TEST(S3Storage, ARangedReadIsCheckedAgainstItsContentRange) {
  struct Case {
    const char* name;
    int status;
    std::string content_range;
    std::size_t body_size;
    std::uint64_t offset, length;
    bool accepted;
  };
  // A 206 is accepted only when its Content-Range starts at the offset asked for and covers the
  // whole length, or stops short exactly at the object's last byte (990-999 of 1000); an unknown
  // total cannot show that end, and a 200 is accepted only at offset 0.
  const Case cases[] = {
      {"the bytes asked for", 206, "bytes 100-149/1000", 50, 100, 50, true},
      {"fewer where the object ends", 206, "bytes 990-999/1000", 10, 990, 50, true},
      {"fewer before the object ends", 206, "bytes 100-119/1000", 20, 100, 50, false},
      {"another start", 206, "bytes 0-49/1000", 50, 100, 50, false},
      {"more than asked for", 206, "bytes 100-199/1000", 100, 100, 50, false},
      {"no Content-Range", 206, "", 50, 100, 50, false},
      {"unknown total and fewer bytes", 206, "bytes 100-119/*", 20, 100, 50, false},
      {"the whole object at offset 0", 200, "", 1000, 0, 50, true},
  };
  for (const Case& c : cases) {
    LoopbackHttpServer server([&](const Exchange&) {
      Reply reply;
      reply.status = c.status;
      if (!c.content_range.empty())
        reply.headers.fields.emplace_back("content-range", c.content_range);
      // The body's size is set apart from the header, so a header and a body that disagree can
      // both be served.
      reply.body = std::string(c.body_size, 'r');
      return reply;
    });
    RecordingS3 s3(canned_config(server), std::make_shared<HttpClient>());
    const Result<ReusedBytes> got = s3.get_range("k", c.offset, c.length);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (got) {
      // A 200 at offset 0 holds the whole object; it is cut to the length asked for, 50 of the
      // 1000 bytes.
      EXPECT_EQ(got->size(), std::min<std::size_t>(c.body_size, c.length)) << c.name;
    } else {
      EXPECT_TRUE(got.error().text().starts_with("S3 answered a ranged read of pre/k with "))
          << c.name;
    }
    EXPECT_TRUE(s3.pauses.empty()) << c.name << ": a wrong answer is not retried";
    // The Range header's end is inclusive: offset 100 with length 50 asks for "bytes=100-149".
    EXPECT_EQ(*server.exchanges().at(0).headers.find("range"),
              "bytes=" + std::to_string(c.offset) + "-" + std::to_string(c.offset + c.length - 1));
  }
}

TEST(S3Storage, RedirectsAreNotObjects) {
  LoopbackHttpServer server([](const Exchange&) {
    // A 301 with a Location header: it is neither followed nor taken for the object.
    Reply reply = xml("<Error><Code>PermanentRedirect</Code></Error>", 301);
    reply.headers.fields.emplace_back("location", "http://elsewhere/");
    return reply;
  });
  RecordingS3 s3(canned_config(server), std::make_shared<HttpClient>());
  const Result<ReusedBytes> got = s3.get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(),
            "Storage backend error: S3 HTTP 301: PermanentRedirect");
  // exists also yields an error, not an answer, for the redirect.
  EXPECT_FALSE(s3.exists("k"));
}

// --- Against the loopback S3-compatible server ---------------------------

struct LoopbackFixture : ::testing::Test {
  void SetUp() override {
    // The shared server belongs to LoopbackS3; the fixture only keeps a pointer to it.
    server = LoopbackS3::shared();
    if (server == nullptr) {
      // Under CI a missing server fails the test, elsewhere it is skipped; FAIL returns from
      // SetUp, so the skip is not reached.
      if (std::getenv("CI") != nullptr) FAIL() << LoopbackS3::why();
      GTEST_SKIP() << LoopbackS3::why();
    }
  }
  LoopbackS3* server = nullptr;
};

using LoopbackS3Storage = LoopbackFixture;

TEST_F(LoopbackS3Storage, MultipartUploadAboveALoweredThresholdReadsBackWhole) {
  FaultProxy proxy(server->port());
  S3Config config = server->config(proxy.endpoint());
  // With a 1 MiB threshold, 40 MiB + 5 bytes go in parts of 16 MiB, 16 MiB and 8 MiB + 5.
  config.multipart_threshold = 1 << 20;
  RecordingS3 s3(config, std::make_shared<HttpClient>());
  const Bytes data = pattern((40 << 20) + 5, 3);
  const Result<void> put = s3.put("snapshots/big.pack", data);
  ASSERT_TRUE(put) << put.error().display();
  const Result<ReusedBytes> back = s3.get("snapshots/big.pack");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(*back == data);
  // The read starts 3 bytes before the 32 MiB boundary between parts 2 and 3, so its 100 bytes
  // come from both parts.
  const Result<ReusedBytes> tail = s3.get_range("snapshots/big.pack", (32 << 20) - 3, 100);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(*tail == Bytes(data.begin() + (32 << 20) - 3, data.begin() + (32 << 20) + 97))
      << "across parts";

  int parts = 0;
  // Only part uploads are PUTs here: the start and completion are POSTs, the reads are GETs.
  for (const Exchange& e : proxy.exchanges()) parts += e.method == "PUT";
  EXPECT_EQ(parts, 3) << "16 MiB, 16 MiB and the rest";

  // At the threshold: one PUT, no upload to start.
  ASSERT_TRUE(s3.put("edge", pattern(1 << 20)));
  // An empty query shows a plain PUT, not a part.
  EXPECT_EQ(proxy.exchanges().back().method, "PUT");
  EXPECT_EQ(proxy.exchanges().back().query(), "");
}

TEST_F(LoopbackS3Storage, ListingPagesThroughMoreThanOnePage) {
  // This config has no proxy endpoint, so requests go to the server directly.
  RecordingS3 s3(server->config(), std::make_shared<HttpClient>());
  // The server answers at most 1000 keys a page.
  constexpr int kKeys = 1003;
  // Four threads share the counter and the one s3 object.
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Writer t takes t, t + 4, t + 8, and so on, so the four threads cover 0 to 1002 with each
      // index once.
      for (int i = t; i < kKeys; i += 4) {
        if (!s3.put("many/" + std::to_string(i), pattern(1))) ++failed;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(failed, 0);
  // "other" lies outside the "many/" prefix and must not be listed.
  ASSERT_TRUE(s3.put("other", pattern(1)));
  const Result<std::vector<std::string>> keys = s3.list("many/");
  ASSERT_TRUE(keys) << keys.error().display();
  std::set<std::string> expected;
  for (int i = 0; i < kKeys; ++i) expected.insert("many/" + std::to_string(i));
  // The count and the set must both match: a key repeated across the page boundary would raise the
  // count.
  EXPECT_EQ(keys->size(), static_cast<std::size_t>(kKeys)) << "each key once";
  EXPECT_EQ(std::set<std::string>(keys->begin(), keys->end()), expected);
}

// The server closes idle kept connections after 5 s; the next request goes
// out on a new one instead of failing.
TEST_F(LoopbackS3Storage, ARequestAfterTheServerClosedTheIdleConnectionSucceeds) {
  FaultProxy proxy(server->port());
  RecordingS3 direct(server->config(), std::make_shared<HttpClient>());
  ASSERT_TRUE(direct.put("idle", pattern(10)));
  // 5.5 s outlasts the server's 5 s idle limit, so the kept connection is already closed when the
  // get goes out.
  std::this_thread::sleep_for(5500ms);
  const Result<ReusedBytes> back = direct.get("idle");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(*back == pattern(10));
  // The closed connection did not cost a retry: no pause was recorded.
  EXPECT_TRUE(direct.pauses.empty()) << "not one of the three attempts was spent on it";
}

TEST_F(LoopbackS3Storage, AWrongSecretIsRefusedAndNeverShown) {
  S3Config config = server->config();
  config.secret_key = "wrong-Zq9-secret-7Hw";
  RecordingS3 s3(config, std::make_shared<HttpClient>());
  const Result<void> put = s3.put("k", pattern(3));
  ASSERT_FALSE(put);
  // The server refuses the wrong signature with 403 SignatureDoesNotMatch.
  EXPECT_TRUE(put.error().text().starts_with("S3 HTTP 403: ")) << put.error().display();
  EXPECT_NE(put.error().text().find("SignatureDoesNotMatch"), std::string::npos);
  EXPECT_TRUE(s3.pauses.empty()) << "a refusal is not retried";
  // The errors from a put, a listing and a read are each checked for the wrong secret.
  for (const std::string& text :
       {put.error().display(), s3.list("").error().display(), s3.get("k").error().display()}) {
    EXPECT_EQ(text.find(config.secret_key), std::string::npos) << text;
  }
}

// Faults the proxy puts between the backend and the server. Transient ones
// are retried after 200 ms, then 400 ms; permanent ones fail at once; a
// short or wrong body never passes for the object.
enum class Op { Put, Get, GetRange, GetRangeFromStart, Exists, List, Remove, PutMultipart };

struct FaultCase {
  // Each case names one operation, the method and query part the proxy's fault applies to, how
  // many matching requests get it, the displayed error's beginning (or nullptr when the operation
  // must succeed), and the pauses recorded.
  const char* name;
  Op op;
  const char* method;
  Fault fault;
  int times;
  const char* error_prefix;  // nullptr: the operation succeeds
  Pauses pauses;
  const char* query_has = "";
};

TEST_F(LoopbackS3Storage, FaultsBetweenTheBackendAndTheServer) {
  // Faults that end within the three attempts succeed with pauses of 200 ms and then 400 ms; three
  // in a row fail after both pauses; refusals and wrong ranges fail with no pause at all.
  const FaultCase cases[] = {
      {"503 SlowDown once", Op::Put, "PUT", Fault::SlowDown, 1, nullptr, {200ms}},
      {"429 twice", Op::Put, "PUT", Fault::TooManyRequests, 2, nullptr, {200ms, 400ms}},
      {"503 three times",
       Op::Get,
       "GET",
       Fault::SlowDown,
       3,
       "Storage backend error: S3 HTTP 503: SlowDown",
       {200ms, 400ms}},
      {"500 once on a listing", Op::List, "GET", Fault::InternalError, 1, nullptr, {200ms}},
      {"500 once on HEAD", Op::Exists, "HEAD", Fault::InternalError, 1, nullptr, {200ms}},
      {"403", Op::Get, "GET", Fault::AccessDenied, 1, "Storage backend error: S3 HTTP 403: ", {}},
      {"403 on DELETE",
       Op::Remove,
       "DELETE",
       Fault::AccessDenied,
       1,
       "Storage backend error: S3 HTTP 403: ",
       {}},
      {"reset mid-request", Op::Put, "PUT", Fault::ResetMidRequest, 1, nullptr, {200ms}},
      {"reset mid-response", Op::Get, "GET", Fault::ResetMidResponse, 1, nullptr, {200ms}},
      {"body cut short once", Op::Get, "GET", Fault::TruncatedBody, 1, nullptr, {200ms}},
      {"body cut short every time",
       Op::GetRange,
       "GET",
       Fault::TruncatedBody,
       3,
       "Storage backend error: S3 read error: ",
       {200ms, 400ms}},
      {"a short 206",
       Op::GetRange,
       "GET",
       Fault::ShortRange,
       1,
       "Storage backend error: S3 answered a ranged read of ",
       {}},
      {"Range ignored at an offset",
       Op::GetRange,
       "GET",
       Fault::IgnoreRange,
       1,
       "Storage backend error: S3 answered 200 for a ranged read of ",
       {}},
      {"Range ignored at offset 0",
       Op::GetRangeFromStart,
       "GET",
       Fault::IgnoreRange,
       1,
       nullptr,
       {}},
      {"slow first byte", Op::Get, "GET", Fault::SlowFirstByte, 1, nullptr, {}},
      {"no answer to a DELETE", Op::Remove, "DELETE", Fault::Drop, 1, nullptr, {200ms}},
      {"503 on a part",
       Op::PutMultipart,
       "PUT",
       Fault::SlowDown,
       1,
       nullptr,
       {200ms},
       "partNumber=2"},
      {"a part without its ETag",
       Op::PutMultipart,
       "PUT",
       Fault::NoETag,
       1,
       "Storage backend error: S3 part 1 came back without an ETag",
       {},
       "partNumber=1"},
      {"no answer to the start of a multipart upload: not sent twice",
       Op::PutMultipart,
       "POST",
       Fault::Drop,
       1,
       "Storage backend error: S3 transport error",
       {},
       "uploads="},
      {"the completion done and its answer lost: confirmed by the object's size",
       Op::PutMultipart,
       "POST",
       Fault::ResetMidResponse,
       1,
       nullptr,
       {},
       "uploadId="},
      {"no answer to the completion (libcurl sends it again on a new connection)",
       Op::PutMultipart,
       "POST",
       Fault::Drop,
       1,
       nullptr,
       {},
       "uploadId="},
      {"completion answered 200 with an Error document",
       Op::PutMultipart,
       "POST",
       Fault::CompletedWithError,
       1,
       "Storage backend error: S3 refused to complete the multipart upload of ",
       {},
       "uploadId="},
  };
  // Reads compare against these 300000 bytes, written beforehand.
  const Bytes data = pattern(300000, 9);
  for (const FaultCase& c : cases) {
    // A new proxy per case, so a fault injected for one case cannot reach the next.
    FaultProxy proxy(server->port());
    S3Config config = server->config(proxy.endpoint());
    // The prefix is joined to "object" as given, and the abort warning is matched against that
    // text.
    const std::string object_key = config.prefix + "object";
    // A threshold of 100000 and 17 MiB + 1 bytes make two parts, 16 MiB and 1 MiB + 1, which the
    // part faults select by query.
    if (c.op == Op::PutMultipart) config.multipart_threshold = 100000;
    const Bytes body = c.op == Op::PutMultipart ? pattern((17 << 20) + 1, 4) : data;
    RecordingS3 s3(config, std::make_shared<HttpClient>());
    // Reads, listings and removes need the object beforehand; it is written directly to the
    // server, not through the proxy, so the injected fault can only meet the operation under test.
    if (c.op != Op::Put && c.op != Op::PutMultipart) {
      S3Config plain = server->config();
      plain.prefix = config.prefix;
      ASSERT_TRUE(S3Storage(plain, std::make_shared<HttpClient>()).put("object", data)) << c.name;
    }
    proxy.inject(c.method, c.fault, c.times, c.query_has);

    ::testing::internal::CaptureStderr();  // the server refuses aborts (405): the warning is
                                           // expected
    std::optional<TarnwickError> error;
    switch (c.op) {
      case Op::Put:
      case Op::PutMultipart: {
        const Result<void> put = s3.put("object", body);
        if (!put) error = put.error();
        break;
      }
      case Op::Get: {
        const Result<ReusedBytes> got = s3.get("object");
        if (!got) {
          error = got.error();
        } else {
          EXPECT_TRUE(*got == data) << c.name;
        }
        break;
      }
      case Op::GetRange:
      case Op::GetRangeFromStart: {
        // At offset 4096, a server that ignores Range sends a 200 that is refused; at offset 0 the
        // same 200 is cut to the length and accepted.
        const std::uint64_t offset = c.op == Op::GetRange ? 4096 : 0;
        const Result<ReusedBytes> got = s3.get_range("object", offset, 100000);
        if (!got) {
          error = got.error();
        } else {
          EXPECT_TRUE(*got == Bytes(data.begin() + offset, data.begin() + offset + 100000))
              << c.name;
        }
        break;
      }
      case Op::Exists: {
        const Result<bool> found = s3.exists("object");
        if (!found) {
          error = found.error();
        } else {
          EXPECT_TRUE(*found) << c.name;
        }
        break;
      }
      case Op::List: {
        const Result<std::vector<std::string>> keys = s3.list("");
        if (!keys) {
          error = keys.error();
        } else {
          // The listing is of the prefix's contents, so the one object appears as "object".
          EXPECT_EQ(*keys, Keys{"object"}) << c.name;
        }
        break;
      }
      case Op::Remove: {
        const Result<void> removed = s3.remove("object");
        if (!removed) error = removed.error();
        break;
      }
    }
    // Output is captured around the operation alone, so only its warnings are in the log.
    const std::string log = ::testing::internal::GetCapturedStderr();

    if (c.error_prefix == nullptr) {
      EXPECT_FALSE(error) << c.name << ": " << error->display();
    } else {
      ASSERT_TRUE(error) << c.name;
      EXPECT_TRUE(error->display().starts_with(c.error_prefix))
          << c.name << ": " << error->display();
    }
    // The pauses must match exactly: one too many or too few is a wrong retry schedule.
    EXPECT_EQ(s3.pauses, c.pauses) << c.name;

    // What the bucket holds afterwards: the whole object, or, after a
    // failed write, nothing.
    S3Config plain = server->config();
    plain.prefix = config.prefix;
    S3Storage check(plain, std::make_shared<HttpClient>());
    const Result<ReusedBytes> stored = check.get("object");
    if (c.op == Op::Remove) {
      // After a remove, the object remains exactly when the remove reported an error.
      EXPECT_EQ(stored.has_value(), error.has_value()) << c.name;
    } else if (c.error_prefix != nullptr && (c.op == Op::Put || c.op == Op::PutMultipart)) {
      // A failed write, single or multipart, leaves no object under the key.
      EXPECT_FALSE(stored) << c.name;
    } else {
      ASSERT_TRUE(stored) << c.name;
      // Otherwise the object is whole: for every operation but the multipart put, the body is the
      // data written.
      EXPECT_TRUE(*stored == body) << c.name;
    }
    // The server refuses aborts, so a warning is expected after every failed multipart upload
    // except one that failed at its start, where no upload exists to abort; every other case must
    // leave standard error empty.
    if (c.error_prefix != nullptr && c.op == Op::PutMultipart && std::string_view(c.query_has) != "uploads=") {
      EXPECT_NE(log.find("could not abort the multipart upload of " + object_key + ": "),
                std::string::npos)
          << c.name << ": the server refuses aborts";
    } else {
      EXPECT_EQ(log, "") << c.name;
    }
  }
}

TEST_F(LoopbackS3Storage, ASlowFirstBytePastTheReadTimeoutIsRetried) {
  // The client's read timeout of 1 s is shorter than the first byte is held back, so the first GET
  // times out.
  FaultProxy proxy(server->port(), 2500ms);
  RecordingS3 s3(server->config(proxy.endpoint()),
                 std::make_shared<HttpClient>(
                     HttpOptions{.connect_timeout = 5s, .read_timeout = 1s, .write_timeout = 1s}));
  ASSERT_TRUE(s3.put("k", pattern(1000)));
  proxy.inject("GET", Fault::SlowFirstByte);
  const Result<ReusedBytes> got = s3.get("k");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == pattern(1000));
  // One timeout, one retry: a single 200 ms pause, and the second attempt returns the object.
  EXPECT_EQ(s3.pauses, Pauses{200ms});
}

// boto3 reads what the backend wrote, and the backend reads what boto3
// wrote, over the same server.
TEST_F(LoopbackS3Storage, Boto3ReadsWhatWeWroteAndWeReadWhatItWrote) {
  // boto3 must be importable by the system Python; under CI its absence fails the test, elsewhere
  // it is skipped.
  if (std::system("/usr/bin/python3 -c 'import boto3' 2>/dev/null") != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "boto3 is not installed";
    GTEST_SKIP() << "boto3 is not installed: run scripts/install-deps";
  }
  S3Config config = server->config();
  config.multipart_threshold = 1 << 20;
  RecordingS3 s3(config, std::make_shared<HttpClient>());
  // The same bytes for a key on both sides: byte i is (i + key length) % 251.
  auto content = [](const std::string& key, std::size_t size) {
    // Both sides derive the content from the key's length, so neither needs to send the other the
    // bytes.
    return pattern(size, static_cast<std::uint8_t>(key.size() % 251));
  };
  // Keys and sizes written by the backend: one above the 1 MiB threshold so it goes multipart, one
  // with characters that need encoding, and an empty object under a non-ASCII key.
  const std::map<std::string, std::size_t> ours = {
      {"manifest.json", 1234},
      {"snapshots/0e5c2f1a/rank_0.pack", (17 << 20) + 3},  // multipart
      {"keys/with space+plus~tilde%percent", 10},
      {"keys/unicod\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", 0},
  };
  for (const auto& [key, size] : ours) ASSERT_TRUE(s3.put(key, content(key, size))) << key;

  const std::string script = (source_root() / "tests/cpp/storage/boto3_peer.py").string();
  // The peer gets the endpoint, bucket and prefix, then each of our keys as key=size in single
  // quotes, so spaces and plus signs survive the shell.
  std::string command = "/usr/bin/python3 " + script + " " + server->endpoint() + " " +
                        config.bucket + " " + config.prefix;
  for (const auto& [key, size] : ours) command += " '" + key + "=" + std::to_string(size) + "'";
  // The peer must exit with status 0.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  // The peer wrote theirs/<n> objects of n * 1000 bytes, and one of 9 MiB
  // in parts.
  const Result<std::vector<std::string>> keys = s3.list("theirs/");
  ASSERT_TRUE(keys) << keys.error().display();
  // The listing must hold exactly the peer's four objects, stripped of the prefix.
  EXPECT_EQ(std::set<std::string>(keys->begin(), keys->end()),
            (std::set<std::string>{"theirs/1", "theirs/2", "theirs/9437184 in parts",
                                   "theirs/\xc3\xa9 t"}));
  for (const std::string& key : *keys) {
    // Dropping the seven characters of "theirs/" leaves the name the size is derived from.
    const std::string name = key.substr(7);
    // 9437184 is 9 MiB, the non-ASCII name holds 77 bytes, and every other name is a count of
    // thousands: "theirs/2" holds 2000 bytes.
    const std::size_t size = name == "9437184 in parts" ? 9437184
                             : name == "\xc3\xa9 t"     ? 77
                                                        : std::stoul(name) * 1000;
    const Result<ReusedBytes> got = s3.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_TRUE(*got == content(key, size)) << key;
    // A 50-byte range starting at a third of the object, cut at its end: for 1000 bytes, bytes 333
    // to 382.
    const Result<ReusedBytes> piece = s3.get_range(key, size / 3, 50);
    ASSERT_TRUE(piece) << key;
    EXPECT_TRUE(*piece ==
                Bytes(got->begin() + size / 3, got->begin() + std::min(size, size / 3 + 50)))
        << key;
  }
}

}  // namespace
}  // namespace tarnwick
