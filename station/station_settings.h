#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sondrix {

class TIniFile;

// What "config.cfg" holds, with the defaults of a first start.
struct TStationSettings {
  std::int32_t Top = 0;
  std::int32_t Left = 0;
  std::int32_t Bitrate = 128; // kbit/s
  std::int32_t Max = 0;       // listener limit, 0 = the sink's default
  std::int32_t Port = 8098;
  bool Random = false; // shuffle at start
  std::string Language = "en";
  std::string RadioName = "My Radio";
  bool ShowWarning = true;
  bool Mp3Stream = true;  // the MP3 flavour beside the Windows Media stream
  std::string IcecastUrl; // icecast://source:PASSWORD@HOST:PORT/MOUNT to push to; empty = off
  std::optional<std::int32_t> Loudness = -16; // target LUFS, kLoudnessMin..kLoudnessMax; off
  std::int32_t Crossfade = 0;                 // seconds, 0..kCrossfadeMax; 0 = back to back
  bool TrimSilence = true;
  std::string Bind; // the one address to listen on (IPv4 or IPv6); empty = every address

  bool operator==(const TStationSettings&) const = default;
};

// A settings integer: decimal, or hexadecimal after "0x"/"0X" (three characters or more) or
// "$"; anything else, or a value out of the 32-bit range, gives Default.
std::int32_t parseIniInteger(const std::string& Text, std::int32_t Default);

// A spin field's value: its text as a decimal integer, 0 when it is not one.
std::int32_t spinValue(const std::string& Text);

// Reads every key of the settings file; a missing or unreadable value takes its default. Texts
// are cut to 2047 UTF-16 units. Language is "en" or "ru": any other code reads as "en", so the
// window always has texts to show.
TStationSettings readSettings(const TIniFile& Ini);
// Writes every key in the file's order: integers in decimal, booleans as "1"/"0". A file
// given an Icecast URL (it holds a password) is made readable by its owner only.
void writeSettings(TIniFile& Ini, const TStationSettings& Settings);

// The data folder: $XDG_CONFIG_HOME (else $HOME/.config) + "/Sondrix/Radio Server/", created
// with its parents when missing; always ends with "/". Computed afresh on every call.
std::string GetSondrixPath();

inline constexpr std::int32_t kLoudnessMin = -30;
inline constexpr std::int32_t kLoudnessMax = -5;
inline constexpr std::int32_t kCrossfadeMax = 10;

// "Loudness": "off", or a whole LUFS value in range; anything else is nullopt.
std::optional<std::optional<std::int32_t>> parseLoudness(const std::string& Text);
std::string loudnessText(std::optional<std::int32_t> Loudness);

inline constexpr char kSettingsFileName[] = "config.cfg";
inline constexpr char kPlaylistFileName[] = "playlist.spl";

} // namespace sondrix
