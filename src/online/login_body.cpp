#include "online/login_body.h"

#include <algorithm>
#include <cstdlib>

#include "platform/codepage.h"
#include "platform/locale_languages.h"
#include "platform/secure_string.h"

namespace zantor {
namespace {

using Table = std::array<uint8_t, 16>;

// Table byte, then (when `withLength`) the length byte, then the field; every
// byte after the first is XORed with the table entry of its position.
void AppendBlock(std::string& run, const Table& table, int k, std::string_view field,
                 bool withLength) {
  std::string block;
  block.reserve(field.size() + 2);
  block.push_back(static_cast<char>(table[k]));
  if (withLength) block.push_back(static_cast<char>(field.size() & 0xFF));
  block.append(field);
  for (size_t i = 1; i < block.size(); ++i) {
    block[i] = static_cast<char>(static_cast<uint8_t>(block[i]) ^ table[(i + k) % 16]);
  }
  run += block;
  WipeString(block);
}

std::optional<int> IndexOf(const Table& table, uint8_t value) {
  auto it = std::find(table.begin(), table.end(), value);
  if (it == table.end()) return std::nullopt;
  return static_cast<int>(it - table.begin());
}

// Reads one block starting at `pos`; advances `pos` past it.
std::optional<std::string> ReadBlock(std::string_view run, size_t& pos, const Table& table,
                                     bool withLength, int& k) {
  if (pos >= run.size()) return std::nullopt;
  auto index = IndexOf(table, static_cast<uint8_t>(run[pos]));
  if (!index) return std::nullopt;
  k = *index;
  // Works from `pos` and `k` by reference: `k` must be set already, and `pos` may only move once
  // the last byte is read.
  auto plain = [&](size_t i) {
    return static_cast<char>(static_cast<uint8_t>(run[pos + i]) ^ table[(i + k) % 16]);
  };
  size_t length = 0;
  size_t first = 1;
  if (withLength) {
    if (pos + 1 >= run.size()) return std::nullopt;
    // Goes through uint8_t so that a length of 128 or more is not sign-extended into a huge
    // size_t.
    length = static_cast<uint8_t>(plain(1));
    first = 2;
  } else {
    // With no length byte the block takes all that remains, so it can only come last.
    length = run.size() - pos - 1;
  }
  if (pos + first + length > run.size()) return std::nullopt;
  std::string field;
  field.reserve(length);
  for (size_t i = first; i < first + length; ++i) field.push_back(plain(i));
  pos += first + length;
  return field;
}

}  // namespace

int DefaultLoginCodePage() { return AnsiCodePageOf(SystemLanguages().systemLanguage); }

LoginTableIndexes ComputeLoginTableIndexes(int seconds, int milliseconds) {
  // For 59 s and 10 ms: k1 = 11, k2 = 49 % 16 = 1, k3 = 10 and k4 = 69 % 16 = 5.
  LoginTableIndexes k;
  k.k1 = seconds % 16;
  k.k2 = std::abs(milliseconds - seconds) % 16;
  k.k3 = milliseconds % 16;
  k.k4 = (seconds + milliseconds) % 16;
  return k;
}

std::string BuildLoginBodyFromBytes(std::string_view userName, std::string_view password,
                                    std::string_view serial, int seconds, int milliseconds) {
  if (userName.size() > kLoginUserNameMaxBytes || password.size() > kLoginPasswordMaxBytes ||
      serial.size() > kLoginSerialMaxBytes) {
    return {};
  }
  // A clock reading outside its range would give a negative index.
  seconds = std::clamp(seconds, 0, 59);
  milliseconds = std::clamp(milliseconds, 0, 999);
  const LoginTableIndexes k = ComputeLoginTableIndexes(seconds, milliseconds);

  std::string run;
  // Sized for all three blocks: a grown string would leave a copy behind.
  run.reserve(userName.size() + password.size() + serial.size() + 8);
  AppendBlock(run, ScrambleTable1, k.k1, userName, true);
  AppendBlock(run, ScrambleTable2, k.k2, password, true);
  AppendBlock(run, ScrambleTable3, k.k3, serial, false);

  std::string body;
  body.reserve(run.size() + 2);
  body.push_back('0');
  body.push_back(static_cast<char>(ScrambleTable4[k.k4]));
  for (size_t j = 1; j <= run.size(); ++j) {
    body.push_back(
        static_cast<char>(ScrambleTable4[(j + k.k4) % 16] ^ static_cast<uint8_t>(run[j - 1])));
  }
  WipeString(run);
  return body;
}

std::string BuildLoginBody(const std::string& userName, std::string_view password,
                           const std::string& serial, int seconds, int milliseconds, int codePage) {
  // The length byte counts bytes of the converted text, so that multi-byte
  // characters (code page 936 and the like) arrive whole.
  const SecureString sentPassword = SecretFromUtf8(password, codePage);
  return BuildLoginBodyFromBytes(FromUtf8(userName, codePage), sentPassword,
                                 FromUtf8(serial, codePage), seconds, milliseconds);
}

std::optional<LoginCredentials> DecodeLoginBodyBytes(std::string_view body) {
  // "0", the outer table byte, two table and length bytes, one table byte.
  if (body.size() < 7 || body[0] != '0') return std::nullopt;
  auto k4 = IndexOf(ScrambleTable4, static_cast<uint8_t>(body[1]));
  if (!k4) return std::nullopt;
  std::string run;
  run.reserve(body.size() - 2);
  // body[j + 1] is the byte the builder made from run[j - 1]; using the same j picks the same
  // table entry.
  for (size_t j = 1; j + 1 < body.size(); ++j) {
    run.push_back(
        static_cast<char>(ScrambleTable4[(j + *k4) % 16] ^ static_cast<uint8_t>(body[j + 1])));
  }

  LoginCredentials result;
  size_t pos = 0;
  int k1 = 0, k2 = 0, k3 = 0;
  auto user = ReadBlock(run, pos, ScrambleTable1, true, k1);
  if (!user) return std::nullopt;
  auto password = ReadBlock(run, pos, ScrambleTable2, true, k2);
  if (!password) return std::nullopt;
  auto serial = ReadBlock(run, pos, ScrambleTable3, false, k3);
  if (!serial) return std::nullopt;

  // The four indexes come from one clock reading; anything else is not a
  // body our clients build.
  const bool sumMatches = *k4 == (k1 + k3) % 16;
  // The absolute value lost the sign of m - s, so either direction may match; adding 16 brings
  // negative C++ remainders into 0-15. For k1 = 11, k3 = 10 and k2 = 1 the first form gives 15 and
  // the second 1, which matches.
  const bool differenceMatches =
      k2 == ((k3 - k1) % 16 + 16) % 16 || k2 == ((k1 - k3) % 16 + 16) % 16;
  if (!sumMatches || !differenceMatches) return std::nullopt;

  result.userName = std::move(*user);
  result.password = std::move(*password);
  result.serial = std::move(*serial);
  return result;
}

std::optional<LoginCredentials> DecodeLoginBody(std::string_view body, int codePage) {
  auto bytes = DecodeLoginBodyBytes(body);
  if (!bytes) return std::nullopt;
  bytes->userName = ToUtf8(bytes->userName, codePage);
  bytes->password = ToUtf8(bytes->password, codePage);
  bytes->serial = ToUtf8(bytes->serial, codePage);
  return bytes;
}

}  // namespace zantor
