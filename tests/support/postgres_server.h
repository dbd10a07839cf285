// Debian's PostgreSQL for a test: a fresh cluster (initdb) in a private
// folder, listening only on a Unix socket in that folder, run as `nobody`
// when the test runs as root, and stopped when the object goes.
//
//   PostgresServer server;
//   if (!server.installed()) GTEST_SKIP() << server.skipReason();
//   ASSERT_TRUE(server.Start()) << server.error();
//   ... UPDATEZANTOR_REGISTER=server.uri() ...
#pragma once

#include <string>

namespace zantor::test {

class PostgresServer {
 public:
  PostgresServer();  // makes the cluster; does not start it
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // False when Debian's postgresql is not installed.
  bool installed() const { return !bin_.empty(); }
  const std::string& skipReason() const { return reason_; }
  const std::string& error() const { return reason_; }

  // pg_ctl start/stop, waiting until the server takes connections (or is down).
  bool Start();
  bool Stop();

  // A libpq URI of the cluster's "postgres" database (works while it is down).
  std::string uri() const;
  // Runs one SQL statement through psql and returns its unaligned output.
  std::string Query(const std::string& sql) const;

 private:
  bool RunAsOwner(const std::string& command) const;
  std::string bin_;     // /usr/lib/postgresql/N/bin
  std::string folder_;  // socket folder; the cluster lies in folder_/data
  std::string reason_;
  bool created_ = false;
  bool running_ = false;
};

}  // namespace zantor::test
