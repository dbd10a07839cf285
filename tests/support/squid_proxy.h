// Debian's squid on 127.0.0.1 as a workshop's HTTP proxy, for a test: a
// private configuration, cache folder and logs in a fresh folder, a free
// port, and a stop when the object goes.
//
//   SquidProxy proxy(SquidProxy::Mode::kBodiesAndCaching);
//   if (!proxy.ok()) GTEST_SKIP() << proxy.skipReason();
//   ... http_proxy=http://proxy.address() ...
#pragma once

#include <sys/types.h>

#include <string>

namespace zantor::test {

class SquidProxy {
 public:
  enum class Mode {
    kDefaults,          // squid as installed: a GET with a body is refused (411)
    kBodiesAndCaching,  // "request_entities on", with a memory and a disk cache
  };
  explicit SquidProxy(Mode mode);
  ~SquidProxy();
  SquidProxy(const SquidProxy&) = delete;
  SquidProxy& operator=(const SquidProxy&) = delete;

  // False when squid is not installed or did not start; skipReason() says why.
  bool ok() const { return port_ > 0; }
  const std::string& skipReason() const { return reason_; }
  // "127.0.0.1:PORT"
  std::string address() const;
  // squid's access log so far (one line per request, with TCP_MISS, TCP_MEM_HIT, ...).
  std::string accessLog() const;

 private:
  std::string folder_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string reason_;
};

}  // namespace zantor::test
