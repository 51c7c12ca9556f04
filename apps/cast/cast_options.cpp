#include "cast_options.h"

#include "station/icecast_url.h"
#include "station/playlist_import.h"
#include "station/playlist_ops.h"
#include "winmedia/server/bind_address.h"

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
  return "Usage: sondrix-cast [--port N] [--bitrate KBPS] [--max-listeners N] [--name TEXT]\n"
         "                    [--shuffle] [--no-mp3] [--address HOST] [--bind ADDRESS]\n"
         "                    [--icecast URL]...\n"
         "                    [--loudness LUFS|off] [--crossfade SECONDS] [--no-trim] PATH...\n"
         "\n"
         "Broadcasts audio files as one live Windows Media Audio stream, without a window.\n"
         "Listeners open mms://HOST:PORT (or http://HOST:PORT) in a media player, or\n"
         "http://HOST:PORT/stream.mp3 (MP3 with live track titles) in any player or browser;\n"
         "http://HOST:PORT/status shows what is on air, with a player.\n"
         "\n"
         "  PATH               an audio file (MP3, FLAC, Ogg, Opus, AAC/M4A, WAV, WMA) or a\n"
         "                     playlist (.spl, .m3u, .m3u8, .pls; files only, no web addresses)\n"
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
         "Track changes, listeners coming and going and Icecast connections are printed. Ctrl+C\n"
         "(SIGINT) or SIGTERM stops the broadcast cleanly.\n";
}

CastOptions parseCastOptions(const std::vector<std::string>& args) {
  CastOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size())
        throw std::invalid_argument(a + " needs a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h")
      o.Help = true;
    else if (a == "--port")
      o.Port = parseNumber(a, value(), 0, 65535);
    else if (a == "--bitrate")
      o.BitrateKbps = parseNumber(a, value(), 1, 320000);
    else if (a == "--max-listeners")
      o.MaxListeners = parseNumber(a, value(), 0, 1000000);
    else if (a == "--name")
      o.Name = value();
    else if (a == "--address")
      o.Address = value();
    else if (a == "--bind") {
      o.Bind = value();
      if (!parseBindAddress(o.Bind))
        throw std::invalid_argument("--bind " + o.Bind + ": not an IPv4 or IPv6 address");
    } else if (a == "--icecast") {
      const std::string& url = value();
      std::string why;
      if (!parseIcecastUrl(url, &why))
        throw std::invalid_argument("--icecast " + maskedIcecastUrl(url) + ": " + why);
      o.IcecastUrls.push_back(url);
    } else if (a == "--shuffle")
      o.Shuffle = true;
    else if (a == "--no-mp3")
      o.Mp3 = false;
    else if (a == "--loudness") {
      const std::string& text = value();
      if (text == "off")
        o.Loudness.reset();
      else
        o.Loudness = parseDecimal(a, text, -30, -5, " or \"off\"");
    } else if (a == "--crossfade")
      o.Crossfade = parseDecimal(a, value(), 0, 10, "");
    else if (a == "--no-trim")
      o.TrimSilence = false;
    else if (a.size() > 1 && a[0] == '-' && a != "-")
      throw std::invalid_argument("unknown option " + a);
    else
      o.Paths.push_back(a);
  }
  if (!o.Help && o.Paths.empty())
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
