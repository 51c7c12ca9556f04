#include "cast_options.h"

#include "station/icecast_url.h"
#include "station/playlist_import.h"
#include "station/playlist_ops.h"
#include "winmedia/server/bind_address.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace sondrix {
namespace {

std::uint32_t parseNumber(const std::string& option, const std::string& text, std::uint32_t min,
                          std::uint32_t max) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
    throw std::invalid_argument(option + " needs a number from " + std::to_string(min) + " to " +
                                std::to_string(max) + ", not \"" + text + "\"");
  return value;
}

// A decimal number (as "2.5") within [min, max].
double parseDecimal(const std::string& option, const std::string& text, double min, double max,
                    const std::string& alternative) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !(value >= min && value <= max)) {
    char range[64];
    std::snprintf(range, sizeof range, "from %g to %g", min, max);
    throw std::invalid_argument(option + " needs a number " + range + alternative + ", not \"" +
                                text + "\"");
  }
  return value;
}

} // namespace

std::string castUsage() {
  return "Usage: sondrix-cast [--config FILE] [--port N] [--bitrate KBPS] [--max-listeners N]\n"
         "                    [--name TEXT] [--shuffle] [--no-mp3] [--address HOST]\n"
         "                    [--bind ADDRESS] [--icecast URL]...\n"
         "                    [--loudness LUFS|off] [--crossfade SECONDS] [--no-trim] PATH...\n"
         "\n"
         "Broadcasts audio files as one live Windows Media Audio stream, without a window.\n"
         "Listeners open mms://HOST:PORT (or http://HOST:PORT) in a media player, or\n"
         "http://HOST:PORT/stream.mp3 (MP3 with live track titles) in any player or browser;\n"
         "http://HOST:PORT/status shows what is on air, with a player.\n"
         "\n"
         "  PATH               an audio file (MP3, FLAC, Ogg, Opus, AAC/M4A, WAV, WMA) or a\n"
         "                     playlist (.spl, .m3u, .m3u8, .pls; files only, no web addresses)\n"
         "  --config FILE      read the settings and the playlist from FILE first (keys as in\n"
         "                     the window's config.cfg, plus Playlist= and Address=); options\n"
         "                     and PATHs given here override it; PATH is then optional\n"
         "  --port N           TCP port to serve on (default 8098)\n"
         "  --bitrate KBPS     target bitrate in kbit/s (default 128)\n"
         "  --max-listeners N  refuse listeners beyond N (default 0: no limit)\n"
         "  --name TEXT        station name, sent as the stream's title\n"
         "  --shuffle          play the tracks in random order\n"
         "  --no-mp3           serve only the Windows Media stream (no /stream.mp3)\n"
         "  --address HOST     the address to print in the listeners' link (default: the\n"
         "                     public address from an address-echo service, else the local one)\n"
         "  --bind ADDRESS     listen on this one address (IPv4 or IPv6) only, e.g. 127.0.0.1\n"
         "                     behind a reverse proxy (default: every address)\n"
         "  --icecast URL      also push the MP3 stream to an Icecast server as its source:\n"
         "                     icecast://source:PASSWORD@HOST:PORT/MOUNT (repeat the option\n"
         "                     for several servers; works with --no-mp3 too)\n"
         "  --loudness LUFS    bring every track to this loudness, -30 to -5 (default -16),\n"
         "                     peaks kept under -1 dBTP; \"off\" plays them as loud as their "
         "files\n"
         "  --crossfade SECS   start each track under the end of the last, 0 to 10 seconds\n"
         "                     (default 0: back to back); fades are crossed where they begin,\n"
         "                     short tracks (jingles) are never faded\n"
         "  --no-trim          keep the silence at the start and end of each track\n"
         "  --help             show this text\n"
         "\n"
         "Tracks play whole, one after another; after the last one the first follows again.\n"
         "While on air, standard input (a terminal or a pipe) takes a command a line:\n"
         "  next               the next track at once (faded when --crossfade is set)\n"
         "  play N             the N-th file of the list, as given, at once\n"
         "Track changes, listeners coming and going and Icecast connections are printed. SIGHUP\n"
         "reads the playlist again: the track on air plays to its end, then the new list follows\n"
         "from its start. Ctrl+C (SIGINT) or SIGTERM stops the broadcast cleanly.\n";
}

void setCastValue(CastOptions& o, CastSetting What, const std::string& Label,
                  const std::string& Text) {
  const auto flag = [&] {
    if (Text != "1" && Text != "0")
      throw std::invalid_argument(Label + " needs 1 or 0, not \"" + Text + "\"");
    return Text == "1";
  };
  switch (What) {
  case CastSetting::Port:
    o.Port = parseNumber(Label, Text, 0, 65535);
    break;
  case CastSetting::Bitrate:
    o.BitrateKbps = parseNumber(Label, Text, 1, 320000);
    break;
  case CastSetting::MaxListeners:
    o.MaxListeners = parseNumber(Label, Text, 0, 1000000);
    break;
  case CastSetting::Name:
    o.Name = Text;
    break;
  case CastSetting::Address:
    o.Address = Text;
    break;
  case CastSetting::Bind:
    if (!parseBindAddress(Text))
      throw std::invalid_argument(Label + " " + Text + ": not an IPv4 or IPv6 address");
    o.Bind = Text;
    break;
  case CastSetting::Icecast: {
    std::string why;
    if (!parseIcecastUrl(Text, &why))
      throw std::invalid_argument(Label + " " + maskedIcecastUrl(Text) + ": " + why);
    o.IcecastUrls.push_back(Text);
    break;
  }
  case CastSetting::Loudness:
    if (Text == "off")
      o.Loudness.reset();
    else
      o.Loudness = parseDecimal(Label, Text, -30, -5, " or \"off\"");
    break;
  case CastSetting::Crossfade:
    o.Crossfade = parseDecimal(Label, Text, 0, 10, "");
    break;
  case CastSetting::Shuffle:
    o.Shuffle = flag();
    break;
  case CastSetting::Mp3:
    o.Mp3 = flag();
    break;
  case CastSetting::TrimSilence:
    o.TrimSilence = flag();
    break;
  }
}

CastOptions parseCastOptions(const std::vector<std::string>& args, CastOptions Base) {
  CastOptions o = std::move(Base);
  std::vector<std::string> paths;
  bool icecastGiven = false;
  static const std::pair<const char*, CastSetting> kValued[] = {
      {"--port", CastSetting::Port},
      {"--bitrate", CastSetting::Bitrate},
      {"--max-listeners", CastSetting::MaxListeners},
      {"--name", CastSetting::Name},
      {"--address", CastSetting::Address},
      {"--bind", CastSetting::Bind},
      {"--icecast", CastSetting::Icecast},
      {"--loudness", CastSetting::Loudness},
      {"--crossfade", CastSetting::Crossfade}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size())
        throw std::invalid_argument(a + " needs a value");
      return args[++i];
    };
    const auto valued = std::find_if(std::begin(kValued), std::end(kValued),
                                     [&a](const auto& entry) { return a == entry.first; });
    if (valued != std::end(kValued)) {
      // The file's servers are replaced, not added to.
      if (valued->second == CastSetting::Icecast && !icecastGiven) {
        o.IcecastUrls.clear();
        icecastGiven = true;
      }
      setCastValue(o, valued->second, a, value());
    } else if (a == "--help" || a == "-h")
      o.Help = true;
    else if (a == "--config")
      o.Config = value();
    else if (a == "--shuffle")
      o.Shuffle = true;
    else if (a == "--no-mp3")
      o.Mp3 = false;
    else if (a == "--no-trim")
      o.TrimSilence = false;
    else if (a.size() > 1 && a[0] == '-' && a != "-")
      throw std::invalid_argument("unknown option " + a);
    else
      paths.push_back(a);
  }
  if (!paths.empty())
    o.Paths = std::move(paths);
  if (!o.Help && o.Paths.empty() && o.Config.empty())
    throw std::invalid_argument("no audio file or playlist given");
  return o;
}

std::vector<std::string> expandPlaylistPaths(const std::vector<std::string>& paths,
                                             std::string* refused) {
  std::vector<std::string> files;
  try {
    addtopl(paths, [&files](const std::string& path) {
      // Lenient with hand-written lists: blank lines and trailing blanks are no paths.
      const std::size_t end = path.find_last_not_of(" \t");
      if (end != std::string::npos)
        files.push_back(path.substr(0, end + 1));
    });
  } catch (const EPlaylistUrls& urls) {
    // Everything else was added before this was thrown.
    if (refused == nullptr)
      throw;
    *refused = urls.what();
  }
  return files;
}

} // namespace sondrix
