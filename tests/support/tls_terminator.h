// Debian's stunnel on 127.0.0.1 as a TLS terminator in front of a plain-HTTP
// server, for a test: a test CA and a certificate for 127.0.0.1 and
// "localhost" made with openssl in a fresh folder, a second CA that signed
// nothing, and a stop when the object goes.
//
//   TlsTerminator tls(server.port());
//   if (!tls.ok()) GTEST_SKIP() << tls.skipReason();
//   ... https://tls.address()/ with tls.caFile() ...
#pragma once

#include <sys/types.h>

#include <string>

namespace zantor::test {

class TlsTerminator {
 public:
  explicit TlsTerminator(int backendPort);
  ~TlsTerminator();
  TlsTerminator(const TlsTerminator&) = delete;
  TlsTerminator& operator=(const TlsTerminator&) = delete;

  // False when stunnel or openssl is missing or did not start; skipReason() says why.
  bool ok() const { return port_ > 0; }
  const std::string& skipReason() const { return reason_; }
  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string address() const;
  // The CA (PEM) that signed the terminator's certificate.
  std::string caFile() const { return folder_ + "/ca.pem"; }
  // Another CA (PEM), which signed nothing here.
  std::string otherCaFile() const { return folder_ + "/other-ca.pem"; }
  // stunnel's log so far.
  std::string log() const;

 private:
  bool MakeCertificates();
  // Starts stunnel on `port`; false when it ended (the log says why).
  bool Start(int port);

  std::string folder_;
  pid_t pid_ = -1;
  int port_ = 0;
  int backendPort_ = 0;
  std::string reason_;
};

}  // namespace zantor::test
