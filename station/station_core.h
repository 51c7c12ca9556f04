#pragma once

#include "base/component.h"
#include "run_order.h"
#include "station_texts.h"
#include "winmedia/server/net_status.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sondrix {

class TMP3In;
class TAudioPlayList;
class TAuFormatConverter;
class TWMStreamedOut;
class TIcecastTitles;
class TSoundStage;
class TrackScanner;
struct TPlayItem;

enum class TBroadcastState { Idle, OnAir, Stopping };

// What the operator's controls hold when the start button is pressed.
struct TStationControls {
  std::vector<std::string> Entries;           // the playlist, in list order
  std::vector<std::uint64_t> Keys;            // a key per entry that stays with it; empty: none
  std::string PortText, BitrateText, MaxText; // spin fields as typed
  bool Shuffle = false;
  std::string RadioName;
  bool Mp3Stream = true; // serve /stream.mp3 beside the Windows Media stream
  // Icecast servers to push the MP3 stream to (icecast://source:PASSWORD@HOST:PORT/MOUNT).
  std::vector<std::string> IcecastUrls;
  std::optional<double> Loudness = -16.0; // target LUFS; nullopt: as loud as the files
  double Crossfade = 0;                   // seconds; 0 = back to back
  bool TrimSilence = true;
  std::string BindAddress; // the one address to listen on; empty: every address
};

// What a face (the window, the console) shows. Called on the main thread only.
class TStationView {
public:
  virtual ~TStationView() = default;
  virtual TStationControls Controls() const = 0;
  virtual void SetCaption(const std::string& Caption) = 0; // the start/stop button
  virtual void SetTitle(const std::string& Title) = 0;
  virtual void SetLink(const std::string& Link) = 0;
  virtual void SetStatus(const std::string& Text) = 0;
  // The status line while on air: the track heard, its time, the listeners. Refreshed every
  // tick, so a face that logs lines leaves it alone.
  virtual void ShowNowPlaying(const std::string& Line) { SetStatus(Line); }
  // Locks the playlist and settings while on air and runs the 100 ms tick; false undoes it.
  virtual void Lock(bool OnAir) = 0;
  // The port warning; returns whether it should be shown again at later starts.
  virtual bool ShowPortWarning() = 0;
  // For faces that keep a log: the track now heard (Index of Count in the run's order)...
  virtual void TrackChanged(std::size_t /*Index*/, std::size_t /*Count*/,
                            const std::string& /*Path*/, const std::string& /*Artist*/,
                            const std::string& /*Title*/) {}
  // ...the entries heard now and up next (their keys), for the list to mark...
  virtual void ShowOnAir(std::optional<std::uint64_t> /*OnAir*/,
                         std::optional<std::uint64_t> /*Next*/) {}
  // ...a listener that came or went...
  virtual void ListenersChanged(bool /*Connected*/, std::uint32_t /*Count*/) {}
  // ...and a track skipped because it held nothing but silence (Text says so, in the language).
  virtual void TrackSkipped(const std::string& /*Path*/, const std::string& /*Text*/) {}
};

// An address as the host part of a URL: IPv6 in brackets.
std::string urlHost(const std::string& Address);

// The station without its widgets: the broadcast chain (MP3 input → playlist → one PCM format →
// sound stage → network output), the analysis of the tracks ahead, the three broadcast states
// read back from the start button's caption, and the handlers of the chain's events. Both the
// window and the console broadcaster drive it. Main thread only; the chain's events arrive through
// the main-thread dispatcher.
class TStationCore {
public:
  using AddressLookup = std::function<std::string()>;

  explicit TStationCore(TStationView& View);
  ~TStationCore();
  TStationCore(const TStationCore&) = delete;
  TStationCore& operator=(const TStationCore&) = delete;

  // The language's texts; re-derives the button caption (and the listener line while on air)
  // for the state, so a switch keeps the state and changes only the words.
  void SetTexts(const TStationTexts& Texts);
  const TStationTexts& Texts() const { return *FTexts; }

  // The start/stop button. Throws when the output refuses to start or an Icecast URL does
  // not parse (the station stays Idle).
  void b1Click();
  // Stops and waits for the worker, no done event (closing the window).
  void StopAndWait();

  // On air. The next entry at once (faded when a crossfade is set); the entry with Key now;
  // the entry with Key after the one on air, without a cut. A track that cannot be opened
  // ends the broadcast as a failure, as at the end of a track.
  void NextTrack();
  void PlayNow(std::uint64_t Key);
  void PlayNext(std::uint64_t Key);
  // The list was edited on air: what plays after the track on air follows the list as it is now.
  void ListChanged();
  // The 100 ms tick while on air: the status line's elapsed time.
  void Timer1Timer();
  // "<Artist - Title>  m:ss / m:ss" of the track heard now; empty when none.
  std::string NowPlayingText() const;

  TBroadcastState State() const;
  const std::string& Caption() const { return FCaption; }
  bool ShowWarning() const { return FShowWarning; }
  void SetShowWarning(bool Value) { FShowWarning = Value; }
  std::uint32_t ListenerCount() const;
  // The last failure of the worker, "<file name>: <message>"; empty after a clean run.
  const std::string& Failure() const { return FFailure; }
  // The run ended without a stop click (an error, or the tracks gave no more sound).
  bool EndedByItself() const { return FEndedByItself; }

  // Where the public address comes from (tests answer at once).
  void SetAddressLookup(AddressLookup Lookup) { FLookup = std::move(Lookup); }

  TMP3In* MP3In1 = nullptr;
  TAudioPlayList* au = nullptr;
  TAuFormatConverter* conv = nullptr;
  TSoundStage* sound = nullptr;
  TWMStreamedOut* wo = nullptr;
  TrackScanner& Scanner() { return *FScanner; }

private:
  void woDone();
  void woClientConnected();
  void listenerEvent(bool Connected);
  void woThreadException();
  void woIcecastNews();
  // Keeps and shows "<file name>: <Message>" for the current track.
  void fail(const std::string& Message);
  void auPlayItemChanged();
  // The stage has reached the next track: what plays is shown and sent as the stream's tags.
  void soundItemAudible();
  void soundItemSkipped();
  void showTrack(const std::u16string& Artist, const std::u16string& Title,
                 const std::u16string& Album, const std::u16string& Genre, const std::string& Year,
                 const std::string& Name);
  // The run's tracks from the one playing on, for the analysis to take in that order.
  void wantAnalysis();
  // The key of the entry the playlist has open (read ahead of what is heard).
  std::optional<std::uint64_t> readingKey() const;
  std::optional<TPlayItem> audibleItem() const;
  // Gives the playlist the run's order, keeping the entry it reads (Reading) where it now
  // stands.
  void syncPlaylist(std::optional<std::uint64_t> Reading);
  void skipTo(std::size_t Index);
  void showStatus();
  void showOnAir();
  std::vector<TRunEntry> listEntries(const TStationControls& Controls) const;
  void setCaption(const std::string& Caption);
  std::string currentFileName() const;

  TStationView& FView;
  const TStationTexts* FTexts;
  ComponentPtr<TComponent> FOwner;
  AddressLookup FLookup;
  std::string FCaption;
  std::int32_t StopRequested = 0;
  bool FShowWarning = true;
  bool FEndedByItself = false;
  std::string FFailure;
  std::string FRadioName;
  StationStatus FStatus;                   // what the status answers show
  std::unique_ptr<TIcecastTitles> FTitles; // while on air with Icecast servers
  std::unique_ptr<TrackScanner> FScanner;
  TRunOrder FRun;
  std::string FNews; // an Icecast or skip notice, shown for a while instead of the track
  int FNewsTicks = 0;
};

} // namespace sondrix
