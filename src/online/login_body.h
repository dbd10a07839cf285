// The login request body: the account name, password and device serial in the
// scrambled form the update server expects, and the server-side decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zantor {

// Shared with the update server; a change here breaks every login.
// Entries within one table are distinct so the decoder can recover the index.
inline constexpr std::array<uint8_t, 16> ScrambleTable1 = {
    0xB6, 0x3D, 0xF8, 0x89, 0xA8, 0x44, 0x76, 0x21, 0x84, 0x2F, 0x90, 0x17, 0x7F, 0x37, 0xD2, 0xF6};
inline constexpr std::array<uint8_t, 16> ScrambleTable2 = {
    0x4C, 0xE5, 0xA8, 0x91, 0x20, 0x1E, 0x62, 0x82, 0xEC, 0xC7, 0x4A, 0xE3, 0xBA, 0x2D, 0xD7, 0x78};
inline constexpr std::array<uint8_t, 16> ScrambleTable3 = {
    0x71, 0x79, 0x5F, 0xA0, 0x28, 0xDE, 0xFC, 0x39, 0xF6, 0x25, 0x4D, 0xB2, 0x8A, 0x1D, 0x86, 0x2C};
inline constexpr std::array<uint8_t, 16> ScrambleTable4 = {
    0xFB, 0x98, 0xEC, 0x10, 0xD2, 0x43, 0x1E, 0xD0, 0xA5, 0x8E, 0x59, 0xE1, 0x90, 0xB7, 0x69, 0x9D};

// Largest field sizes the body carries, counted in bytes of the ANSI code page.
inline constexpr size_t kLoginUserNameMaxBytes = 32;
inline constexpr size_t kLoginPasswordMaxBytes = 22;
inline constexpr size_t kLoginSerialMaxBytes = 23;

// The system ANSI code page (that of the system default language), in which
// request bodies travel.
int DefaultLoginCodePage();

// Table indexes for a clock reading: k1 = s mod 16, k2 = |m - s| mod 16,
// k3 = m mod 16, k4 = (s + m) mod 16.
struct LoginTableIndexes {
  int k1 = 0;
  int k2 = 0;
  int k3 = 0;
  int k4 = 0;
};
LoginTableIndexes ComputeLoginTableIndexes(int seconds, int milliseconds);

// The whole login request body, beginning with "0". The three texts are UTF-8
// and are sent in `codePage`; `seconds` (0-59) and `milliseconds` (0-999) are
// the UTC clock reading taken by the caller. Returns an empty string when a
// field does not fit its limit above (a valid body is never empty): the
// caller refuses such input rather than sending a cut account. The body
// unscrambles to the password: the caller wipes it once sent; nothing else
// made on the way is left unwiped.
std::string BuildLoginBody(const std::string& userName, std::string_view password,
                           const std::string& serial, int seconds, int milliseconds,
                           int codePage = DefaultLoginCodePage());

// As above, with the three fields already in the code page of the request.
std::string BuildLoginBodyFromBytes(std::string_view userName, std::string_view password,
                                    std::string_view serial, int seconds, int milliseconds);

struct LoginCredentials {
  std::string userName;
  std::string password;
  std::string serial;
  bool operator==(const LoginCredentials&) const = default;
};

// Server side: recovers the credentials of a login body (with its leading
// "0"). The fields come back as the raw bytes of the request.
// Empty when the body is not a well-formed login body.
std::optional<LoginCredentials> DecodeLoginBodyBytes(std::string_view body);

// As above, with the fields converted from `codePage` to UTF-8.
std::optional<LoginCredentials> DecodeLoginBody(std::string_view body,
                                                int codePage = DefaultLoginCodePage());

}  // namespace zantor
