#pragma once

#include "audio/au_events.h"
#include "winmedia/runtime/icecast_push.h"
#include "winmedia/server/net_status.h"
#include "winmedia/wma_out.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sondrix {

class TMp3Encoder;
class TWMWriterNetworkSink;
class TIcecastPush;

// An Icecast server the MP3 stream is pushed to as a source.
struct TIcecastOutput {
  std::string PushUrl; // http://user:password@host:port/mount (see IcecastPushOptions)
  std::string Label;   // "host:port/mount", naming it in news
};

// What a push reports: Target indexes IcecastOutputs.
struct TIcecastNews {
  std::size_t Target = 0;
  IcecastReport Report;
};

using TStreamedAudioEvent = TNotifyEvent;

// The Windows Media output switched to the network sink: each run serves the encoded stream
// over HTTP (MMSH and plain) on Port, paced to real time, and ends by closing the port, which
// cuts its listeners off. A port that cannot be opened ends the run with "Cannot create file".
//
// The same PCM is also encoded to MP3 and served on the same port at /stream.mp3, with the
// title of StationStatus's now-playing as ICY metadata, beside /status and /status.json.
class TWMStreamedOut : public TWMAOut {
public:
  explicit TWMStreamedOut(TComponent* AOwner = nullptr);
  ~TWMStreamedOut() override;

  // The MP3 flavour (on by default). Assign while idle.
  bool Mp3Stream() const { return FMp3Stream; }
  void SetMp3Stream(bool Value) { FMp3Stream = Value; }
  // Station name, links and now playing, for the status answers and the MP3 stream's titles.
  // The listener counts, bitrate and on-air time are filled in here. Main thread, any time.
  void SetStationStatus(const StationStatus& Status);
  // Servers each run pushes the same MP3 frames to (the encoder runs for them even with the
  // MP3 flavour off). Assign while idle.
  const std::vector<TIcecastOutput>& IcecastOutputs() const { return FIcecast; }
  void SetIcecastOutputs(std::vector<TIcecastOutput> Value) { FIcecast = std::move(Value); }
  // The pushes' news since the last call, oldest first. Main thread, from OnIcecastNews.
  std::vector<TIcecastNews> TakeIcecastNews();

  // 0 lets the sink pick a free port; the port picked is then kept here for later runs.
  std::uint32_t Port() const { return FPort; }
  void SetPort(std::uint32_t Value) { FPort = Value; }
  // Listener limit; 0 leaves the sink's default (no limit). Extra listeners get 503.
  std::uint32_t MaxClients() const { return FMaxClients; }
  void SetMaxClients(std::uint32_t Value) { FMaxClients = Value; }

  // Listeners of the current run; 0 when idle and while a run is ending. Any thread.
  std::uint32_t ConnectionsCount();
  // The listeners' address, "http://<host>:<port>"; empty when idle or ending.
  std::u16string URL();

  // Posted through the shared event handler, so they run on the main thread, after listeners
  // connect / leave (also when a run's end cuts them off). A burst makes one call of each, in
  // the order of their latest news: read ConnectionsCount() in the handler. Assign while idle.
  TStreamedAudioEvent OnClientConnected;
  TStreamedAudioEvent OnClientDisconnected;
  // Posted through the shared event handler when a push has news (see TakeIcecastNews).
  TStreamedAudioEvent OnIcecastNews;

protected:
  void ClientConnected() override;
  void ClientDisconnected() override;
  void StartOutput() override;
  void BlockWritten(const std::uint8_t* Data, std::uint32_t Bytes) override;
  void FinishOutput() override;

private:
  void pushStatus(); // under FStatusLock
  void startPushes(std::uint32_t Bitrate);
  void icecastNews(std::size_t Target, const IcecastReport& Report);

  bool FMp3Stream = true;
  std::unique_ptr<TMp3Encoder> FMp3; // worker thread, while a run is on
  std::vector<std::uint8_t> FMp3Out;
  TWMWriterNetworkSink* FMp3Sink = nullptr; // where the frames go locally; null: no /stream.mp3
  std::vector<TIcecastOutput> FIcecast;
  std::vector<std::unique_ptr<TIcecastPush>> FPushes; // while a run is on
  std::mutex FNewsLock;
  std::vector<TIcecastNews> FNews;
  std::mutex FStatusLock;
  StationStatus FStatus;
  std::atomic<std::int64_t> FOnAirSince{0};
};

} // namespace sondrix
