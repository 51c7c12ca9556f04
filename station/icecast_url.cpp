#include "station/icecast_url.h"

#include "base/percent_text.h"

#include <charconv>

namespace sondrix {

namespace {

bool fail(std::string* Error, const std::string& Text) {
  if (Error != nullptr)
    *Error = Text;
  return false;
}

bool startsWithNoCase(std::string_view Text, std::string_view Prefix) {
  if (Text.size() < Prefix.size())
    return false;
  for (std::size_t i = 0; i < Prefix.size(); ++i) {
    char c = Text[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != Prefix[i])
      return false;
  }
  return true;
}

bool parse(std::string_view Url, TIcecastTarget& Target, std::string* Error) {
  constexpr std::string_view kScheme = "icecast://";
  if (!startsWithNoCase(Url, kScheme))
    return fail(Error, "it must start with icecast://");
  for (const char c : Url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
      return fail(Error, "it holds a blank or a control character (percent-encode them)");
  std::string_view rest = Url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view mount = slash == std::string_view::npos ? "" : rest.substr(slash);

  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos)
    return fail(Error, "it names no password (icecast://source:PASSWORD@HOST:PORT/MOUNT)");
  const std::string_view userInfo = authority.substr(0, at);
  authority.remove_prefix(at + 1);
  const std::size_t colon = userInfo.find(':');
  const auto user = percentDecodeStrict(userInfo.substr(0, colon));
  const auto password = colon == std::string_view::npos
                            ? std::optional<std::string>("")
                            : percentDecodeStrict(userInfo.substr(colon + 1));
  if (!user || !password)
    return fail(Error, "its user or password has a broken %-escape");
  if (password->empty())
    return fail(Error, "it names no password (icecast://source:PASSWORD@HOST:PORT/MOUNT)");
  if (!user->empty())
    Target.User = *user;
  Target.Password = *password;

  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1)
      return fail(Error, "its IPv6 address has no closing bracket");
    Target.Host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return fail(Error, "text follows its IPv6 address");
      port = after.substr(1);
      if (port.empty())
        return fail(Error, "its port is empty");
    }
  } else {
    const std::size_t portColon = authority.find(':');
    Target.Host = std::string(authority.substr(0, portColon));
    if (portColon != std::string_view::npos) {
      port = authority.substr(portColon + 1);
      if (port.empty())
        return fail(Error, "its port is empty");
    }
  }
  if (Target.Host.empty())
    return fail(Error, "it names no server");
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
      return fail(Error, "its port must be a number from 1 to 65535");
    Target.Port = static_cast<std::uint16_t>(value);
  }

  if (mount.size() < 2)
    return fail(Error, "it names no mount (e.g. /live)");
  if (mount.find_first_of("?#%") != std::string_view::npos)
    return fail(Error, "its mount may not hold ?, # or %");
  Target.Mount = std::string(mount);
  return true;
}

} // namespace

std::string TIcecastTarget::HostPort() const {
  const bool ip6 = Host.find(':') != std::string::npos;
  return (ip6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

std::string TIcecastTarget::Label() const {
  return HostPort() + Mount;
}

std::string TIcecastTarget::PushUrl() const {
  return "http://" + percentEncode(User) + ":" + percentEncode(Password) + "@" + HostPort() + Mount;
}

std::optional<TIcecastTarget> parseIcecastUrl(std::string_view Url, std::string* Error) {
  TIcecastTarget target;
  if (!parse(Url, target, Error))
    return std::nullopt;
  return target;
}

std::string maskedIcecastUrl(std::string_view Url) {
  // A URL that does not parse may hold a "/" or ":" in its password: trust neither.
  const std::size_t scheme = Url.find("://");
  if (scheme == std::string_view::npos)
    return std::string(Url);
  const std::size_t start = scheme + 3;
  const std::size_t at = Url.rfind('@');
  if (at == std::string_view::npos || at < start)
    return std::string(Url);
  return std::string(Url.substr(0, start)) + "***" + std::string(Url.substr(at));
}

std::string percentEncode(std::string_view Text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : Text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '_' || u == '.' || u == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string icecastMetadataTarget(const std::string& Mount, const std::string& Title) {
  // Without the charset the server takes an MP3 mount's titles for Latin-1.
  return "/admin/metadata?mount=" + percentEncode(Mount) +
         "&mode=updinfo&charset=UTF-8&song=" + percentEncode(Title);
}

} // namespace sondrix
