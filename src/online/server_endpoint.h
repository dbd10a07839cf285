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
inline constexpr const char* kServerPath = "WifiServer.aspx";
inline constexpr const char* kServerOverrideVariable = "UPDATEZANTOR_SERVER";

struct ServerEndpoint {
  std::string host;
  uint16_t port = kServerPort;
  bool operator==(const ServerEndpoint&) const = default;
};

// "host", "host:port", "[v6addr]" or "[v6addr]:port"; empty when malformed.
std::optional<ServerEndpoint> ParseServerEndpoint(std::string_view text);

// The domestic host for language 2052, the international one otherwise; the
// environment variable UPDATEZANTOR_SERVER, when set and well-formed, wins.
ServerEndpoint DefaultServerEndpoint(uint16_t languageId);

// The folder that holds the DownLoad folder: the program folder when it is
// writable, else the per-user data folder (created when missing). Ends in "/".
std::string DownloadBaseFolder(const std::string& programFolder);

}  // namespace zantor
