// updatezantor-server, run as its own process and spoken to the way the
// engine does: libcurl, a GET that carries a body, one kept-alive connection.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "online/login_body.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

using test::ServerProcess;
using test::TempDir;
using test::WriteFile;

// The outcome of one request, filled even when it fails: code is libcurl's result, status the HTTP
// one, and body keeps the bytes that arrived before an error. The cut, stall and drop tests rely
// on that to compare a partial body.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
  curl_off_t contentLength = -1;  // -1: no Content-Length
  // From CURLINFO_NUM_CONNECTS: 1 when the request opened a connection, 0 when it reused the kept
  // one.
  long newConnections = 0;
  double seconds = 0;
};

// One easy handle: consecutive requests reuse its connection, as the engine's do.
class Client {
 public:
  Client() : handle_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(handle_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // `range` is the Range header's value, when not empty.
  Reply Send(const std::string& address, std::string_view body, long timeoutMs = 15000,
             const std::string& range = {}) {
    // The callbacks below write into this local object. The handle keeps those addresses after
    // Send returns, so each Send has to set them again before it performs.
    Reply reply;
    const std::string url = "http://" + address + "/WifiServer.aspx";
    curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
    // A name followed by a bare colon removes a header libcurl would add itself: the form
    // Content-Type that comes with POSTFIELDS, and Expect: 100-continue, which could hold back a
    // larger body until the server answers.
    headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
    if (!range.empty()) headers = curl_slist_append(headers, ("Range: " + range).c_str());
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    // Changes just the method word; the body given through POSTFIELDS is still sent, which makes a
    // GET with a body.
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, "GET");
    // libcurl doesn't copy this body, so it must stay alive until curl_easy_perform returns. The
    // explicit size lets zero bytes through and allows a body of length 0.
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle_, CURLOPT_USERAGENT, "http-get-demo");
    // Bypasses proxies set in the environment, so the request goes straight to the server.
    curl_easy_setopt(handle_, CURLOPT_NOPROXY, "*");
    // Limits the whole transfer, not a single wait; the stall tests end through this limit.
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &Append);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &reply.headers);
    const auto start = std::chrono::steady_clock::now();
    reply.code = curl_easy_perform(handle_);
    reply.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &reply.contentLength);
    curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &reply.newConnections);
    // The handle uses the list by pointer, so it is freed after the transfer and rebuilt by the
    // next Send.
    curl_slist_free_all(headers);
    return reply;
  }

 private:
  // libcurl calls this for header lines and for pieces of the body, in as many calls as it likes,
  // so the data is appended. Returning a count other than size * count would make libcurl abort
  // the transfer.
  static size_t Append(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
  }

  CURL* handle_;
};

// OR with 0x20 turns an ASCII capital into its small letter ('H' 0x48 becomes 'h' 0x68), so the
// tag matches in either case. It has to close right after the name, so a tag with attributes
// doesn't match, and a body under 6 bytes is refused before it is indexed.
bool StartsWithHtml(const std::string& body) {
  return body.size() >= 6 && body[0] == '<' && (body[1] | 0x20) == 'h' && (body[2] | 0x20) == 't' &&
         (body[3] | 0x20) == 'm' && (body[4] | 0x20) == 'l' && body[5] == '>';
}

// The same size and seed give the same bytes, as the C++ standard fixes the output of
// std::mt19937, and a seed per file lets a mix-up of packages show. Packages begin with "QK"; the
// tests use that to tell package data from an error page.
std::string PackageBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  if (size >= 2) bytes.replace(0, 2, "QK");
  return bytes;
}

// A fixed clock reading makes the body the same on each run. The default code page 936 matches the
// --codepage that Start passes, which the Chinese account needs.
std::string LoginBody(const std::string& user, const std::string& password,
                      const std::string& serial, int codePage = 936) {
  return BuildLoginBody(user, password, serial, 37, 512, codePage);
}

constexpr char kChineseUser[] = "\xE5\xBC\xA0\xE4\xB8\x89";  // 张三
constexpr char kChinesePassword[] =
    "\xE5\xAF\x86\xE7\xA0\x81"
    "123456";  // 密码123456

// A packages folder beside an accounts file, plus a secret the server must never hand out.
class ServerTest : public ::testing::Test {
 protected:
  // Once for the suite, before a Client exists: libcurl's global set-up belongs ahead of the first
  // handle and of the extra thread one test starts.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  void SetUp() override {
    packages_ = dir_.path() / "packages";
    accounts_ = dir_.path() / "accounts.txt";
    // Mixes CRLF and LF endings, a comment and a blank line. In "wang:pass:word:*" the password is
    // "pass:word", so the name ends at the first colon and the serial starts after the last. The
    // Chinese account is stored as UTF-8, while its login arrives in code page 936.
    WriteFile(accounts_, std::string("# test accounts\r\n"
                                     "anna:secret:SN123\r\n"
                                     "\n"
                                     "wang:pass:word:*\n") +
                             kChineseUser + ":" + kChinesePassword + ":CN0001\n");
    WriteFile(dir_.path() / "secret.txt", "top secret");
    audi_ = PackageBytes(1 << 20, 1);
    benz_ = PackageBytes(20000, 2);
    WriteFile(packages_ / "Audi_V10.10_EN.Zip", audi_);
    WriteFile(packages_ / "BENZ_V2.00_DE.zip", benz_);
    WriteFile(packages_ / "ZuvuvoDora_V1.00_EN.ZIP", PackageBytes(300, 3));
    // The name itself holds an underscore, so version and language are the last two parts.
    WriteFile(packages_ / "Land_Rover_V3.1_EN.zip", PackageBytes(10, 4));
    WriteFile(packages_ / "Ford,X_V1_EN.zip", PackageBytes(10, 5));     // no valid record
    WriteFile(packages_ / "Two..Dots_V1_EN.zip", PackageBytes(10, 7));  // not downloadable
    WriteFile(packages_ / "Back\\Slash_V1_EN.zip", PackageBytes(10, 8));
    WriteFile(packages_ / "notes.txt", "not a package");
    WriteFile(packages_ / "broken.zip", "no version or language");
    WriteFile(packages_ / "sub" / "Inner_V1_EN.zip", PackageBytes(10, 6));
  }

  std::unique_ptr<ServerProcess> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--packages",       packages_.string(), "--accounts",
                                     accounts_.string(), "--codepage",       "936"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = std::make_unique<ServerProcess>(args);
    // EXPECT, because ASSERT can't be used in a function that returns a value. The tests therefore
    // repeat the check with ASSERT_TRUE before they use the server.
    EXPECT_TRUE(server->ok()) << server->error();
    return server;
  }

  static std::vector<std::string> Faults(std::initializer_list<const char*> modes) {
    std::vector<std::string> args;
    // One --fault per mode: {"html-list", "html-download"} becomes four arguments.
    for (const char* mode : modes) {
      args.push_back("--fault");
      args.push_back(mode);
    }
    return args;
  }

  TempDir dir_;
  std::filesystem::path packages_;
  std::filesystem::path accounts_;
  std::string audi_;
  std::string benz_;
};

// How the folder from SetUp is listed: name, version and language, with a semicolon after each
// record, the last included. The files SetUp marks as unusable, the text file and the one in sub
// don't appear.
constexpr char kList[] = "Audi,V10.10,EN;BENZ,V2.00,DE;Land_Rover,V3.1,EN;ZuvuvoDora,V1.00,EN;";

TEST_F(ServerTest, LoginChecksUserPasswordAndSerial) {
  auto server = Start();
  ASSERT_TRUE(server->ok());
  struct Case {
    std::string user, password, serial;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"anna", "secret", "SN123", true},
      {"anna", "Secret", "SN123", false},
      {"anna", "secret", "SN124", false},
      {"anna", "secret", "", false},
      {"Anna", "secret", "SN123", false},
      {"bob", "secret", "SN123", false},
      {"wang", "pass:word", "ANY-DEVICE", true},  // serial "*" and ':' in a password
      {"wang", "pass:word", "", true},
      {"wang", "pass", "X", false},
      {kChineseUser, kChinesePassword, "CN0001", true},
      {kChineseUser, "123456", "CN0001", false},
  };
  Client client;
  for (const Case& c : cases) {
    const Reply reply = client.Send(server->address(), LoginBody(c.user, c.password, c.serial));
    ASSERT_EQ(reply.code, CURLE_OK);
    // A refusal is still HTTP 200; the text decides, so a client has to look for "OK" rather than
    // at the status.
    EXPECT_EQ(reply.status, 200);
    if (c.accepted) {
      EXPECT_EQ(reply.body, "OK") << c.user;
    } else {
      EXPECT_FALSE(reply.body.empty());
      EXPECT_NE((reply.body + "  ").substr(0, 2), "OK") << c.user << " " << c.serial;
      EXPECT_NE((reply.body + "  ").substr(0, 2), "ok");
    }
  }
  // Bodies that are no login body are refused, not answered with an error page.
  for (const std::string& body : {std::string("0"), std::string("0garbage-body")}) {
    const Reply reply = client.Send(server->address(), body);
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.substr(0, 2), "OK");
  }
  // The request log tells what happened without any account text.
  server->Stop();
  // Read after Stop, so entries written just after a reply are in it as well.
  const std::string log = server->log();
  EXPECT_NE(log.find("login accepted"), std::string::npos) << log;
  EXPECT_NE(log.find("login refused"), std::string::npos) << log;
  for (const char* secret : {"anna", "secret", "wang", "pass:word", "SN123", "CN0001"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in log:\n" << log;
  }
}

TEST_F(ServerTest, ListHasOneRecordPerPackageFileWithContentLength) {
  auto server = Start();
  ASSERT_TRUE(server->ok());
  Client client;
  const Reply reply = client.Send(server->address(), "1checksoftinfolist");
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kList);
  EXPECT_EQ(reply.contentLength, static_cast<curl_off_t>(reply.body.size()));

  // The folder is read again for every list.
  std::filesystem::remove(packages_ / "BENZ_V2.00_DE.zip");
  // Written while the server runs; the new record appears without a restart and in name order.
  WriteFile(packages_ / "Opel_V1.5_PL.zip", "QK");
  EXPECT_EQ(client.Send(server->address(), "1checksoftinfolist").body,
            "Audi,V10.10,EN;Land_Rover,V3.1,EN;Opel,V1.5,PL;ZuvuvoDora,V1.00,EN;");
}

TEST_F(ServerTest, EmptyFolderGivesAnEmptyListWithLengthZero) {
  for (const auto& entry : std::filesystem::directory_iterator(packages_)) {
    std::filesystem::remove_all(entry.path());
  }
  auto server = Start();
  ASSERT_TRUE(server->ok());
  Client client;
  const Reply reply = client.Send(server->address(), "1checksoftinfolist");
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.body, "");
  // 0 rather than the -1 of a missing header, so a client can tell an empty list from one of
  // unknown length.
  EXPECT_EQ(reply.contentLength, 0);
  EXPECT_NE(reply.headers.find("Content-Length: 0"), std::string::npos);
}

TEST_F(ServerTest, LoginListAndDownloadsShareOneConnection) {
  auto server = Start();
  ASSERT_TRUE(server->ok());
  Client client;
  const Reply login = client.Send(server->address(), LoginBody("anna", "secret", "SN123"));
  EXPECT_EQ(login.body, "OK");
  EXPECT_EQ(login.newConnections, 1);
  const Reply list = client.Send(server->address(), "1checksoftinfolist");
  EXPECT_EQ(list.body, kList);
  EXPECT_EQ(list.newConnections, 0);
  // The engine asks with the lower-case name shown in its table.
  const Reply audi = client.Send(server->address(), "2audi_V10.10_EN.Zip");
  ASSERT_EQ(audi.code, CURLE_OK);
  EXPECT_EQ(audi.status, 200);
  EXPECT_EQ(audi.contentLength, static_cast<curl_off_t>(audi_.size()));
  // Compared inside EXPECT_TRUE so that a failure doesn't print a megabyte of binary data.
  EXPECT_TRUE(audi.body == audi_);
  EXPECT_EQ(audi.newConnections, 0);
  // The file is BENZ_V2.00_DE.zip: name and extension match whatever their case.
  const Reply benz = client.Send(server->address(), "2benz_V2.00_DE.Zip");
  EXPECT_TRUE(benz.body == benz_);
  EXPECT_EQ(benz.newConnections, 0);
}

TEST_F(ServerTest, MissingPackageGivesAnHtmlErrorPageAndKeepsTheConnection) {
  auto server = Start();
  ASSERT_TRUE(server->ok());
  Client client;
  // notes.txt and broken.zip lie in the folder but aren't packages by name; accounts.txt lies one
  // level above it. They get the same 404 as names that don't exist.
  for (const char* body : {"2Nothing_V1.00_EN.Zip", "2Audi_V10.11_EN.Zip", "2notes.txt",
                           "2broken.zip", "2accounts.txt"}) {
    const Reply reply = client.Send(server->address(), body);
    ASSERT_EQ(reply.code, CURLE_OK) << body;
    EXPECT_EQ(reply.status, 404) << body;
    EXPECT_TRUE(StartsWithHtml(reply.body)) << reply.body;
  }
  const Reply after = client.Send(server->address(), "2BENZ_V2.00_DE.zip");
  EXPECT_TRUE(after.body == benz_);
  // An error page leaves the connection usable: this sixth request still runs over the one opened
  // by the first.
  EXPECT_EQ(after.newConnections, 0);
}

TEST_F(ServerTest, NamesOutsideThePackagesFolderAreRefused) {
  WriteFile(packages_ / "accounts_V1_EN.zip", "QK inside");  // a valid neighbour
  auto server = Start();
  ASSERT_TRUE(server->ok());
  Client client;
  const std::string absolute = "2" + (dir_.path() / "secret.txt").string();
  // Covers both slash kinds, absolute paths, a subfolder and bare dots.
  // "2../packages/BENZ_V2.00_DE.zip" leads back to an existing package and is refused all the
  // same. The explicit length 26 keeps the zero byte inside the string, so the part after it is
  // sent too.
  for (const std::string& body :
       {std::string("2../secret.txt"), std::string("2..\\secret.txt"), absolute,
        std::string("2/etc/passwd"), std::string("2sub/Inner_V1_EN.zip"),
        std::string("2../packages/BENZ_V2.00_DE.zip"), std::string("2.."), std::string("2."),
        std::string("2Audi_V10.10_EN.Zip\0/../x", 26), std::string("2")}) {
    const Reply reply = client.Send(server->address(), body);
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_TRUE(reply.status == 403 || reply.status == 404) << reply.status << " for " << body;
    EXPECT_TRUE(StartsWithHtml(reply.body));
    EXPECT_EQ(reply.body.find("top secret"), std::string::npos);
    EXPECT_NE(reply.body.substr(0, 2), "QK") << body;
  }
}

TEST_F(ServerTest, RequestsOfNoKnownOperationGetAnErrorPage) {
  auto server = Start();
  ASSERT_TRUE(server->ok());
  Client client;
  // The list command must match whole: one letter missing and one letter extra are refused like an
  // unknown digit or an empty body.
  for (const char* body : {"", "9whatever", "1checksoftinfolis", "1checksoftinfolistX"}) {
    const Reply reply = client.Send(server->address(), body);
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_TRUE(StartsWithHtml(reply.body));
  }
}

TEST_F(ServerTest, RequireLoginBindsTheRightsToTheConnection) {
  auto server = Start({"--require-login"});
  ASSERT_TRUE(server->ok());
  Client first;
  EXPECT_EQ(first.Send(server->address(), "1checksoftinfolist").status, 403);
  EXPECT_EQ(first.Send(server->address(), "2BENZ_V2.00_DE.zip").status, 403);
  // A failed login grants nothing, which the next request shows.
  EXPECT_NE(first.Send(server->address(), LoginBody("anna", "wrong", "SN123")).body, "OK");
  EXPECT_EQ(first.Send(server->address(), "1checksoftinfolist").status, 403);
  EXPECT_EQ(first.Send(server->address(), LoginBody("anna", "secret", "SN123")).body, "OK");
  EXPECT_EQ(first.Send(server->address(), "1checksoftinfolist").body, kList);
  EXPECT_TRUE(first.Send(server->address(), "2BENZ_V2.00_DE.zip").body == benz_);
  // Its own handle means its own connection, and the login made on the first one doesn't count
  // there.
  Client second;
  EXPECT_EQ(second.Send(server->address(), "1checksoftinfolist").status, 403);
}

TEST_F(ServerTest, RefuseLoginFaultRefusesGoodAccounts) {
  auto server = Start(Faults({"refuse-login"}));
  ASSERT_TRUE(server->ok());
  Client client;
  const Reply reply = client.Send(server->address(), LoginBody("anna", "secret", "SN123"));
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_NE(reply.body.substr(0, 2), "OK");
  EXPECT_FALSE(reply.body.empty());
}

TEST_F(ServerTest, SlowLoginFaultDelaysOnlyTheLoginReply) {
  auto server = Start(Faults({"slow-login=700"}));
  ASSERT_TRUE(server->ok());
  Client client;
  const Reply reply = client.Send(server->address(), LoginBody("anna", "secret", "SN123"));
  EXPECT_EQ(reply.body, "OK");
  // Below the 700 ms that were set, to leave room for timer differences.
  EXPECT_GE(reply.seconds, 0.6);
  EXPECT_EQ(client.Send(server->address(), "1checksoftinfolist").body, kList);
}

TEST_F(ServerTest, HtmlFaultsAnswerWithAnHtmlPage) {
  auto server = Start(Faults({"html-list", "html-download"}));
  ASSERT_TRUE(server->ok());
  Client client;
  EXPECT_EQ(client.Send(server->address(), LoginBody("anna", "secret", "SN123")).body, "OK");
  const Reply list = client.Send(server->address(), "1checksoftinfolist");
  ASSERT_EQ(list.code, CURLE_OK);
  EXPECT_TRUE(StartsWithHtml(list.body)) << list.body;
  const Reply download = client.Send(server->address(), "2BENZ_V2.00_DE.zip");
  ASSERT_EQ(download.code, CURLE_OK);
  EXPECT_TRUE(StartsWithHtml(download.body));
  EXPECT_NE(download.body.substr(0, 2), "QK");
}

TEST_F(ServerTest, NoLengthFaultSendsTheListWithoutContentLength) {
  auto server = Start(Faults({"no-length"}));
  ASSERT_TRUE(server->ok());
  Client client;
  const Reply list = client.Send(server->address(), "1checksoftinfolist");
  ASSERT_EQ(list.code, CURLE_OK);
  EXPECT_EQ(list.body, kList);
  // -1 is libcurl's value for a length that wasn't given; the header search confirms it.
  EXPECT_EQ(list.contentLength, -1);
  EXPECT_EQ(list.headers.find("Content-Length"), std::string::npos);
  // Downloads keep their length.
  EXPECT_EQ(client.Send(server->address(), "2BENZ_V2.00_DE.zip").contentLength,
            static_cast<curl_off_t>(benz_.size()));
}

TEST_F(ServerTest, WrongMagicFaultReplacesTheFirstTwoBytes) {
  auto server = Start(Faults({"wrong-magic"}));
  ASSERT_TRUE(server->ok());
  Client client;
  const Reply reply = client.Send(server->address(), "2BENZ_V2.00_DE.zip");
  ASSERT_EQ(reply.code, CURLE_OK);
  ASSERT_EQ(reply.body.size(), benz_.size());
  // The files begin with "QK", so the size and the remaining bytes stay right and the first two
  // alone are wrong.
  EXPECT_EQ(reply.body.substr(0, 2), "PK");
  EXPECT_TRUE(reply.body.substr(2) == benz_.substr(2));
}

TEST_F(ServerTest, ShortBodyFaultAnnouncesMoreThanItSendsAndCloses) {
  auto server = Start(Faults({"short-body"}));
  ASSERT_TRUE(server->ok());
  Client client;
  const Reply reply = client.Send(server->address(), "2BENZ_V2.00_DE.zip");
  EXPECT_EQ(reply.code, CURLE_PARTIAL_FILE);
  // 21000 bytes are announced and 20000 sent before the close. That is why libcurl reports a
  // partial file although the package arrived whole.
  EXPECT_EQ(reply.contentLength, static_cast<curl_off_t>(benz_.size() + 1000));
  EXPECT_TRUE(reply.body == benz_);
  // The list is not affected, on a new connection.
  const Reply list = client.Send(server->address(), "1checksoftinfolist");
  EXPECT_EQ(list.body, kList);
  EXPECT_EQ(list.newConnections, 1);
}

TEST_F(ServerTest, FlipByteFaultDamagesOneByteOfTheBody) {
  auto server = Start(Faults({"flip-byte=100"}));
  ASSERT_TRUE(server->ok());
  Client client;
  const Reply reply = client.Send(server->address(), "2BENZ_V2.00_DE.zip");
  ASSERT_EQ(reply.code, CURLE_OK);
  ASSERT_EQ(reply.body.size(), benz_.size());
  std::string expected = benz_;
  expected[100] = static_cast<char>(expected[100] ^ 0x01);
  EXPECT_TRUE(reply.body == expected);
  // A resumed download from past the byte is sent as it is.
  const Reply rest = client.Send(server->address(), "2BENZ_V2.00_DE.zip", 15000, "bytes=200-");
  EXPECT_TRUE(rest.body == benz_.substr(200));
}

TEST_F(ServerTest, DropFaultResetsTheConnectionHalfway) {
  auto server = Start(Faults({"drop"}));
  ASSERT_TRUE(server->ok());
  Client client;
  const Reply reply = client.Send(server->address(), "2Audi_V10.10_EN.Zip");
  EXPECT_NE(reply.code, CURLE_OK);
  EXPECT_EQ(reply.contentLength, static_cast<curl_off_t>(audi_.size()));
  // At most half, not exactly half: a reset can discard bytes that were sent but not yet read.
  // What did arrive must be the start of the file.
  EXPECT_LE(reply.body.size(), audi_.size() / 2);
  EXPECT_TRUE(reply.body == audi_.substr(0, reply.body.size()));
}

TEST_F(ServerTest, StallFaultSendsSomeBytesThenHoldsTheConnection) {
  auto server = Start(Faults({"stall-after=5000"}));
  ASSERT_TRUE(server->ok());
  Client client;
  // The client's limit of 1500 ms ends the request, since the server keeps the connection open
  // without sending.
  const Reply reply = client.Send(server->address(), "2BENZ_V2.00_DE.zip", 1500);
  EXPECT_EQ(reply.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(reply.contentLength, static_cast<curl_off_t>(benz_.size()));
  // Exact here, because a stall, unlike a reset, loses no bytes on the way.
  EXPECT_TRUE(reply.body == benz_.substr(0, 5000));
  // A package shorter than the stall point arrives whole.
  const Reply small = client.Send(server->address(), "2Land_Rover_V3.1_EN.zip", 5000);
  EXPECT_EQ(small.code, CURLE_OK);
  EXPECT_EQ(small.body.size(), 10u);
}

// The server logs a request just after its reply: waits up to 10 s for `text`.
bool LogShows(const ServerProcess& server, const std::string& text) {
  // Polls the log of the running server every 10 ms and gives up after a look past the deadline
  // that finds nothing, so the text doesn't have to be there yet when the reply is.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The value of header `name` in a reply's header block, empty when absent.
std::string HeaderValue(const std::string& headers, const std::string& name) {
  // The line break in front ties the name to the start of a line, so "Range" wouldn't match inside
  // "Content-Range". The first header is found too, because the status line comes before it. Upper
  // and lower case must match.
  const std::string key = "\r\n" + name + ": ";
  const size_t at = headers.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return headers.substr(start, headers.find("\r\n", start) - start);
}

TEST_F(ServerTest, RangeRequestsGetTheAskedBytes) {
  auto server = Start();
  ASSERT_TRUE(server->ok());
  const size_t size = audi_.size();
  const std::string total = "/" + std::to_string(size);
  struct Case {
    std::string range;
    long status;
    // end is one past the last byte, while Content-Range names the last byte: "bytes=10-19" has
    // first 10, end 20 and 20 - 10 = 10 bytes.
    size_t first, end;  // the body's bytes of the package
    std::string contentRange;
  };
  // With 1048576 bytes, "bytes=100-1048626" ends beyond the file and is shortened to "bytes
  // 100-1048575/1048576", and "bytes=1048575-" gets exactly the last byte.
  const std::vector<Case> cases = {
      {"bytes=1000-", 206, 1000, size, "bytes 1000-" + std::to_string(size - 1) + total},
      {"bytes=0-", 206, 0, size, "bytes 0-" + std::to_string(size - 1) + total},
      {"bytes=10-19", 206, 10, 20, "bytes 10-19" + total},
      {"bytes=" + std::to_string(size - 1) + "-", 206, size - 1, size,
       "bytes " + std::to_string(size - 1) + "-" + std::to_string(size - 1) + total},
      {"bytes=100-" + std::to_string(size + 50), 206, 100, size,
       "bytes 100-" + std::to_string(size - 1) + total},
      // Ranges the server does not serve are ignored: the whole file.
      {"bytes=-500", 200, 0, size, ""},
      {"bytes=0-10,20-30", 200, 0, size, ""},
      {"bytes=20-10", 200, 0, size, ""},
      {"items=5-", 200, 0, size, ""},
  };
  Client client;
  for (const Case& c : cases) {
    const Reply reply = client.Send(server->address(), "2Audi_V10.10_EN.Zip", 15000, c.range);
    ASSERT_EQ(reply.code, CURLE_OK) << c.range;
    EXPECT_EQ(reply.status, c.status) << c.range;
    EXPECT_EQ(reply.contentLength, static_cast<curl_off_t>(c.end - c.first)) << c.range;
    EXPECT_TRUE(reply.body == audi_.substr(c.first, c.end - c.first)) << c.range;
    EXPECT_EQ(HeaderValue(reply.headers, "Content-Range"), c.contentRange) << c.range;
    // c is a reference into the vector, so the address matches for the first case alone: that one
    // opens the connection and the others reuse it.
    EXPECT_EQ(reply.newConnections, &c == cases.data() ? 1 : 0) << c.range;
  }
  // A start at or past the end: 416 with the file's size, connection kept.
  for (const std::string& range :
       std::vector<std::string>{"bytes=" + std::to_string(size) + "-", "bytes=99999999-"}) {
    const Reply reply = client.Send(server->address(), "2Audi_V10.10_EN.Zip", 15000, range);
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 416);
    // The star takes the place of a range; the size after it tells the client how long the file
    // is.
    EXPECT_EQ(HeaderValue(reply.headers, "Content-Range"), "bytes */" + std::to_string(size));
    EXPECT_EQ(reply.newConnections, 0);
  }
  // The log tells the bytes each reply sent.
  ASSERT_TRUE(LogShows(*server, "416 download Audi_V10.10_EN.Zip"));
  // The requests ran one after another, so once the 416 entry is there the entries of the earlier
  // downloads are too. For the first case 1048576 - 1000 = 1047576 bytes are sent.
  const std::string log = server->log();
  EXPECT_NE(
      log.find("206 download Audi_V10.10_EN.Zip " + std::to_string(size) + " bytes, range 1000-" +
               std::to_string(size - 1) + ", sent " + std::to_string(size - 1000) + " bytes"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("range 10-19, sent 10 bytes"), std::string::npos) << log;
}

TEST_F(ServerTest, IgnoreRangeFaultSendsTheWholeFile) {
  auto server = Start(Faults({"ignore-range"}));
  ASSERT_TRUE(server->ok());
  Client client;
  const Reply reply = client.Send(server->address(), "2BENZ_V2.00_DE.zip", 15000, "bytes=5000-");
  ASSERT_EQ(reply.code, CURLE_OK);
  // 200 instead of 206 and no Content-Range: the body starts at byte 0, so a client that appended
  // it at 5000 would damage its file.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(HeaderValue(reply.headers, "Content-Range"), "");
  EXPECT_TRUE(reply.body == benz_);
  const std::string logged = "ignored (fault mode), sent " + std::to_string(benz_.size());
  EXPECT_TRUE(LogShows(*server, logged)) << server->log();
}

// Stalls and drops happen at a file offset: the resumed request gets the rest.
// (A reset connection may lose the last bytes before it on the way.)
TEST_F(ServerTest, CutFaultsCountInFileOffsets) {
  const size_t size = audi_.size();
  for (const char* fault : {"stall-after=300000", "drop"}) {
    SCOPED_TRACE(fault);
    auto server = Start(Faults({fault}));
    ASSERT_TRUE(server->ok());
    // For drop this is 1048576 / 2 = 524288. The rest asked for below is then 524288 bytes, and
    // 1048576 - 300000 = 748576 for the stall.
    const size_t cut = std::string(fault) == "drop" ? size / 2 : 300000;
    Client client;
    const Reply first = client.Send(server->address(), "2Audi_V10.10_EN.Zip", 1500);
    EXPECT_NE(first.code, CURLE_OK);
    EXPECT_LE(first.body.size(), cut);
    EXPECT_TRUE(first.body == audi_.substr(0, first.body.size()));
    // Starting before the cut: cut at the same offset.
    const Reply before = client.Send(server->address(), "2Audi_V10.10_EN.Zip", 1500, "bytes=1000-");
    EXPECT_NE(before.code, CURLE_OK);
    EXPECT_EQ(before.status, 206);
    // The body starts at 1000, so a cut at 300000 leaves at most 299000 bytes; were the fault
    // counted per reply, up to 1000 more could arrive.
    EXPECT_LE(before.body.size(), cut - 1000);
    EXPECT_TRUE(before.body == audi_.substr(1000, before.body.size()));
    // Starting at the cut: served to the end.
    const Reply rest = client.Send(server->address(), "2Audi_V10.10_EN.Zip", 15000,
                                   "bytes=" + std::to_string(cut) + "-");
    ASSERT_EQ(rest.code, CURLE_OK);
    EXPECT_EQ(rest.status, 206);
    // A request from the cut onwards isn't cut again, so a client that resumes gets to the end.
    EXPECT_TRUE(rest.body == audi_.substr(cut));
    const std::string sent = "sent " + std::to_string(size - cut) + " bytes";
    EXPECT_TRUE(LogShows(*server, sent)) << server->log();
    // The cut requests tell where they stopped.
    EXPECT_NE(server->log().find("at offset " + std::to_string(cut)), std::string::npos)
        << server->log();
  }
}

TEST_F(ServerTest, StallListFaultHoldsTheListMidway) {
  auto server = Start(Faults({"stall-list-after=20"}));
  ASSERT_TRUE(server->ok());
  Client client;
  const Reply reply = client.Send(server->address(), "1checksoftinfolist", 1500);
  EXPECT_EQ(reply.code, CURLE_OPERATION_TIMEDOUT);
  // The 20 bytes are "Audi,V10.10,EN;BENZ,": one whole record and a part of the second.
  EXPECT_EQ(reply.body, std::string(kList).substr(0, 20));
}

TEST_F(ServerTest, StallListFaultBeyondTheListSendsItWhole) {
  auto server = Start(Faults({"stall-list-after=5000"}));
  ASSERT_TRUE(server->ok());
  Client client;
  const Reply reply = client.Send(server->address(), "1checksoftinfolist", 5000);
  EXPECT_EQ(reply.code, CURLE_OK);
  // The list is 68 bytes long, so the stall point at 5000 isn't reached.
  EXPECT_EQ(reply.body, kList);
}

TEST_F(ServerTest, TrickleFaultSendsSlowlyButCompletely) {
  auto server = Start(Faults({"trickle=40000"}));
  ASSERT_TRUE(server->ok());
  Client client;
  const Reply reply = client.Send(server->address(), "2BENZ_V2.00_DE.zip");
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_TRUE(reply.body == benz_);
  // 20000 bytes at 40000 bytes a second take about half a second.
  EXPECT_GE(reply.seconds, 0.35);
}

TEST_F(ServerTest, UnknownFaultModeIsAUsageError) {
  // Built directly, as Start would already report the failed start as a test failure.
  auto server = std::make_unique<ServerProcess>(std::vector<std::string>{
      "--packages", packages_.string(), "--accounts", accounts_.string(), "--fault", "explode"});
  EXPECT_FALSE(server->ok());
  EXPECT_NE(server->error().find("explode"), std::string::npos) << server->error();
}

TEST_F(ServerTest, MalformedAccountsFileStopsTheStart) {
  WriteFile(accounts_, "anna:secret:SN1\nno-colons-here\n");
  ServerProcess server({"--packages", packages_.string(), "--accounts", accounts_.string()});
  EXPECT_FALSE(server.ok());
  // The bad line is the second one, and the message gives its number between colons.
  EXPECT_NE(server.error().find(":2:"), std::string::npos) << server.error();
}

TEST_F(ServerTest, SigtermEndsTheServerWhileATransferStalls) {
  auto server = Start(Faults({"stall-after=100"}));
  ASSERT_TRUE(server->ok());
  std::atomic<bool> finished{false};
  Reply reply;
  // Send blocks until the connection ends, so it runs beside the test. The Client lives and dies
  // on that thread, and reply is read after join, which makes the thread's writes visible here.
  std::thread transfer([&] {
    Client client;
    reply = client.Send(server->address(), "2BENZ_V2.00_DE.zip", 30000);
    finished = true;
  });
  // Let the transfer reach its stall.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server->Stop(), 0);
  // Five seconds is far below the client's 30, so an end within it comes from Stop and not from
  // the client's time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  transfer.join();
  EXPECT_NE(reply.code, CURLE_OK);
  EXPECT_TRUE(reply.body == benz_.substr(0, reply.body.size()));
}

// Raw HTTP: what a client other than libcurl may send.
std::string RawExchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Stays empty after a failed connect or a short send, which the callers' checks then report.
  std::string reply;
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    // Reads until the server closes or stays silent for 5 s. The requests sent through here lead
    // the server to close, so the silence limit isn't normally reached.
    while (poll(&p, 1, 5000) > 0) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      reply.append(buffer, static_cast<size_t>(got));
    }
  }
  close(fd);
  return reply;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Moves on by one character, so overlapping hits would count as well: "aa" is found twice in
  // "aaa".
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
    ++count;
  }
  return count;
}

TEST_F(ServerTest, PipelinedChunkedAndContinueRequestsAreServed) {
  auto server = Start();
  ASSERT_TRUE(server->ok());
  const std::string list = "1checksoftinfolist";
  // Three requests go out in one write, so the server has to split them by their framing. 18 is
  // the length of the list command; the chunks hold 5 and d (13) bytes, again 18, and carry an
  // extension to be ignored. The last request asks for close, which ends the read.
  const std::string reply = RawExchange(
      server->port(),
      "GET /WifiServer.aspx HTTP/1.1\r\nHost: x\r\nContent-Length: 18\r\n\r\n" + list +
          "GET /WifiServer.aspx HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5\r\n1chec\r\nd;ext=1\r\nksoftinfolist\r\n0\r\n\r\n"
          "GET /WifiServer.aspx HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
          "Connection: close\r\nContent-Length: 18\r\n\r\n" +
          list);
  EXPECT_EQ(Count(reply, "HTTP/1.1 200 OK"), 3u) << reply;
  EXPECT_EQ(Count(reply, kList), 3u);
  // The interim reply is counted apart from the three 200 replies, and the body was already sent
  // without waiting for it.
  EXPECT_EQ(Count(reply, "HTTP/1.1 100 Continue"), 1u);
}

TEST_F(ServerTest, UnparsableRequestsAreAnsweredWith400AndClosed) {
  auto server = Start();
  ASSERT_TRUE(server->ok());
  // In order: no valid request line, an unsupported version, a length that isn't a number, a
  // header without a colon, and two lengths that disagree about where the body ends.
  for (const std::string& request :
       {std::string("NONSENSE\r\n\r\n"), std::string("GET / HTTP/2.0\r\n\r\n"),
        std::string("GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"),
        std::string("GET / HTTP/1.1\r\nbad header line\r\n\r\n"),
        std::string("GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n1chec")}) {
    const std::string reply = RawExchange(server->port(), request);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << request << " -> " << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  }
  // The server goes on serving.
  Client client;
  EXPECT_EQ(client.Send(server->address(), "1checksoftinfolist").body, kList);
}

}  // namespace
}  // namespace zantor
