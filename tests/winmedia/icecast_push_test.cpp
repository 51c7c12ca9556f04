// The source push against a stand-in server on loopback: what it reports, when it tries again,
// what it sends, and how fast it stops.
#include "winmedia/runtime/icecast_push.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sondrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Listens on loopback; Serve answers each connection with Reply after its request head
// (nothing at all when Reply is empty) and keeps what follows the head.
class StandIn {
public:
  explicit StandIn(std::string Reply) : FReply(std::move(Reply)) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(FListen, 8);
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { serve(); });
  }
  ~StandIn() {
    FStop = true;
    FThread.join();
    ::close(FListen);
  }
  std::string Url() const {
    return "http://source:p%40ss@127.0.0.1:" + std::to_string(FPort) + "/live";
  }
  int Logins() {
    std::lock_guard guard(FLock);
    return FLogins;
  }
  std::string Head() {
    std::lock_guard guard(FLock);
    return FHead;
  }
  std::string Body() {
    std::lock_guard guard(FLock);
    return FBody;
  }

private:
  void serve() {
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0)
        continue;
      const int fd = ::accept(FListen, nullptr, nullptr);
      std::string head;
      bool answered = false;
      while (!FStop) {
        pollfd q{fd, POLLIN, 0};
        if (FPaused || ::poll(&q, 1, 50) <= 0) {
          std::this_thread::sleep_for(FPaused ? 10ms : 0ms);
          continue;
        }
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
          break;
        std::lock_guard guard(FLock);
        if (answered) {
          FBody.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        head.append(buf, static_cast<std::size_t>(n));
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos)
          continue;
        answered = true;
        ++FLogins;
        FHead = head.substr(0, end);
        FBody = head.substr(end + 4);
        if (!FReply.empty())
          ::send(fd, FReply.data(), FReply.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }

public:
  // While paused the connection is not read: a link that has stopped taking data.
  std::atomic<bool> FPaused{false};

private:
  std::string FReply;
  int FListen = -1;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  int FLogins = 0;
  std::string FHead, FBody;
  std::thread FThread;
};

struct Reports {
  std::mutex lock;
  std::vector<std::string> lines;
  std::atomic<int> connected{0};
  TIcecastPush::Reporter reporter() {
    return [this](const IcecastReport& report) {
      std::lock_guard guard(lock);
      lines.push_back(report.Text());
      if (report.Connected)
        ++connected;
    };
  }
  std::vector<std::string> copy() {
    std::lock_guard guard(lock);
    return lines;
  }
};

IcecastPushOptions options(const std::string& url) {
  IcecastPushOptions o;
  o.url = url;
  o.label = "stand-in";
  o.name = "Name\r\nX-Injected: 1";
  o.description = "Desc";
  o.firstRetry = 100ms;
  o.maxRetry = 400ms;
  o.ioTimeout = 1s;
  return o;
}

template <typename Done> bool waitFor(Done done, std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(IcecastPush, ARefusedLoginIsReportedAndTriedAgainWithGrowingPauses) {
  StandIn server("HTTP/1.0 401 Authentication Required\r\nContent-Length: 0\r\n\r\n");
  Reports reports;
  TIcecastPush push(options(server.Url()), reports.reporter());
  ASSERT_TRUE(waitFor([&] { return reports.copy().size() >= 4; })) << server.Logins();
  push.Stop();
  const auto lines = reports.copy();
  EXPECT_EQ(lines[0], "stand-in: login refused (401), retrying in 0.1 s");
  EXPECT_EQ(lines[1], "stand-in: login refused (401), retrying in 0.2 s");
  EXPECT_EQ(lines[2], "stand-in: login refused (401), retrying in 0.4 s");
  EXPECT_EQ(lines[3], "stand-in: login refused (401), retrying in 0.4 s");
  EXPECT_EQ(reports.connected, 0);
  // The login as Icecast takes it, the password decoded, the station's name on one line.
  const std::string head = server.Head();
  EXPECT_TRUE(head.starts_with("PUT /live HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Authorization: Basic c291cmNlOnBAc3M="), std::string::npos) << head;
  EXPECT_NE(head.find("Expect: 100-continue"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: audio/mpeg"), std::string::npos) << head;
  EXPECT_NE(head.find("Ice-Name: Name  X-Injected: 1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Ice-Public: 0"), std::string::npos) << head;
}

TEST(IcecastPush, SendsOnlyWhatIsWrittenAfterTheLoginAndStopsAtOnceWhateverTheServerDoes) {
  {
    StandIn server("HTTP/1.1 100 Continue\r\n\r\n");
    Reports reports;
    TIcecastPush push(options(server.Url()), reports.reporter());
    const std::vector<std::uint8_t> early(100, 'e');
    push.Write(early.data(), early.size()); // before the login: already stale
    ASSERT_TRUE(waitFor([&] { return reports.connected == 1; }));
    std::string sent;
    for (char c = 'a'; c <= 'e'; ++c) {
      const std::vector<std::uint8_t> unit(300, static_cast<std::uint8_t>(c));
      push.Write(unit.data(), unit.size());
      sent.append(unit.begin(), unit.end());
    }
    EXPECT_TRUE(waitFor([&] { return server.Body().size() >= sent.size(); }));
    EXPECT_EQ(server.Body(), sent);
    const auto before = Clock::now();
    push.Stop();
    EXPECT_LT(Clock::now() - before, 500ms);
    EXPECT_EQ(reports.copy(), std::vector<std::string>{"stand-in: connected"});
  }
  {
    // Takes the connection, never answers the login: the wait is cut by the stop, not by
    // the one-second time-out.
    StandIn mute("");
    Reports reports;
    TIcecastPush push(options(mute.Url()), reports.reporter());
    ASSERT_TRUE(waitFor([&] { return mute.Logins() == 1; }));
    const auto before = Clock::now();
    push.Stop();
    EXPECT_LT(Clock::now() - before, 500ms);
    EXPECT_TRUE(reports.copy().empty());
  }
}

TEST(IcecastPush, ALinkThatStopsTakingDataLosesTheOldestUnitsNotTheStation) {
  StandIn server("HTTP/1.1 100 Continue\r\n\r\n");
  Reports reports;
  IcecastPushOptions o = options(server.Url());
  o.maxQueueBytes = 16 * 1024;
  o.ioTimeout = 10s;
  TIcecastPush push(o, reports.reporter());
  ASSERT_TRUE(waitFor([&] { return reports.connected == 1; }));
  server.FPaused = true;

  // Far more than the socket buffers hold; numbered units, so the server can tell which came.
  constexpr std::uint32_t kUnits = 8000, kUnitBytes = 4096;
  const auto before = Clock::now();
  std::vector<std::uint8_t> unit(kUnitBytes);
  for (std::uint32_t i = 0; i < kUnits; ++i) {
    for (std::size_t b = 0; b < kUnitBytes; b += 4)
      std::memcpy(&unit[b], &i, 4);
    push.Write(unit.data(), unit.size());
  }
  EXPECT_LT(Clock::now() - before, 2s) << "Write waited for the network";

  server.FPaused = false;
  std::size_t size = 0;
  // Until the data stops coming.
  while (waitFor([&] { return server.Body().size() != size; }, 1s))
    size = server.Body().size();
  const std::string body = server.Body();
  ASSERT_EQ(body.size() % kUnitBytes, 0u) << "a unit was cut";
  std::uint32_t last = 0;
  bool first = true;
  for (std::size_t at = 0; at < body.size(); at += kUnitBytes) {
    std::uint32_t index = 0;
    std::memcpy(&index, body.data() + at, 4);
    std::uint32_t tail = 0;
    std::memcpy(&tail, body.data() + at + kUnitBytes - 4, 4);
    ASSERT_EQ(index, tail) << "a unit was mixed at " << at;
    ASSERT_TRUE(first || index > last) << index << " after " << last;
    first = false;
    last = index;
  }
  EXPECT_EQ(last, kUnits - 1) << "the newest unit must arrive";
  EXPECT_LT(body.size() / kUnitBytes, kUnits) << "nothing was dropped: the test proves nothing";
}

// Units of generated sizes, many of them larger than the whole bound: the newest unit always
// stays to be sent, and what goes, goes whole and oldest first.
TEST(IcecastPush, AUnitLargerThanTheBoundStillGoesAndUnitsLeaveWholeOldestFirst) {
  StandIn server("HTTP/1.1 100 Continue\r\n\r\n");
  Reports reports;
  IcecastPushOptions o = options(server.Url());
  o.maxQueueBytes = 4 * 1024;
  o.ioTimeout = 10s;
  TIcecastPush push(o, reports.reporter());
  ASSERT_TRUE(waitFor([&] { return reports.connected == 1; }));

  // Unit i holds its index in every word; sizes are multiples of 4 from 8 bytes to 3 bounds.
  std::mt19937 random(25);
  std::uniform_int_distribution<std::uint32_t> words(2, 3 * 1024);
  std::vector<std::uint32_t> sizes;
  const auto write = [&] {
    const auto i = static_cast<std::uint32_t>(sizes.size());
    sizes.push_back(words(random) * 4);
    const std::vector<std::uint32_t> unit(sizes.back() / 4, i);
    push.Write(reinterpret_cast<const std::uint8_t*>(unit.data()), sizes.back());
  };
  // Alone on a link that takes everything: a unit over the bound is not lost.
  const std::vector<std::uint8_t> large(3 * o.maxQueueBytes, 'L');
  push.Write(large.data(), large.size());
  ASSERT_TRUE(waitFor([&] { return server.Body().size() >= large.size(); }));
  EXPECT_EQ(server.Body(), std::string(large.begin(), large.end()));

  // Then a stalled link, written far past what the socket buffers hold.
  const std::size_t skip = server.Body().size();
  server.FPaused = true;
  std::size_t total = 0;
  while (total < (48u << 20)) {
    write();
    total += sizes.back();
  }
  while (sizes.back() <= o.maxQueueBytes)
    write(); // the newest is over the bound
  server.FPaused = false;
  std::size_t size = 0;
  while (waitFor([&] { return server.Body().size() != size; }, 1s))
    size = server.Body().size();
  const std::string body = server.Body().substr(skip);
  std::size_t at = 0;
  std::int64_t last = -1;
  while (at < body.size()) {
    ASSERT_GE(body.size() - at, 4u) << "a unit was cut at " << at;
    std::uint32_t index = 0;
    std::memcpy(&index, body.data() + at, 4);
    ASSERT_LT(index, sizes.size()) << "at " << at;
    ASSERT_GT(static_cast<std::int64_t>(index), last) << "out of order at " << at;
    ASSERT_LE(sizes[index], body.size() - at) << "unit " << index << " was cut";
    for (std::size_t w = 0; w < sizes[index]; w += 4) {
      std::uint32_t word = 0;
      std::memcpy(&word, body.data() + at + w, 4);
      ASSERT_EQ(word, index) << "unit " << index << " was mixed at " << w;
    }
    at += sizes[index];
    last = index;
  }
  EXPECT_EQ(last, static_cast<std::int64_t>(sizes.size()) - 1) << "the newest unit must arrive";
  EXPECT_LT(body.size(), total) << "nothing was dropped: the test proves nothing";
}

} // namespace
} // namespace sondrix
