// An Icecast server that misbehaves must never cost the station's own listeners their sound:
// sondrix-cast pushes to stand-ins that answer one byte at a time, with endless header lines,
// with garbage, or never read, while a listener of each flavour records.

#include "cast_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sondrix::test::CastProcess;
using sondrix::test::freePort;
using sondrix::test::run;

// A stand-in Icecast server on loopback: every connection gets Behaviour until Stop.
class StandIn {
public:
  using Behaviour = std::function<void(int Fd, const std::atomic<bool>& Stop)>;
  explicit StandIn(Behaviour What) : FWhat(std::move(What)) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    ::listen(FListen, 8);
    FThread = std::thread([this] {
      std::vector<std::thread> connections;
      while (!FStop) {
        pollfd p{FListen, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
          continue;
        const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
          continue;
        ++FAccepted;
        connections.emplace_back([this, fd] {
          FWhat(fd, FStop);
          ::close(fd);
        });
      }
      for (std::thread& t : connections)
        t.join();
    });
  }
  ~StandIn() {
    FStop = true;
    FThread.join();
    ::close(FListen);
  }
  std::uint16_t Port() const { return FPort; }
  int Accepted() const { return FAccepted; }

private:
  Behaviour FWhat;
  int FListen = -1;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  std::thread FThread;
};

// Sends Text a little at a time until it is sent or the test stops.
void trickle(int Fd, const std::atomic<bool>& Stop, const std::string& Text,
             std::chrono::milliseconds Every) {
  for (std::size_t i = 0; i < Text.size() && !Stop; ++i) {
    if (::send(Fd, Text.data() + i, 1, MSG_NOSIGNAL) != 1)
      return;
    std::this_thread::sleep_for(Every);
  }
  while (!Stop)
    std::this_thread::sleep_for(20ms);
}

std::size_t fileSize(const fs::path& Path) {
  std::error_code ignored;
  return static_cast<std::size_t>(fs::file_size(Path, ignored));
}

TEST(CastHostileUpstream, ListenersHearThroughEveryMisbehavingServer) {
  if (run("ffmpeg -version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path dir =
      fs::temp_directory_path() / ("sondrix-upstream-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_EQ(run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:"
                "duration=20 -ac 2 -c:a libmp3lame -b:a 128k " +
                (dir / "a.mp3").string()),
            0);
  // Each stand-in at once, one push to each: what one does must not reach the others either.
  StandIn trickling([](int fd, const std::atomic<bool>& stop) {
    trickle(fd, stop, "HTTP/1.0 200 OK\r\n" + std::string(10000, 'x'), 200ms);
  });
  StandIn endless([](int fd, const std::atomic<bool>& stop) {
    ::send(fd, "HTTP/1.0 200 OK\r\n", 17, MSG_NOSIGNAL);
    const std::string line = "X-Junk: " + std::string(1000, 'y') + "\r\n";
    while (!stop && ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  StandIn garbage([](int fd, const std::atomic<bool>& stop) {
    trickle(fd, stop, "SSH-2.0-OpenSSH_9.2\r\n", 1ms);
  });
  StandIn deaf([](int fd, const std::atomic<bool>& stop) {
    // Accepts the login and never reads a byte of the audio.
    char head[4096];
    (void)::recv(fd, head, sizeof head, 0);
    ::send(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
    while (!stop)
      std::this_thread::sleep_for(20ms);
  });
  const std::uint16_t port = freePort();
  std::vector<std::string> args = {"--port", std::to_string(port), "--address", "127.0.0.1"};
  for (const StandIn* s : {&trickling, &endless, &garbage, &deaf})
    args.insert(args.end(), {"--icecast", "icecast://source:secret@127.0.0.1:" +
                                              std::to_string(s->Port()) + "/live"});
  args.push_back((dir / "a.mp3").string());
  CastProcess cast(args);
  ASSERT_TRUE(cast.WaitForText("On air", 20s)) << cast.Output();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // 12 s of each flavour, as fast as they come: a late or stalled station shows as less.
  EXPECT_EQ(run("timeout 40 ffmpeg -nostdin -v error -y -i mmsh://" + host +
                "/ -t 12 -f s16le -ac 2 -ar 44100 " + (dir / "wma.raw").string() +
                " & timeout 40 ffmpeg -nostdin -v error -y -i http://" + host +
                "/stream.mp3 -t 12 -f s16le -ac 2 -ar 44100 " + (dir / "mp3.raw").string() +
                " & wait"),
            0);
  for (const char* flavour : {"wma.raw", "mp3.raw"})
    EXPECT_GE(fileSize(dir / flavour), static_cast<std::size_t>(11.9 * 44100 * 4)) << flavour;
  const std::string output = cast.Output();
  // Each failure is reported, within the login's deadline, and the password never shows.
  EXPECT_NE(output.find(std::to_string(garbage.Port()) + "/live: the answer is not HTTP"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find(std::to_string(endless.Port()) + "/live: the answer's head is too long"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find(std::to_string(trickling.Port()) + "/live: timed out"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("secret"), std::string::npos) << output;
  EXPECT_GE(garbage.Accepted(), 2) << "tried again";
  EXPECT_EQ(cast.Signal(SIGTERM, 10s), 0) << cast.Output();
  fs::remove_all(dir);
}

} // namespace
