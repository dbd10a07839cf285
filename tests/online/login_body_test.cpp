/*
 * Pins the bytes, lengths and limits of the login body and checks that the decoder undoes the
 * builder. Hand-worked bodies fix the layout for two clock readings; the round trips then cover
 * other readings, code pages and field contents. The body is a '0', a byte of ScrambleTable4 that
 * reveals the outer index, then account, password and serial blocks, scrambled with table entries
 * picked by seconds and milliseconds.
 */
#include "online/login_body.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace zantor {
namespace {

// Takes numbers rather than a literal, so a zero byte wouldn't end the string.
std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(LoginBodyTest, TableIndexesOfTheWorkedClockReadings) {
  const LoginTableIndexes zero = ComputeLoginTableIndexes(0, 0);
  EXPECT_EQ(zero.k1, 0);
  EXPECT_EQ(zero.k2, 0);
  EXPECT_EQ(zero.k3, 0);
  EXPECT_EQ(zero.k4, 0);
  // The expected values equal 59 % 16 = 11, (999 - 59) % 16 = 940 % 16 = 12, 999 % 16 = 7 and (59
  // + 999) % 16 = 1058 % 16 = 2.
  const LoginTableIndexes last = ComputeLoginTableIndexes(59, 999);
  EXPECT_EQ(last.k1, 11);
  EXPECT_EQ(last.k2, 12);
  EXPECT_EQ(last.k3, 7);
  EXPECT_EQ(last.k4, 2);
  // Milliseconds below the seconds: the difference is taken as a magnitude.
  EXPECT_EQ(ComputeLoginTableIndexes(40, 3).k2, 37 % 16);
}

// Expected bodies worked out by hand from the scramble rules, independently of
// the builder, so a change of layout or tables shows up here.
TEST(LoginBodyTest, BodyAtSecondZeroMillisecondZeroMatchesByteForByte) {
  const std::string body = BuildLoginBodyFromBytes("ab", "c", "S1", 0, 0);
  EXPECT_EQ(body, Bytes({0x30, 0xFB, 0x2E, 0xD3, 0x89, 0x39, 0x0F, 0xFA, 0x1B, 0xD4, 0xA4, 0x37}));
  // out[0] is ScrambleTable4[0]; out[1] is the account's table byte under the outer layer.
  EXPECT_EQ(static_cast<uint8_t>(body[1]), ScrambleTable4[0]);
  EXPECT_EQ(static_cast<uint8_t>(body[2]), ScrambleTable4[1] ^ ScrambleTable1[0]);
  // The 2 is the byte length of "ab": the account block starts with its table byte, then the
  // length, and the outer layer moves on by one entry per byte.
  EXPECT_EQ(static_cast<uint8_t>(body[3]), ScrambleTable4[2] ^ 2 ^ ScrambleTable1[1]);
}

TEST(LoginBodyTest, BodyAtSecond59Millisecond999MatchesByteForByte) {
  const std::string body = BuildLoginBodyFromBytes("anna01", "secret", "ZX9876543210", 59, 999);
  EXPECT_EQ(body, Bytes({0x30, 0xEC, 0x07, 0xAB, 0x15, 0xA2, 0x48, 0x72, 0x83, 0x90, 0x5B,
                         0xBB, 0x13, 0x74, 0xB2, 0x6C, 0x55, 0x09, 0x29, 0x7E, 0x3E, 0x6A,
                         0x5A, 0x18, 0xA5, 0xEA, 0xF9, 0xD2, 0xFC, 0x07, 0x0D}));
  // Entry 2, because the outer index is k4, which is 2 for 59 s and 999 ms.
  EXPECT_EQ(static_cast<uint8_t>(body[1]), ScrambleTable4[2]);
}

TEST(LoginBodyTest, NamesAreSentInTheCodePageWithTheirByteLength) {
  // "张三" is two characters but four bytes in code page 936; all four travel.
  const std::string body = BuildLoginBody("\xE5\xBC\xA0\xE4\xB8\x89", "pass123", "", 59, 999, 936);
  // 4 + 7 + 0 + 7 = 18 bytes; with the name's 6 UTF-8 bytes it would be 20.
  EXPECT_EQ(body, Bytes({0x30, 0xEC, 0x07, 0xA9, 0xA1, 0x09, 0xEE, 0xEE, 0x34, 0x73, 0x46, 0x89,
                         0x88, 0xFF, 0x04, 0x58, 0x8B, 0xD5}));
}

// The seven are the '0', the outer table byte, a table byte and a length byte for both account and
// password, and the serial's table byte. The serial has no length byte, so it runs to the end of
// the body.
TEST(LoginBodyTest, BodyLengthIsFieldsPlusSeven) {
  struct Case {
    std::string user, password, serial;
    size_t length;
  };
  const std::vector<Case> cases = {
      {"anna1", "abcdef", "123456789012", 30},  // 5, 6 and 12 characters
      {"anna1", "abcdef", "12345", 23},
      {"anna1", "abcdef", "123456", 24},
      {"anna1", "abcdef", "", 5 + 6 + 7},  // empty serial: only its table byte
      {"", "", "", 7},
      {std::string(32, 'u'), std::string(22, 'p'), std::string(23, 's'), 84},  // the largest body
  };
  for (const Case& c : cases) {
    for (int seconds : {0, 17, 59}) {
      const std::string body = BuildLoginBodyFromBytes(c.user, c.password, c.serial, seconds, 999);
      EXPECT_EQ(body.size(), c.length) << c.user << "/" << c.serial << " at " << seconds;
      ASSERT_FALSE(body.empty());
      EXPECT_EQ(body[0], '0');
    }
  }
}

TEST(LoginBodyTest, FieldsBeyondTheirLimitAreRefused) {
  // One byte over the 32, 22 and 23 of the largest body; an empty result is the refusal.
  EXPECT_TRUE(BuildLoginBodyFromBytes(std::string(33, 'u'), "pw", "S", 1, 2).empty());
  EXPECT_TRUE(BuildLoginBodyFromBytes("u", std::string(23, 'p'), "S", 1, 2).empty());
  EXPECT_TRUE(BuildLoginBodyFromBytes("u", "pw", std::string(24, 's'), 1, 2).empty());
  // The limit counts bytes in the code page: 17 Chinese characters are 34 bytes.
  std::string longName;
  // 16 of these characters would be 32 bytes and just fit.
  for (int i = 0; i < 17; ++i) longName += "\xE5\xBC\xA0";
  EXPECT_TRUE(BuildLoginBody(longName, "password", "S", 1, 2, 936).empty());
}

struct RoundTripCase {
  const char* label;
  std::string user, password, serial;
  int codePage;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw
// fields.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.label; }

class LoginBodyRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(LoginBodyRoundTripTest, DecoderRecoversWhatTheBuilderSent) {
  const RoundTripCase& c = GetParam();
  for (int seconds = 0; seconds < 60; seconds += 7) {
    // Chosen on both sides of 16, where the table indexes wrap, and of the seconds, so the
    // difference is taken in either direction.
    for (int ms : {0, 1, 15, 16, 58, 59, 60, 500, 998, 999}) {
      const std::string body =
          BuildLoginBody(c.user, c.password, c.serial, seconds, ms, c.codePage);
      ASSERT_FALSE(body.empty());
      const auto decoded = DecodeLoginBody(body, c.codePage);
      ASSERT_TRUE(decoded.has_value()) << seconds << "/" << ms;
      EXPECT_EQ(decoded->userName, c.user);
      EXPECT_EQ(decoded->password, c.password);
      EXPECT_EQ(decoded->serial, c.serial);
    }
  }
}

// The literals are split after \x9F and \x81 because a hex escape takes in the hex digits that
// follow, so "\x9Fe12" would be read as one number. The strings are UTF-8; the last field is the
// code page they travel in.
INSTANTIATE_TEST_SUITE_P(
    LoginBody, LoginBodyRoundTripTest,
    ::testing::Values(RoundTripCase{"ascii", "anna", "secret", "ZX2024000123", 1252},
                      RoundTripCase{"empty", "", "", "", 1252},
                      RoundTripCase{"longest", std::string(32, 'A'), "p@ss w0rd;,:0123456789",
                                    std::string(23, '9'), 1252},
                      RoundTripCase{"german", "J\xC3\xBCrgen M\xC3\xBCller",
                                    "Stra\xC3\x9F"
                                    "e12",
                                    "DE01", 1252},
                      RoundTripCase{"chinese", "\xE5\xBC\xA0\xE4\xB8\x89",
                                    "\xE5\xAF\x86\xE7\xA0\x81"
                                    "123456",
                                    "CN000001", 936},
                      RoundTripCase{"cyrillic", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD",
                                    "\xD0\xBF\xD0\xB0\xD1\x80"
                                    "\xD0\xBE\xD0\xBB\xD1\x8C",
                                    "RU77", 1251}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.label; });

TEST(LoginBodyTest, EveryClockReadingDecodes) {
  // The explicit length keeps the leading zero byte, which would otherwise make the string empty.
  const std::string binary("\x00\xFF\x30\x7F", 4);
  for (int seconds = 0; seconds < 60; ++seconds) {
    for (int ms = 0; ms < 1000; ++ms) {
      const std::string body = BuildLoginBodyFromBytes(binary, "pw\x01", "SN", seconds, ms);
      const auto decoded = DecodeLoginBodyBytes(body);
      ASSERT_TRUE(decoded.has_value()) << seconds << "/" << ms;
      ASSERT_EQ(decoded->userName, binary);
      ASSERT_EQ(decoded->password, "pw\x01");
      ASSERT_EQ(decoded->serial, "SN");
    }
  }
}

TEST(LoginBodyTest, MalformedBodiesAreNotDecoded) {
  const std::string good = BuildLoginBodyFromBytes("anna", "secret", "SN1", 12, 345);
  // Shows that the base body decodes, so a refusal below comes from the damage done to it.
  ASSERT_TRUE(DecodeLoginBodyBytes(good).has_value());

  std::vector<std::string> bad = {"", "0", "1checksoftinfolist", good.substr(0, 6)};
  std::string wrongDigit = good;
  wrongDigit[0] = '1';
  bad.push_back(wrongDigit);
  // Truncated inside the password block: the length byte promises more.
  bad.push_back(good.substr(0, 1 + 1 + 6 + 3));
  // An outer table byte that is not in the table.
  std::string notInTable = good;
  notInTable[1] = static_cast<char>(0x00);
  bad.push_back(notInTable);
  // Indexes that no clock reading gives: the outer index moved by one.
  std::string inconsistent = BuildLoginBodyFromBytes("anna", "secret", "SN1", 0, 0);
  {
    // Strips the outer layer, which starts at entry 0 for this reading, then puts it back starting
    // at entry 1. The inner blocks still carry index 0, so inner and outer indexes disagree:
    // run[0] was XORed with entry 1 and is now XORed with entry 2.
    std::string run;
    for (size_t j = 1; j + 1 < inconsistent.size(); ++j) {
      run.push_back(
          static_cast<char>(ScrambleTable4[j % 16] ^ static_cast<uint8_t>(inconsistent[j + 1])));
    }
    inconsistent = std::string("0") + static_cast<char>(ScrambleTable4[1]);
    for (size_t j = 1; j <= run.size(); ++j) {
      inconsistent.push_back(
          static_cast<char>(ScrambleTable4[(j + 1) % 16] ^ static_cast<uint8_t>(run[j - 1])));
    }
  }
  bad.push_back(inconsistent);
  for (const std::string& body : bad) {
    EXPECT_FALSE(DecodeLoginBodyBytes(body).has_value()) << body.size() << " bytes";
  }
}

}  // namespace
}  // namespace zantor
