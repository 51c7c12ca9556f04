#include "station/icecast_news.h"
#include "station/icecast_titles.h"
#include "station/icecast_url.h"
#include "tests/net/local_server.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace sondrix {
namespace {

TEST(IcecastUrl, ReadsSourceUrlsAndRefusesWhatCannotWork) {
  auto t = parseIcecastUrl("icecast://source:hackme@radio.example:8001/live");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->User, "source");
  EXPECT_EQ(t->Password, "hackme");
  EXPECT_EQ(t->Host, "radio.example");
  EXPECT_EQ(t->Port, 8001);
  EXPECT_EQ(t->Mount, "/live");
  EXPECT_EQ(t->Label(), "radio.example:8001/live");

  // Defaults, escapes in the credentials, IPv6, a scheme in capitals.
  t = parseIcecastUrl("ICECAST://:p%40ss%3Aw%2Frd@[::1]/a/b.mp3");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->User, "source");
  EXPECT_EQ(t->Password, "p@ss:w/rd");
  EXPECT_EQ(t->Host, "::1");
  EXPECT_EQ(t->Port, 8000);
  EXPECT_EQ(t->Mount, "/a/b.mp3");
  EXPECT_EQ(t->Label(), "[::1]:8000/a/b.mp3");
  // What FFmpeg is given keeps the password whole however it is spelt.
  EXPECT_EQ(t->PushUrl(), "http://source:p%40ss%3Aw%2Frd@[::1]:8000/a/b.mp3");
  // An "@" in an unescaped password: the last one ends the credentials.
  t = parseIcecastUrl("icecast://dj:a@b@host:9/m");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->User, "dj");
  EXPECT_EQ(t->Password, "a@b");
  EXPECT_EQ(t->Port, 9);

  const std::vector<std::string> bad = {
      "",
      "http://source:pw@host:8000/live",  // another protocol
      "icecast://host:8000/live",         // no credentials
      "icecast://source@host:8000/live",  // no password
      "icecast://source:@host:8000/live", // an empty one
      "icecast://source:pw@:8000/live",   // no host
      "icecast://source:pw@host:0/live",  // port out of range
      "icecast://source:pw@host:65536/live",
      "icecast://source:pw@host:80a/live",
      "icecast://source:pw@host:/live",
      "icecast://source:pw@host:8000", // no mount
      "icecast://source:pw@host:8000/",
      "icecast://source:pw@host/live?x=1", // a query is no mount
      "icecast://source:p%4@host/live",    // broken escape
      "icecast://source:pw@[::1/live",     // unclosed bracket
      "icecast://source:pw@host/li ve",    // blank
  };
  for (const std::string& url : bad) {
    std::string why;
    EXPECT_FALSE(parseIcecastUrl(url, &why)) << url;
    EXPECT_FALSE(why.empty()) << url;
  }

  // Messages about a URL never show its password, also where a "/" or "@" in it breaks the URL.
  EXPECT_EQ(maskedIcecastUrl("icecast://source:p@ss@host:8000/live"),
            "icecast://***@host:8000/live");
  EXPECT_EQ(maskedIcecastUrl("icecast://source:Sec/ret123@host:8000/live"),
            "icecast://***@host:8000/live");
  EXPECT_EQ(maskedIcecastUrl("icecast://source:pw@host:8000/a@b"), "icecast://***@b");
  EXPECT_EQ(maskedIcecastUrl("icecast://host:8000/live"), "icecast://host:8000/live");
  EXPECT_EQ(maskedIcecastUrl("icecast://source@host/live"), "icecast://***@host/live");
  for (const std::string url :
       {"icecast://source:Sec/ret123@host:8000/live", "icecast://source:Sec:ret123@host:x/live"}) {
    std::string why;
    ASSERT_FALSE(parseIcecastUrl(url, &why));
    EXPECT_EQ(why.find("ret123"), std::string::npos) << why;
  }
}

TEST(IcecastUrl, TitleRequestsEncodeEverythingButUnreservedCharacters) {
  EXPECT_EQ(icecastMetadataTarget("/live", "Artist - Title"),
            "/admin/metadata?mount=%2Flive&mode=updinfo&charset=UTF-8&song=Artist%20-%20Title");
  // UTF-8 byte by byte, and the characters that would end or split a query value.
  EXPECT_EQ(icecastMetadataTarget("/a b", "Кино & Co + 100%?#=;/~._"),
            "/admin/metadata?mount=%2Fa%20b&mode=updinfo&charset=UTF-8&song="
            "%D0%9A%D0%B8%D0%BD%D0%BE%20%26%20Co%20%2B%20100%25%3F%23%3D%3B%2F~._");
}

} // namespace
} // namespace sondrix

namespace sondrix {
namespace {

TEST(IcecastNews, StatusLinesSpeakBothLanguages) {
  const std::vector<IcecastFault> faults = {
      IcecastFault::LoginRefused, IcecastFault::MountRefused, IcecastFault::NotFound,
      IcecastFault::BadRequest,   IcecastFault::Refused4xx,   IcecastFault::ServerError,
      IcecastFault::Unreachable,  IcecastFault::TimedOut,     IcecastFault::ConnectionLost};
  const auto report = [](IcecastFault Fault, bool Lost, std::chrono::milliseconds RetryIn) {
    IcecastReport r;
    r.Label = "h:8000/live";
    r.Fault = Fault;
    r.Lost = Lost;
    r.RetryIn = RetryIn;
    return r;
  };
  std::vector<IcecastReport> reports = {report(IcecastFault::None, false, {})};
  reports[0].Connected = true;
  for (const IcecastFault fault : faults)
    for (const bool lost : {false, true})
      reports.push_back(report(fault, lost, std::chrono::milliseconds(lost ? 1500 : 4000)));
  reports.push_back(report(IcecastFault::Other, false, std::chrono::seconds(1)));
  reports.back().Detail = "Input/output error";
  std::set<std::string> russian;
  for (const IcecastReport& news : reports) {
    // The English line is the one sondrix-cast prints and its users' scripts read.
    EXPECT_EQ(icecastNewsText(stationTexts("en"), news), "Icecast " + news.Text());
    const std::string ru = icecastNewsText(stationTexts("ru"), news);
    EXPECT_EQ(ru.rfind("Icecast h:8000/live: ", 0), 0u) << ru;
    if (news.Fault != IcecastFault::Other) {
      EXPECT_NE(ru, "Icecast " + news.Text());
    }
    russian.insert(ru);
  }
  EXPECT_EQ(russian.size(), reports.size()) << "every outcome has its own words";
  EXPECT_EQ(icecastNewsText(stationTexts("ru"), reports[1]),
            "Icecast h:8000/live: вход отклонён (401), новая попытка через 4 с");
  EXPECT_EQ(icecastNewsText(stationTexts("en"), reports[4]),
            "Icecast h:8000/live: connection lost (mount refused (403: wrong mount, or another "
            "source has it)), retrying in 1.5 s");
  EXPECT_EQ(icecastNewsText(stationTexts("ru"), reports.back()),
            "Icecast h:8000/live: Input/output error, новая попытка через 1 с");
}

TEST(IcecastNews, EveryReasonAnAddressIsRefusedHasRussianWords) {
  // One address for each reason the parser gives.
  const std::vector<std::string> bad = {
      "http://source:pw@h:8000/live",       "icecast://source:p w@h:8000/live",
      "icecast://source@h:8000/live",       "icecast://source:p%zz@h:8000/live",
      "icecast://source:pw@[::1:8000/live", "icecast://source:pw@[::1]x:8000/live",
      "icecast://source:pw@h:/live",        "icecast://source:pw@:8000/live",
      "icecast://source:pw@h:99999/live",   "icecast://source:pw@h:8000",
      "icecast://source:pw@h:8000/li%ve"};
  std::set<std::string> reasons;
  for (const std::string& url : bad) {
    std::string why;
    ASSERT_FALSE(parseIcecastUrl(url, &why).has_value()) << url;
    reasons.insert(why);
    EXPECT_EQ(icecastUrlReasonText(stationTexts("en"), why), why);
    const std::string ru = icecastUrlReasonText(stationTexts("ru"), why);
    EXPECT_NE(ru, why) << url;
    EXPECT_NE(ru.find("\xD0"), std::string::npos) << ru; // Cyrillic
  }
  EXPECT_GE(reasons.size(), 10u) << "the addresses above meet (almost) every reason";
}

TEST(IcecastTitles, TerminalEscapesInTagsNeverReachIcecast) {
  testing::LocalServer server([](testing::ServerConnection& c) {
    c.readRequest(5000, false);
    c.send("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  TIcecastTarget where =
      *parseIcecastUrl("icecast://source:pw@127.0.0.1:" + server.portText() + "/live");
  {
    TIcecastTitles titles({where});
    titles.SetTitle("\x1b]0;owned\x07"
                    "Artist - Ti\x1b[31mtle\r\n");
    titles.SetConnected(0, true);
    ASSERT_TRUE(server.waitHandled(1));
  }
  const std::vector<std::string> requests = server.requests();
  ASSERT_FALSE(requests.empty());
  const std::string& request = requests.front();
  EXPECT_NE(request.find("song=%5D0%3Bowned"
                         "Artist%20-%20Ti%5B31mtle "),
            std::string::npos)
      << request;
  EXPECT_EQ(request.find("%1B"), std::string::npos) << request;
  EXPECT_EQ(request.find("%07"), std::string::npos) << request;
}

} // namespace
} // namespace sondrix
