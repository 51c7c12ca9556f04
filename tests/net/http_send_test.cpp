#include "local_server.h"
#include "net/http_send.h"
#include "net/socket_errors.h"

#include <gtest/gtest.h>

namespace sondrix {
namespace {

using testing::Gate;
using testing::LocalServer;
using testing::ServerConnection;

// Answers one request and waits until the client closes.
LocalServer::Handler respond(std::string response) {
  return [response](ServerConnection& c) {
    c.readRequest();
    c.send(response);
    c.waitForClose(10000);
  };
}

std::string documentText(THTTPSend& http) {
  const auto& data = http.Document().Data();
  return std::string(data.begin(), data.end());
}

std::string onlyRequest(LocalServer& server) {
  const auto requests = server.requests();
  return requests.size() == 1 ? requests[0] : "<" + std::to_string(requests.size()) + " requests>";
}

TEST(HttpRequest, StationRequestHasExactlyTheExpectedLines) {
  std::atomic<bool> closedByClient{false};
  LocalServer server([&](ServerConnection& c) {
    c.readRequest();
    c.send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n"
           "203.0.113.7\r\n");
    closedByClient = c.waitForClose(10000);
  });
  THTTPSend http;
  http.SetAddPortNumberToHost(false); // as for a server on port 80
  ASSERT_TRUE(http.HTTPMethod("GET", server.url("/ip?fmt=text")));
  EXPECT_EQ(onlyRequest(server), "GET /ip?fmt=text HTTP/1.0\r\n"
                                 "Host: 127.0.0.1\r\n"
                                 "Keep-Alive: 300\r\n"
                                 "Connection: keep-alive\r\n"
                                 "User-Agent: Mozilla/4.0 (compatible; Sondrix)\r\n"
                                 "\r\n");
  EXPECT_EQ(http.ResultCode(), 200);
  EXPECT_EQ(http.ResultString(), "OK");
  EXPECT_EQ(http.MimeType(), "text/plain");
  EXPECT_EQ(http.TransferEncoding(), TTransferEncoding::TE_IDENTITY);
  EXPECT_EQ(http.DownloadSize(), 13);
  EXPECT_EQ(documentText(http), "203.0.113.7\r\n");
  EXPECT_EQ(http.Document().Position(), 0);
  EXPECT_EQ(http.Headers(), (std::vector<std::string>{"HTTP/1.0 200 OK", "Content-Type: text/plain",
                                                      "Content-Length: 13"}));
  // HTTP/1.0: closed after the reply whatever the server said about keep-alive.
  EXPECT_FALSE(http.Sock().IsOpen());
  EXPECT_EQ(http.AliveHost(), "");
  ASSERT_TRUE(server.waitHandled(1));
  EXPECT_TRUE(closedByClient);
}

TEST(HttpRequest, HostLineCarriesAPortOtherThan80) {
  LocalServer server(respond("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"));
  THTTPSend http;
  ASSERT_TRUE(http.HTTPMethod("GET", server.url("/a?b=1")));
  EXPECT_EQ(onlyRequest(server).rfind("GET /a?b=1 HTTP/1.0\r\nHost: 127.0.0.1:" +
                                          server.portText() + "\r\nKeep-Alive: 300\r\n",
                                      0),
            0u);
}

TEST(HttpRequest, UrlWithoutPathRequestsTheRoot) {
  LocalServer server(respond("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"));
  THTTPSend http;
  ASSERT_TRUE(http.HTTPMethod("get", "http://localhost:" + server.portText()));
  EXPECT_EQ(
      onlyRequest(server).find("GET / HTTP/1.0\r\nHost: localhost:" + server.portText() + "\r\n"),
      0u);
}

TEST(HttpRequest, ThroughAProxyTheHostLineOmitsPort80) {
  LocalServer server([](ServerConnection& c) {
    c.readRequest();
    c.send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.waitForClose(10000);
  });
  THTTPSend http;
  http.SetProxyHost("127.0.0.1");
  http.SetProxyPort(server.portText());
  http.SetProxyUser("pu");
  http.SetProxyPass("pp");
  for (const char* url :
       {"http://example.com/x", "http://example.com:80/x", "http://example.com:8080/x"}) {
    ASSERT_TRUE(http.HTTPMethod("GET", url)) << url;
    EXPECT_EQ(documentText(http), "ok");
  }
  ASSERT_TRUE(server.waitHandled(3));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "GET http://example.com:80/x HTTP/1.0\r\n"
                         "Host: example.com\r\n"
                         "Proxy-Authorization: Basic cHU6cHA=\r\n"
                         "Keep-Alive: 300\r\n"
                         "Proxy-Connection: keep-alive\r\n"
                         "User-Agent: Mozilla/4.0 (compatible; Sondrix)\r\n"
                         "\r\n");
  // The previous response's headers and body are not sent along with the next request.
  EXPECT_EQ(requests[1], requests[0]);
  EXPECT_EQ(requests[2].substr(0, 64), "GET http://example.com:8080/x HTTP/1.0\r\n"
                                       "Host: example.com:8080\r\n");
  EXPECT_EQ(http.TargetHost(), "127.0.0.1");
}

TEST(HttpRequest, PercentEncodedPasswordIsDecodedInsideBasicAuth) {
  LocalServer server(respond("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"));
  THTTPSend http;
  ASSERT_TRUE(
      http.HTTPMethod("GET", "http://user:p%40ss%3aw@127.0.0.1:" + server.portText() + "/"));
  // Base64 of "user:p@ss:w".
  EXPECT_NE(onlyRequest(server).find("\r\nAuthorization: Basic dXNlcjpwQHNzOnc=\r\nKeep-Alive"),
            std::string::npos)
      << onlyRequest(server);
}

TEST(HttpRequest, ClientCredentialsApplyWhenTheUrlHasNone) {
  LocalServer server(respond("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"));
  THTTPSend http;
  http.SetUserName("Aladdin");
  http.SetPassword("open sesame");
  ASSERT_TRUE(http.HTTPMethod("GET", server.url("/")));
  EXPECT_NE(onlyRequest(server).find("\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"),
            std::string::npos);
}

TEST(HttpRequest, OptionalLinesAndCallerHeadersInOrder) {
  LocalServer server(respond("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"));
  THTTPSend http;
  http.SetKeepAlive(false);
  http.SetUserAgent("");
  http.SetRangeStart(100);
  http.Cookies() = {"a=1", "b=2"};
  http.Headers().push_back("X-Extra: 1");
  ASSERT_TRUE(http.HTTPMethod("GET", server.url("/r")));
  EXPECT_EQ(onlyRequest(server), "GET /r HTTP/1.0\r\n"
                                 "Host: 127.0.0.1:" +
                                     server.portText() +
                                     "\r\n"
                                     "Connection: close\r\n"
                                     "Cookie: a=1; b=2\r\n"
                                     "Range: bytes=100-\r\n"
                                     "X-Extra: 1\r\n"
                                     "\r\n");
}

TEST(HttpRequest, SmallUploadGoesInOnePieceWithItsLength) {
  LocalServer server(respond("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"));
  THTTPSend http;
  http.Document().Write("a=1&b=2", 7);
  http.SetMimeType("application/x-www-form-urlencoded");
  ASSERT_TRUE(http.HTTPMethod("POST", server.url("/f")));
  const std::string request = onlyRequest(server);
  EXPECT_NE(request.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                         "Content-Length: 7\r\n\r\na=1&b=2"),
            std::string::npos)
      << request;
  EXPECT_EQ(http.UploadSize(), static_cast<int>(request.size()));
}

TEST(HttpResponse, ChunkedWinsOverContentLength) {
  LocalServer server(respond("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n"
                             "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n"));
  THTTPSend http;
  http.SetTimeout(3000);
  ASSERT_TRUE(http.HTTPMethod("GET", server.url()));
  EXPECT_EQ(http.TransferEncoding(), TTransferEncoding::TE_CHUNKED);
  EXPECT_EQ(documentText(http), "hello, world");
  EXPECT_EQ(http.DownloadSize(), 7);
}

TEST(HttpResponse, ContentLengthWithoutSpaceIsIgnoredAndBodyRunsToClose) {
  LocalServer server([](ServerConnection& c) {
    c.readRequest();
    c.send("HTTP/1.0 200 OK\r\nContent-Length:3\r\n\r\nabcdef");
  });
  THTTPSend http;
  ASSERT_TRUE(http.HTTPMethod("GET", server.url()));
  EXPECT_EQ(http.TransferEncoding(), TTransferEncoding::TE_UNKNOWN);
  EXPECT_EQ(documentText(http), "abcdef");
  EXPECT_EQ(http.Sock().LastError(), 0);
}

TEST(HttpResponse, HeadAnd204And304ReadNoBody) {
  // Each reply announces a body that never comes: reading it would time out.
  const std::string headers = "Content-Length: 5\r\n\r\n";
  LocalServer server([&](ServerConnection& c) {
    const std::string request = c.readRequest();
    if (request.rfind("HEAD", 0) == 0)
      c.send("HTTP/1.0 200 OK\r\n" + headers);
    else if (request.find("/204") != std::string::npos)
      c.send("HTTP/1.0 204 No Content\r\n" + headers);
    else
      c.send("HTTP/1.0 304 Not Modified\r\n" + headers);
    c.waitForClose(20000);
  });
  THTTPSend http;
  http.SetTimeout(5000);
  EXPECT_TRUE(http.HTTPMethod("HEAD", server.url("/h")));
  EXPECT_EQ(http.ResultCode(), 200);
  EXPECT_EQ(documentText(http), "");
  EXPECT_TRUE(http.HTTPMethod("GET", server.url("/204")));
  EXPECT_EQ(http.ResultCode(), 204);
  EXPECT_EQ(documentText(http), "");
  EXPECT_TRUE(http.HTTPMethod("GET", server.url("/304")));
  EXPECT_EQ(http.ResultCode(), 304);
  EXPECT_EQ(documentText(http), "");
}

TEST(HttpResponse, Interim100IsSkipped) {
  LocalServer server(respond("HTTP/1.1 100 Continue\r\n\r\n"
                             "HTTP/1.1 200 Fine Thanks\r\nContent-Length: 2\r\n\r\nok"));
  THTTPSend http;
  ASSERT_TRUE(http.HTTPMethod("GET", server.url()));
  EXPECT_EQ(http.ResultCode(), 200);
  EXPECT_EQ(http.ResultString(), "Fine Thanks");
  EXPECT_EQ(documentText(http), "ok");
  ASSERT_GE(http.Headers().size(), 3u);
  EXPECT_EQ(http.Headers()[1], "HTTP/1.1 200 Fine Thanks");
}

TEST(HttpResponse, ServerKeepingTheConnectionWithoutLengthTimesOut) {
  LocalServer server([](ServerConnection& c) {
    c.readRequest();
    c.send("HTTP/1.0 200 OK\r\n\r\npartial body");
    c.holdOpen();
  });
  THTTPSend http;
  http.SetTimeout(200);
  EXPECT_FALSE(http.HTTPMethod("GET", server.url()));
  EXPECT_EQ(http.Sock().LastError(), WSAETIMEDOUT);
  EXPECT_EQ(http.ResultCode(), 200);
}

TEST(HttpResponse, ErrorStatusIsNotATransportFailure) {
  LocalServer server(
      respond("HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\nContent-Type: text/html\r\n\r\n"
              "not found"));
  THTTPSend http;
  ASSERT_TRUE(http.HTTPMethod("GET", server.url("/missing")));
  EXPECT_EQ(http.ResultCode(), 404);
  EXPECT_EQ(http.ResultString(), "Not Found");
  EXPECT_EQ(documentText(http), "not found");
}

TEST(HttpResponse, ReplyWithoutStatusLineIsAllBody) {
  LocalServer server([](ServerConnection& c) {
    c.readRequest();
    c.send("198.51.100.2\r\nsecond line");
  });
  THTTPSend http;
  ASSERT_TRUE(http.HTTPMethod("GET", server.url()));
  EXPECT_EQ(http.ResultCode(), 0);
  EXPECT_TRUE(http.Headers().empty());
  EXPECT_EQ(documentText(http), "198.51.100.2\r\nsecond line");
}

TEST(HttpResponse, FoldedHeadersAreJoined) {
  LocalServer server(respond("HTTP/1.0 200 OK\r\n"
                             "X-Long: part1\r\n"
                             "\tpart2\r\n"
                             "   part3  \r\n"
                             "Content-Type: text/plain;\r\n"
                             " charset=utf-8\r\n"
                             "Content-Length: 0\r\n\r\n"));
  THTTPSend http;
  ASSERT_TRUE(http.HTTPMethod("GET", server.url()));
  EXPECT_EQ(http.Headers(), (std::vector<std::string>{
                                "HTTP/1.0 200 OK", "X-Long: part1 part2 part3",
                                "Content-Type: text/plain; charset=utf-8", "Content-Length: 0"}));
  EXPECT_EQ(http.MimeType(), "text/plain; charset=utf-8");
}

TEST(HttpResponse, CookiesAreKeptAndSentBack) {
  LocalServer server([](ServerConnection& c) {
    const std::string request = c.readRequest();
    if (request.find("Cookie:") == std::string::npos)
      c.send("HTTP/1.0 200 OK\r\nSet-Cookie: a=1; Path=/\r\nset-cookie: b = 2 \r\n"
             "Content-Length: 0\r\n\r\n");
    else
      c.send("HTTP/1.0 200 OK\r\nSET-COOKIE: a=3\r\nContent-Length: 0\r\n\r\n");
    c.waitForClose(10000);
  });
  THTTPSend http;
  ASSERT_TRUE(http.HTTPMethod("GET", server.url("/1")));
  EXPECT_EQ(http.Cookies(), (std::vector<std::string>{"a=1", "b=2"}));
  ASSERT_TRUE(http.HTTPMethod("GET", server.url("/2")));
  EXPECT_EQ(http.Cookies(), (std::vector<std::string>{"a=3", "b=2"}));
  ASSERT_TRUE(server.waitHandled(2));
  EXPECT_NE(server.requests()[1].find("\r\nCookie: a=1; b=2\r\n"), std::string::npos);
}

TEST(HttpConnection, Http11ReusesTheOpenConnection) {
  LocalServer server([](ServerConnection& c) {
    c.readRequest();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
    c.readRequest();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\ntwo");
    c.waitForClose(10000);
  });
  THTTPSend http;
  http.SetProtocol("1.1");
  ASSERT_TRUE(http.HTTPMethod("GET", server.url("/1")));
  EXPECT_EQ(documentText(http), "one");
  EXPECT_TRUE(http.Sock().IsOpen());
  EXPECT_EQ(http.AliveHost(), "127.0.0.1");
  ASSERT_TRUE(http.HTTPMethod("GET", server.url("/2")));
  EXPECT_EQ(documentText(http), "two");
  EXPECT_FALSE(http.Sock().IsOpen()); // the server asked to close
  EXPECT_EQ(server.accepted(), 1);
}

TEST(HttpConnection, Expect100SendsTheBodyAfterTheInterimStatus) {
  LocalServer server([](ServerConnection& c) {
    c.readRequest(5000, false);
    c.send("HTTP/1.1 100 Continue\r\n\r\n");
    const std::string body = c.readBytes(7);
    c.send("HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body);
    c.waitForClose(10000);
  });
  THTTPSend http;
  http.SetProtocol("1.1");
  http.SetStatus100(true);
  http.Document().Write("payload", 7);
  ASSERT_TRUE(http.HTTPMethod("PUT", server.url("/u")));
  EXPECT_EQ(http.ResultCode(), 201);
  EXPECT_EQ(documentText(http), "payload");
  EXPECT_NE(onlyRequest(server).find("Content-Length: 7\r\nExpect: 100-continue\r\n\r\n"),
            std::string::npos);
}

TEST(HttpConnection, FinalStatusInsteadOf100KeepsItsHeadersAndBody) {
  LocalServer server([](ServerConnection& c) {
    c.readRequest(5000, false);
    c.send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"
           "nope");
    c.waitForClose(10000);
  });
  THTTPSend http;
  http.SetProtocol("1.1");
  http.SetStatus100(true);
  http.SetTimeout(3000);
  http.Document().Write("payload", 7);
  ASSERT_TRUE(http.HTTPMethod("PUT", server.url("/u")));
  EXPECT_EQ(http.ResultCode(), 417);
  EXPECT_EQ(documentText(http), "nope");
  EXPECT_EQ(http.Headers(), (std::vector<std::string>{"HTTP/1.1 417 Expectation Failed",
                                                      "Content-Length: 4", "Connection: close"}));
}

TEST(HttpConnection, UnreachablePortFailsAndKeepsTheLines) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::unusedPort()) + "/";
  std::vector<std::u16string> lines{u"keep"};
  EXPECT_FALSE(GetUrlLines(url, lines));
  EXPECT_EQ(lines, std::vector<std::u16string>{u"keep"});

  THTTPSend http;
  EXPECT_FALSE(http.HTTPMethod("GET", url));
  EXPECT_EQ(http.Sock().LastError(), WSAECONNREFUSED);
  EXPECT_EQ(http.ResultCode(), 500);
  EXPECT_EQ(http.AliveHost(), "");
}

TEST(HttpConnection, HttpsFailsWith10091) {
  LocalServer server([](ServerConnection& c) { c.waitForClose(10000); });
  THTTPSend http;
  EXPECT_FALSE(http.HTTPMethod("GET", "https://127.0.0.1:" + server.portText() + "/"));
  EXPECT_EQ(http.Sock().LastError(), WSASYSNOTREADY);
  EXPECT_EQ(http.ResultCode(), 500);
  std::vector<std::u16string> lines{u"keep"};
  EXPECT_FALSE(GetUrlLines("https://127.0.0.1:" + server.portText() + "/", lines));
  EXPECT_EQ(lines.size(), 1u);
}

TEST(HttpConnection, AbortMakesTheNextSendFail) {
  LocalServer server([](ServerConnection& c) { c.waitForClose(10000); });
  THTTPSend http;
  http.Abort();
  EXPECT_FALSE(http.HTTPMethod("GET", server.url()));
  EXPECT_EQ(http.Sock().LastError(), WSAECONNABORTED);
}

TEST(GetUrlLines, SplitsTheBodyIntoTextLines) {
  LocalServer server(respond("HTTP/1.0 200 OK\r\nContent-Length: 27\r\n\r\n"
                             "203.0.113.7\r\nb\nc\rd\r\n\r\nCaf\xC3\xA9"));
  std::vector<std::u16string> lines{u"old"};
  ASSERT_TRUE(GetUrlLines(server.url("/ip"), lines));
  EXPECT_EQ(lines, (std::vector<std::u16string>{u"203.0.113.7", u"b", u"c", u"d", u"", u"Café"}));
}

TEST(GetUrlLines, ByteOrderMarksSelectTheEncoding) {
  EXPECT_EQ(decodeTextLines({0xEF, 0xBB, 0xBF, 'a', '\n', 0xC3, 0xA9}),
            (std::vector<std::u16string>{u"a", u"é"}));
  EXPECT_EQ(decodeTextLines({0xFF, 0xFE, 'x', 0, '\r', 0, '\n', 0, 0x16, 0x04}),
            (std::vector<std::u16string>{u"x", u"Ж"}));
  EXPECT_EQ(decodeTextLines({0xFE, 0xFF, 0, 'y', 0, '\n'}), (std::vector<std::u16string>{u"y"}));
  EXPECT_EQ(decodeTextLines({0xE9}), (std::vector<std::u16string>{u"é"}));
  EXPECT_TRUE(decodeTextLines({}).empty());
}

TEST(GetUrlLines, OverlongHeaderLineFails) {
  LocalServer server(respond("HTTP/1.0 200 OK\r\nX-Big: " + std::string(100 * 1024, 'h') +
                             "\r\nContent-Length: 2\r\n\r\nok"));
  std::vector<std::u16string> lines;
  EXPECT_FALSE(GetUrlLines(server.url(), lines));
  EXPECT_TRUE(lines.empty());
}

TEST(GetUrlLines, EndlessHeadersFail) {
  LocalServer server([](ServerConnection& c) {
    c.readRequest();
    c.send("HTTP/1.0 200 OK\r\n");
    const std::string block = [] {
      std::string b;
      for (int i = 0; i < 1000; ++i)
        b += "X-Filler: 0123456789\r\n";
      return b;
    }();
    for (int i = 0; i < 1000 && c.send(block); ++i) {
    }
  });
  std::vector<std::u16string> lines;
  EXPECT_FALSE(GetUrlLines(server.url(), lines));
}

TEST(GetUrlLines, AnnouncedBodyOverTheLimitFailsBeforeReading) {
  LocalServer server(respond("HTTP/1.0 200 OK\r\nContent-Length: 2000000\r\n\r\n"));
  std::vector<std::u16string> lines;
  EXPECT_FALSE(GetUrlLines(server.url(), lines));

  THTTPSend http;
  http.SetMaxResponseSize(kUrlLinesMaxResponseSize);
  LocalServer again(respond("HTTP/1.0 200 OK\r\nContent-Length: 2000000\r\n\r\n"));
  EXPECT_FALSE(http.HTTPMethod("GET", again.url()));
  EXPECT_EQ(http.Sock().LastError(), WSAENOBUFS);
  EXPECT_EQ(http.Document().Size(), 0);
}

TEST(GetUrlLines, EndlessBodyFailsAtTheLimit) {
  std::atomic<std::size_t> sent{0};
  LocalServer server([&](ServerConnection& c) {
    c.readRequest();
    c.send("HTTP/1.0 200 OK\r\n\r\n");
    const std::string block(65536, 'b');
    while (sent < (16u << 20) && c.send(block))
      sent += block.size();
  });
  std::vector<std::u16string> lines;
  EXPECT_FALSE(GetUrlLines(server.url(), lines));
  ASSERT_TRUE(server.waitHandled(1, 20000));
  EXPECT_LT(sent.load(), 16u << 20);
}

TEST(GetUrlLines, ChunkedBodyOverTheLimitFails) {
  LocalServer server([](ServerConnection& c) {
    c.readRequest();
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "10000\r\n" + std::string(65536, 'c') + "\r\n";
    for (int i = 0; i < 40 && c.send(chunk); ++i) {
    }
    c.send("0\r\n\r\n");
  });
  std::vector<std::u16string> lines;
  EXPECT_FALSE(GetUrlLines(server.url(), lines));
}

// Blank lines carry no data but are still read: a server sending nothing else must meet
// the bound like one sending data.
struct EndlessBlankLines {
  const char* name;
  std::string before; // what the server sends first
  std::string lineEnd = "\r\n";
  bool expect100 = false;
  bool viaGetUrlLines = false;
};

void PrintTo(const EndlessBlankLines& c, std::ostream* os) {
  *os << c.name;
}

class HttpBlankLines : public ::testing::TestWithParam<EndlessBlankLines> {};

TEST_P(HttpBlankLines, FailAtTheBound) {
  const EndlessBlankLines& c = GetParam();
  // Far above the bound plus what the socket buffers hold.
  constexpr std::size_t kCap = 16u << 20;
  std::atomic<std::size_t> sent{0};
  LocalServer server([&](ServerConnection& conn) {
    conn.readRequest(5000, !c.expect100);
    conn.send(c.before);
    std::string block;
    while (block.size() < 65536)
      block += c.lineEnd;
    while (sent < kCap && conn.send(block))
      sent += block.size();
  });
  if (c.viaGetUrlLines) {
    std::vector<std::u16string> lines{u"keep"};
    EXPECT_FALSE(GetUrlLines(server.url(), lines));
    EXPECT_EQ(lines, std::vector<std::u16string>{u"keep"});
  } else {
    THTTPSend http;
    // Smaller than GetUrlLines' bound: every blank line costs a pass over the socket's buffer.
    http.SetMaxResponseSize(64 * 1024);
    if (c.expect100) {
      http.SetProtocol("1.1");
      http.SetStatus100(true);
      http.Document().Write("payload", 7);
    }
    EXPECT_FALSE(http.HTTPMethod(c.expect100 ? "PUT" : "GET", server.url()));
    EXPECT_EQ(http.Sock().LastError(), WSAENOBUFS);
  }
  ASSERT_TRUE(server.waitHandled(1, 60000));
  EXPECT_LT(sent.load(), kCap);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpBlankLines,
    ::testing::Values(EndlessBlankLines{"BeforeTheStatusLine", ""},
                      EndlessBlankLines{"BeforeTheInterimStatus", "", "\r\n", true},
                      EndlessBlankLines{
                          "InsideAChunkedBody",
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
                      EndlessBlankLines{"GetUrlLinesBeforeTheStatusLine", "", "\n", false, true}),
    [](const ::testing::TestParamInfo<EndlessBlankLines>& info) {
      return std::string(info.param.name);
    });

TEST(GetUrlLines, BodyOfExactlyTheLimitIsAccepted) {
  const std::string body(static_cast<std::size_t>(kUrlLinesMaxResponseSize), 'x');
  LocalServer server(respond("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body));
  std::vector<std::u16string> lines;
  ASSERT_TRUE(GetUrlLines(server.url(), lines));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), body.size());
}

} // namespace
} // namespace sondrix

namespace sondrix {
namespace {

using testing::LocalServer;
using testing::ServerConnection;

// A server that never ends its head, fast or slowly: the client's memory and time stay
// bounded without any limit set by the caller.
TEST(HttpSendHostile, EndlessOrTricklingHeadsAreCutByTheDefaultLimitsAndTheDeadline) {
  for (const bool manyLines : {false, true}) {
    LocalServer server([&](ServerConnection& c) {
      c.readRequest();
      c.send(manyLines ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.0 200 OK\r\nX-Junk: ");
      std::string block;
      while (block.size() < 64 * 1024)
        block += manyLines ? "X-Junk: a\r\n" : "aaaaaaaaaaa";
      for (int i = 0; i < 64 && c.send(block); ++i) {
      }
    });
    THTTPSend http;
    http.SetTimeout(2000);
    EXPECT_FALSE(http.HTTPMethod("GET", server.url("/admin/metadata"))) << manyLines;
    EXPECT_EQ(http.Sock().LastError(), 10055) << manyLines;
  }

  LocalServer trickle([](ServerConnection& c) {
    c.readRequest();
    for (const char b : std::string("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")) {
      if (!c.send(std::string(1, b)))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  THTTPSend http;
  http.SetTimeout(1000); // each byte comes well within it
  http.Sock().SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(http.HTTPMethod("GET", trickle.url("/")));
  EXPECT_EQ(http.Sock().LastError(), 10060);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

} // namespace
} // namespace sondrix
