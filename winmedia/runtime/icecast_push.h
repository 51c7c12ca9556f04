#pragma once

// The station's MP3 frames pushed to an Icecast server as a source.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace sondrix {

struct IcecastPushOptions {
  // http://user:password@host:port/mount, credentials percent-encoded.
  std::string url;
  std::string label; // how reports name the server (no credentials)
  std::string name;  // the stream's name and description on the server
  std::string description;
  // Frames waiting for the network; past this the oldest go (a slow link loses audio, it
  // never slows the station).
  std::size_t maxQueueBytes = 64 * 1024;
  std::chrono::milliseconds firstRetry = std::chrono::seconds(1);
  std::chrono::milliseconds maxRetry = std::chrono::seconds(60);
  std::chrono::milliseconds settled = std::chrono::seconds(10); // a connection that lasted
  // Each wait for room for a write.
  std::chrono::milliseconds ioTimeout = std::chrono::seconds(10);
  // The whole login, from the name lookup to the end of the answer's head, however slowly
  // or endlessly the server talks.
  std::chrono::milliseconds loginTimeout = std::chrono::seconds(10);
  // Audio waiting in the socket's send queue with none of it taken for this long: the server
  // stopped reading (loopback and large buffers would otherwise hide it for minutes).
  std::chrono::milliseconds stallTimeout = std::chrono::seconds(10);
  int sendBuffer = 0; // the socket's send buffer in bytes; 0: the system's
};

// Why a push is not connected, as plain values a face words in its language.
enum class IcecastFault {
  None,
  LoginRefused, // 401
  MountRefused, // 403: wrong mount, or another source has it
  NotFound,     // 404
  BadRequest,   // 400
  Refused4xx,
  ServerError, // 5xx
  Unreachable, // connection refused
  TimedOut,
  ConnectionLost,
  Other, // Detail holds the system's words
};

struct IcecastReport {
  std::string Label; // the server, "host:port/mount"
  bool Connected = false;
  IcecastFault Fault = IcecastFault::None;
  bool Lost = false; // the fault ended a connection that was up
  std::string Detail;
  std::chrono::milliseconds RetryIn{0};
  // "label: connected", "label: login refused (401), retrying in 2 s", in English.
  std::string Text() const;
};

// One source connection to one server, kept up by its own thread: it logs in, sends what
// Write queues, and after a refusal or a lost connection tries again after a growing pause,
// reporting each outcome. After a reconnect it sends only audio queued from then on.
class TIcecastPush {
public:
  // Each outcome of a login or a connection. Called on the push's thread, never after Stop
  // returns.
  using Reporter = std::function<void(const IcecastReport& Report)>;

  TIcecastPush(IcecastPushOptions options, Reporter reporter);
  ~TIcecastPush(); // Stop
  TIcecastPush(const TIcecastPush&) = delete;
  TIcecastPush& operator=(const TIcecastPush&) = delete;

  // Whole MP3 frames (one unit starts at a frame). Never waits for the network; dropped while
  // the push is not connected.
  void Write(const std::uint8_t* data, std::size_t size);
  // Ends the connection and the thread: blocking I/O is interrupted, and a thread still stuck
  // (a name lookup) after a few seconds is left to finish on its own, silenced.
  void Stop();
  // Asks the thread to end without waiting: to stop several pushes at once, call this on
  // each before the first Stop.
  void RequestStop();

  struct State;

private:
  std::shared_ptr<State> FState;
  std::thread FThread;
};

} // namespace sondrix
