#pragma once

// One TCP connection to an Icecast server as its source: the login and the audio after it,
// every wait bounded and cut short by a stop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace sondrix {

// Where http://user:password@host:port/mount points (user and password percent-decoded).
struct TIcecastEndpoint {
  std::string User;
  std::string Password;
  std::string Host; // without brackets
  std::string Port = "8000";
  std::string Mount = "/";
};
std::optional<TIcecastEndpoint> parseIcecastPushUrl(const std::string& Url);

// The file descriptor of a socket, closed once.
class TLinkFd {
public:
  TLinkFd() = default;
  explicit TLinkFd(int Fd) : FFd(Fd) {}
  TLinkFd(TLinkFd&& Other) noexcept : FFd(Other.release()) {}
  TLinkFd& operator=(TLinkFd&& Other) noexcept;
  ~TLinkFd();
  int get() const { return FFd; }
  int release();

private:
  int FFd = -1;
};

// Thread: one thread uses a link; WakeFd (an eventfd) becomes readable on a stop, from any
// thread, and ends every wait. Results: empty when it went well, else why not.
class TIcecastLink {
public:
  using Clock = std::chrono::steady_clock;

  explicit TIcecastLink(int WakeFd) : FWake(WakeFd) {}

  // Connects and sends Request, then reads the answer's head, all before Deadline.
  // SendBuffer: the socket's send buffer in bytes, 0 for the system's.
  std::string Login(const TIcecastEndpoint& Where, const std::string& Request,
                    Clock::time_point Deadline, int SendBuffer);
  // All of Data, each wait for room at most IoTimeout; with StallLimit, a wait also ends when
  // CheckProgress finds the server stopped reading.
  std::string Send(const std::uint8_t* Data, std::size_t Size, std::chrono::milliseconds IoTimeout,
                   std::optional<std::chrono::milliseconds> StallLimit = std::nullopt);
  // A server that stopped reading: bytes wait in the send queue and none has been taken for
  // StallLimit. Call it now and then, also while nothing is sent.
  std::string CheckProgress(std::chrono::milliseconds StallLimit);
  bool Stopped() const;

private:
  // Waits for Events on the socket until Deadline; empty or why not.
  std::string wait(short Events, Clock::time_point Deadline, const char* TimeoutText);

  int FWake;
  TLinkFd FSock;
  std::uint64_t FSent = 0;
  std::uint64_t FTaken = 0;
  Clock::time_point FLastTaken = Clock::now();
};

} // namespace sondrix
