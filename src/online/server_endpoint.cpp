#include "online/server_endpoint.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/codepage.h"
#include "platform/program_paths.h"

namespace zantor {

std::optional<ServerEndpoint> ParseServerEndpoint(std::string_view text) {
  ServerEndpoint endpoint;
  std::string_view portText;
  constexpr std::string_view kHttp = "http://";
  constexpr std::string_view kHttps = "https://";
  if (text.size() >= kHttps.size() && EqualsNoCase(text.substr(0, kHttps.size()), kHttps)) {
    text.remove_prefix(kHttps.size());
    endpoint.tls = true;
    endpoint.port = kTlsServerPort;
  } else if (text.size() >= kHttp.size() && EqualsNoCase(text.substr(0, kHttp.size()), kHttp)) {
    text.remove_prefix(kHttp.size());
  }
  // "https://host/" as a browser writes it.
  if (text.ends_with('/')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    endpoint.host = std::string(text.substr(0, close + 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      portText = rest.substr(1);
      if (portText.empty()) return std::nullopt;
    }
  } else {
    const size_t colon = text.find(':');
    endpoint.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = text.substr(colon + 1);
      if (portText.empty()) return std::nullopt;
    }
  }
  if (endpoint.host.empty()) return std::nullopt;
  for (char c : endpoint.host) {
    // Nothing that could change the URL built from it.
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == ' ' ||
        static_cast<unsigned char>(c) < 0x21)
      return std::nullopt;
  }
  if (!portText.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (ec != std::errc() || end != portText.data() + portText.size() || value == 0 ||
        value > 65535) {
      return std::nullopt;
    }
    endpoint.port = static_cast<uint16_t>(value);
  }
  return endpoint;
}

ServerEndpoint DefaultServerEndpoint(uint16_t languageId) {
  if (const char* value = std::getenv(kServerOverrideVariable); value && *value) {
    if (auto parsed = ParseServerEndpoint(value)) return *parsed;
  }
  ServerEndpoint endpoint;
  endpoint.host = languageId == 2052 ? kDomesticServerHost : kInternationalServerHost;
  return endpoint;
}

std::string ServerUrl(bool tls, const std::string& host, uint16_t port, const std::string& path) {
  return (tls ? "https://" : "http://") + host + ":" + std::to_string(port) + "/" + path;
}

bool IsBuiltInServerHost(std::string_view host) {
  return EqualsNoCase(host, kDomesticServerHost) || EqualsNoCase(host, kInternationalServerHost);
}

bool LoginGoesInClear(bool tls, std::string_view host) {
  return !tls && !IsBuiltInServerHost(host);
}

std::string CaFileFromEnvironment() {
  const char* value = std::getenv(kCaFileVariable);
  return value ? std::string(value) : std::string();
}

std::string DownloadBaseFolder(const std::string& programFolder) {
  // Older versions kept DownLoad beside the program, or in the data folder
  // when that was not writable.
  std::vector<std::string> older{UserDataFolder() + "DownLoad/"};
  if (!programFolder.empty()) older.insert(older.begin(), WithSlash(programFolder) + "DownLoad/");
  return PrepareDownloadFolder(older);
}

}  // namespace zantor
