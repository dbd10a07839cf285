// Where the update server is, and where the DownLoad folder lies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zantor {

// Until the maker's real host names are known both defaults lie under the
// reserved ".invalid" domain, so an account is never sent to a stranger.
inline constexpr const char* kDomesticServerHost = "update-cn.zantor.invalid";
inline constexpr const char* kInternationalServerHost = "update.zantor.invalid";
inline constexpr uint16_t kServerPort = 80;
inline constexpr uint16_t kTlsServerPort = 443;
inline constexpr const char* kServerPath = "WifiServer.aspx";
inline constexpr const char* kServerOverrideVariable = "UPDATEZANTOR_SERVER";
// A CA file (PEM) that the server's certificate is checked against instead
// of the system's store.
inline constexpr const char* kCaFileVariable = "UPDATEZANTOR_CA_FILE";

struct ServerEndpoint {
  std::string host;
  uint16_t port = kServerPort;
  bool tls = false;  // HTTPS, the certificate verified
  bool operator==(const ServerEndpoint&) const = default;
};

// "host", "host:port", "[v6addr]" or "[v6addr]:port", each optionally after
// "http://" or "https://" (port 443 unless one is given); empty when malformed.
std::optional<ServerEndpoint> ParseServerEndpoint(std::string_view text);

// "http://host:port/path" or "https://host:port/path".
std::string ServerUrl(bool tls, const std::string& host, uint16_t port, const std::string& path);

// One of the two built-in hosts (any letter case).
bool IsBuiltInServerHost(std::string_view host);

// A login to this server sends the password unencrypted to a host the user
// chose: plain HTTP to a host that is not a built-in one. The programs say
// so once, with the module's string kClearLoginNotice ("%1": host:port).
bool LoginGoesInClear(bool tls, std::string_view host);
inline constexpr unsigned kClearLoginNotice = 1670;

// UPDATEZANTOR_CA_FILE, or empty.
std::string CaFileFromEnvironment();

// The domestic host for language 2052, the international one otherwise; the
// environment variable UPDATEZANTOR_SERVER, when set and well-formed, wins.
ServerEndpoint DefaultServerEndpoint(uint16_t languageId);

// The folder that holds the DownLoad folder, the per-user cache folder (made
// 0700 when missing), ending in "/". A new DownLoad folder takes over the
// complete packages of the older places: beside the program (`programFolder`)
// and in the per-user data folder.
std::string DownloadBaseFolder(const std::string& programFolder);

}  // namespace zantor
