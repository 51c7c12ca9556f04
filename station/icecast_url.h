#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sondrix {

// Where the station pushes its MP3 stream: icecast://USER:PASSWORD@HOST[:PORT]/MOUNT.
struct TIcecastTarget {
  std::string User = "source";
  std::string Password;
  std::string Host; // without brackets
  std::uint16_t Port = 8000;
  std::string Mount; // "/live"

  // "host:port/mount": how reports name the server, without the credentials.
  std::string Label() const;
  // The HTTP URL of the source login, credentials percent-encoded:
  // http://user:password@host:port/mount.
  std::string PushUrl() const;
  // The host as a URL's authority needs it (IPv6 in brackets) and the port.
  std::string HostPort() const;
};

// Parses an Icecast source URL. User and password may be percent-encoded; the user defaults
// to "source", the port to 8000. A password and a mount other than "/" are required. On
// failure returns nothing and, when Error is given, says what is wrong with it.
std::optional<TIcecastTarget> parseIcecastUrl(std::string_view Url, std::string* Error = nullptr);

// The URL as messages may show it: everything between "://" and the last "@" replaced by
// "***", so a password is hidden also where the URL does not parse. Text without both comes
// back as it is.
std::string maskedIcecastUrl(std::string_view Url);

// RFC 3986 percent-encoding of everything but the unreserved characters (UTF-8 bytes as
// they stand).
std::string percentEncode(std::string_view Text);

// The request target that sets a mount's title (UTF-8):
// /admin/metadata?mount=...&mode=updinfo&charset=UTF-8&song=...
std::string icecastMetadataTarget(const std::string& Mount, const std::string& Title);

} // namespace sondrix
