// Shown: what outside text looks like on the terminal.
#include "cli/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zantor::cli {
namespace {

// Escapes go byte by byte: ESC becomes \e, CR, LF and tab get their short forms, and any other
// control byte or byte outside valid UTF-8 becomes \x with two upper-case digits. The C1 character
// C2 9B is valid UTF-8 but still a control, so it gives \xC2\x9B.
TEST(ShownTest, EscapesControlsAndBrokenUtf8AndKeepsTheRest) {
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  };
  // Literals are split after a hex escape where hex digits follow, because the escape would
  // swallow them. The NUL case passes its length, 4, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"plain", "ZT0123456789 Audi V1.00", "ZT0123456789 Audi V1.00"},
      {"escape sequence", "\x1b[31mRED\x1b]0;title\x07", "\\e[31mRED\\e]0;title\\x07"},
      {"line breaks and tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7F"},
      {"C1 CSI in UTF-8",
       "x\xc2\x9b"
       "31m",
       "x\\xC2\\x9B31m"},
      {"lone C1 byte",
       "x\x9b"
       "31m",
       "x\\x9B31m"},
      {"UTF-8 text kept", "B\xc3\xa9nz \xe5\xa5\x94\xe9\xa9\xb0 \xf0\x9f\x9a\x97",
       "B\xc3\xa9nz \xe5\xa5\x94\xe9\xa9\xb0 \xf0\x9f\x9a\x97"},
      {"NBSP is no control",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"1252 byte", "B\xe9nz", "B\\xE9nz"},
      {"truncated sequence", "ab\xe5\xa5", "ab\\xE5\\xA5"},
      {"overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
      {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Shown(c.in), c.out);
  }
}

}  // namespace
}  // namespace zantor::cli
