/*
 * Tests HttpClient against a LoopbackHttpServer whose handler builds a Reply for each Exchange it
 * receives. Fields of the Reply make the server close, drop, cut, reset or delay its answer. Each
 * test sends requests through client.send and checks either the HttpResponse (status, body,
 * headers, stopped) or the HttpError kind, status and description. Some tests then read back what
 * the server received and how many connections it accepted. Together they cover connection reuse,
 * resending on closed connections, what reaches the wire, body limits, cut bodies, timeouts, stall
 * limits, concurrent callers and a port with nothing listening.
 */
#include "storage/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "storage/loopback_http.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Sets only the body and leaves status and every other field at Reply's defaults; the first test
// shows those defaults answer 200.
Reply ok(std::string body = "fine") {
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

// Copies a response body's bytes into a string so it can be compared with expected text.
std::string text(ByteSpan body) { return std::string(body.begin(), body.end()); }

// Views the string's bytes as a ByteSpan without copying, so the string must outlive the send that
// uses the span.
ByteSpan span_of(const std::string& text) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Five sends in a row must share one accepted connection, which shows the client keeps it open
// between requests.
TEST(HttpClient, KeepsOneConnectionForRequestsInARow) {
  LoopbackHttpServer server([](const Exchange&) { return ok(); });
  HttpClient client;
  const std::string url = server.endpoint() + "/k";
  for (int i = 0; i < 5; ++i) {
    const HttpResult<HttpResponse> response = client.send({.method = "GET", .url = url});
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(text(response->body), "fine");
  }
  EXPECT_EQ(server.connections(), 1);
}

// The server closes a kept connection: after it went idle (seen before
// the next request), or just as the next request arrives (seen only when
// no answer comes). Either way the request goes again on a new
// connection, its body whole, and the caller sees one answer.
TEST(HttpClient, RequestOnAConnectionTheServerClosedIsSentAgain) {
  struct Case {
    const char* name;
    bool close_after_first;  // closed while idle
    bool drop_second;        // closed as the second request arrived
  };
  // Each case gets its own server and client, so the connection count starts from zero.
  for (const Case c :
       {Case{"closed while idle", true, false}, Case{"closed on arrival", false, true}}) {
    std::atomic<int> seen{0};
    LoopbackHttpServer server([&](const Exchange& e) {
      // n counts requests across all connections: 1 is the first GET and 2 is the first attempt of
      // the PUT.
      const int n = ++seen;
      // Echoes the received body size, so "got 100000" proves the resent PUT carried its whole
      // body and not just a part of it.
      Reply reply = ok("got " + std::to_string(e.body.size()));
      reply.close_after = c.close_after_first && n == 1;
      reply.drop = c.drop_second && n == 2;
      return reply;
    });
    HttpClient client;
    const std::string url = server.endpoint() + "/k";
    ASSERT_TRUE(client.send({.method = "GET", .url = url})) << c.name;
    const std::string body(100000, 'x');
    const HttpResult<HttpResponse> put =
        client.send({.method = "PUT", .url = url, .body = span_of(body)});
    ASSERT_TRUE(put) << c.name << ": " << put.error().description;
    EXPECT_EQ(text(put->body), "got 100000") << c.name;
    // Two connections: the one the server closed, and the new one the PUT went out on again.
    EXPECT_EQ(server.connections(), 2) << c.name;
  }
}

// Sends a path with dot segments, a doubled slash and an escape, a host that differs from the
// server address, and a body of 3 << 20 = 3145728 bytes.
TEST(HttpClient, SendsThePathTheHostAndNoUnsignedExtras) {
  LoopbackHttpServer server([](const Exchange&) { return ok(); });
  HttpClient client;
  const std::string body(3 << 20, 'b');
  ASSERT_TRUE(client.send({.method = "PUT",
                           .url = server.endpoint() + "/bkt/a/../b/./c//d%20e",
                           .host = "signed.host:1",
                           .headers = {{"x-amz-date", "20240131T235959Z"}},
                           .body = span_of(body)}));
  ASSERT_TRUE(client.send(
      {.method = "POST", .url = server.endpoint() + "/bkt/k?uploads=", .body = span_of(body)}));
  // exchanges() lists what the server received, in arrival order.
  const std::vector<Exchange> seen = server.exchanges();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/bkt/a/../b/./c//d%20e")
      << "dot segments reach the server as they are";
  // The request's host field replaces the host the URL would give.
  EXPECT_EQ(*seen[0].headers.find("host"), "signed.host:1");
  EXPECT_EQ(*seen[0].headers.find("x-amz-date"), "20240131T235959Z");
  EXPECT_EQ(*seen[0].headers.find("content-length"), std::to_string(body.size()));
  EXPECT_EQ(seen[0].body, body);
  // Neither request gets an expect or content-type header that the caller did not set.
  for (const Exchange& e : seen) {
    EXPECT_EQ(e.headers.find("expect"), nullptr) << e.method;
    EXPECT_EQ(e.headers.find("content-type"), nullptr) << e.method;
  }
  // The query string is passed through as written, including the trailing '=' with an empty value.
  EXPECT_EQ(seen[1].target, "/bkt/k?uploads=");
  EXPECT_EQ(seen[1].body, body);
}

// Error statuses are still successful results; the caller reads status, body and headers as for
// any answer.
TEST(HttpClient, EveryStatusIsAResponseAndHeadersAreFound) {
  LoopbackHttpServer server([](const Exchange& e) {
    Reply reply = ok("<Error/>");
    // /missing gets 404 and every other path gets 503, both with the same body and etag.
    reply.status = e.path() == "/missing" ? 404 : 503;
    reply.headers.fields.emplace_back("etag", "\"abc\"");
    return reply;
  });
  HttpClient client;
  const HttpResult<HttpResponse> missing =
      client.send({.method = "GET", .url = server.endpoint() + "/missing"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  const HttpResult<HttpResponse> busy =
      client.send({.method = "DELETE", .url = server.endpoint() + "/x"});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(text(busy->body), "<Error/>");
  ASSERT_NE(busy->header("etag"), nullptr);
  EXPECT_EQ(*busy->header("etag"), "\"abc\"");
  EXPECT_EQ(busy->header("ETag"), nullptr) << "names are looked up in lower case";
}

TEST(HttpClient, KeepsAtMostTheBodyAskedForAndAShortFailureBody) {
  const std::string big(100000, 'z');
  LoopbackHttpServer server([&](const Exchange& e) {
    Reply reply = ok(big);
    if (e.path() == "/fail") reply.status = 500;
    return reply;
  });
  HttpClient client;
  const HttpResult<HttpResponse> head =
      client.send({.method = "GET", .url = server.endpoint() + "/ok", .max_body = 10});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->body.size(), 10u);
  EXPECT_TRUE(head->stopped);
  const HttpResult<HttpResponse> failed =
      client.send({.method = "GET", .url = server.endpoint() + "/fail"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body.size(), HttpClient::kFailureBodyLimit);
  const HttpResult<HttpResponse> refused =
      client.send({.method = "GET", .url = server.endpoint() + "/ok", .proceed = [](long status) {
                     return status != 200;
                   }});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->stopped);
  EXPECT_TRUE(refused->body.empty());
  // The same client still gives a whole answer after the stopped ones: with no limit and no
  // proceed, all 100000 bytes arrive and stopped is false.
  const HttpResult<HttpResponse> whole =
      client.send({.method = "GET", .url = server.endpoint() + "/ok"});
  ASSERT_TRUE(whole);
  EXPECT_EQ(text(whole->body), big);
  EXPECT_FALSE(whole->stopped);
}

TEST(HttpClient, ABodyCutShortIsATransportFailureAfterItsStatus) {
  // The body is cut after 20000 of 50000 bytes, once with a quiet close and once with a reset;
  // both must fail as Transport.
  for (const bool reset : {false, true}) {
    LoopbackHttpServer server([&](const Exchange&) {
      Reply reply = ok(std::string(50000, 'c'));
      reply.cut_body_after = 20000;
      reply.reset = reset;
      return reply;
    });
    HttpClient client;
    const HttpResult<HttpResponse> response =
        client.send({.method = "GET", .url = server.endpoint() + "/k"});
    ASSERT_FALSE(response) << "reset " << reset;
    EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
    // The status already read is kept in the error even though the body never completed.
    EXPECT_EQ(response.error().status, 200) << "the answer had begun";
  }
  HttpClient client;
  // A dropped request yields no status line, so error().status stays 0.
  LoopbackHttpServer silent([](const Exchange&) {
    Reply reply;
    reply.drop = true;
    return reply;
  });
  const HttpResult<HttpResponse> none =
      client.send({.method = "GET", .url = silent.endpoint() + "/k"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 0) << "no answer at all";
}

TEST(HttpClient, AnAnswerThatStallsPastTheReadTimeoutFails) {
  // /slow holds its first byte for 3 s, past the 1 s read timeout; /fast answers at once.
  LoopbackHttpServer server([](const Exchange& e) {
    Reply reply = ok();
    reply.first_byte_delay = e.path() == "/slow" ? 3s : 0ms;
    return reply;
  });
  HttpClient client(HttpOptions{.connect_timeout = 5s, .read_timeout = 1s, .write_timeout = 1s});
  const HttpResult<HttpResponse> slow =
      client.send({.method = "GET", .url = server.endpoint() + "/slow"});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, HttpError::Kind::Transport);
  // The timed-out request does not spoil the client for the next send.
  EXPECT_TRUE(client.send({.method = "GET", .url = server.endpoint() + "/fast"}));
}

// An owner going away waits on a transfer only while bytes move: with a
// stall limit an answer that does not come ends at the limit, long before
// the read timeout; without one the read timeout ends it.
TEST(HttpClient, AStallLimitEndsATransferThatMovesNoByte) {
  // /late holds its first byte for 4 s, longer than the 3 s read timeout.
  LoopbackHttpServer server([](const Exchange& e) {
    Reply reply = ok();
    reply.first_byte_delay = e.path() == "/late" ? 4s : 0ms;
    return reply;
  });
  HttpClient client(HttpOptions{.connect_timeout = 5s, .read_timeout = 3s, .write_timeout = 3s});
  struct Case {
    std::chrono::milliseconds limit;
    const char* path;
    std::optional<HttpError::Kind> failure;
    std::chrono::milliseconds within;
  };
  // A 1000 ms limit ends /late as Interrupted well within 2.5 s. A 0 ms limit leaves it to the
  // read timeout, which fails it as Transport after about 3 s, within 10 s. /prompt answers at
  // once and succeeds under the 1000 ms limit.
  const Case cases[] = {
      {1000ms, "/late", HttpError::Kind::Interrupted, 2500ms},
      {0ms, "/late", HttpError::Kind::Transport, 10s},
      {1000ms, "/prompt", std::nullopt, 2500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with a stall limit of " + std::to_string(c.limit.count()) + " ms");
    // The limit is set on the shared client before each case, so every send runs under that case's
    // limit.
    client.set_stall_limit(c.limit);
    const auto started = std::chrono::steady_clock::now();
    const HttpResult<HttpResponse> answer = client.send({.method = "GET", .url = server.endpoint() + c.path});
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.within) << "returns within the bound";
    if (!c.failure) {
      EXPECT_TRUE(answer);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, *c.failure) << answer.error().description;
    if (*c.failure == HttpError::Kind::Interrupted) {
      // The description gives the limit in whole seconds: 1000 ms shows as "1 s".
      EXPECT_EQ(answer.error().description, "interrupted: no byte moved for 1 s");
    }
  }
}

// Six threads share one client and send 20 requests each. Each path is echoed back, so an answer
// delivered to the wrong caller shows up as a mismatch.
TEST(HttpClient, ServesManyThreadsAtOnce) {
  LoopbackHttpServer server([](const Exchange& e) { return ok(e.path()); });
  HttpClient client;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        const HttpResult<HttpResponse> response =
            client.send({.method = "GET", .url = server.endpoint() + path});
        if (!response || text(response->body) != path) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  // With 120 requests and no more than six connections, connections are reused rather than opened
  // per request.
  EXPECT_LE(server.connections(), 6) << "connections are kept and reused";
}

TEST(HttpClient, NothingListeningIsATransportFailure) {
  HttpClient client;
  // A port that was just free: nothing listens there.
  int port;
  {
    // The server is destroyed at the end of the block, which frees its port for the request below.
    LoopbackHttpServer gone([](const Exchange&) { return ok(); });
    port = gone.port();
  }
  const HttpResult<HttpResponse> response =
      client.send({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/k"});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
  // A refused connection still carries a description.
  EXPECT_FALSE(response.error().description.empty());
}

}  // namespace
}  // namespace tarnwick
