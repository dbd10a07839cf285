#include "platform/secure_string.h"

#include <gtest/gtest.h>

#include <string>

namespace zantor {
namespace {

TEST(SecureString, HoldsTextLikeAString) {
  SecureString text("pass");
  text.append("-word");
  text.push_back('7');
  EXPECT_EQ(text, "pass-word7");
  EXPECT_EQ(text.size(), 10u);
  EXPECT_STREQ(text.c_str(), "pass-word7");
  text.pop_back();
  EXPECT_EQ(text.view(), "pass-word");

  // Growing past the first buffer keeps the text whole.
  const std::string longer(300, 'x');
  text.append(longer);
  EXPECT_EQ(text.view(), "pass-word" + longer);

  SecureString copy = text;
  SecureString moved = std::move(text);
  EXPECT_EQ(copy, moved);
  EXPECT_TRUE(text.empty());  // NOLINT: a moved-from string is empty
  EXPECT_STREQ(text.c_str(), "");

  SecureString empty;
  EXPECT_TRUE(empty.empty());
  empty.assign("");
  EXPECT_STREQ(empty.c_str(), "");
}

// Clearing wipes the bytes in the buffer it keeps, not only the length.
TEST(SecureString, ClearWipesItsBuffer) {
  SecureString text("secret-1234");
  const char* buffer = text.data();
  text.clear();
  ASSERT_EQ(text.data(), buffer);
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(buffer[i], '\0') << i;

  // A shorter text over a longer one leaves nothing of the old behind it.
  text.assign("long-password-99");
  text.assign("short");
  EXPECT_EQ(std::string(text.data(), 16), std::string("short") + std::string(11, '\0'));

  std::string plain = "another-secret";
  const char* plainBuffer = plain.data();
  WipeString(plain);
  EXPECT_TRUE(plain.empty());
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(plainBuffer[i], '\0') << i;
}

}  // namespace
}  // namespace zantor
