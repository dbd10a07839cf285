// Names that come from a package, a card or the server are shown through
// ShownText, so they cannot send escape sequences (or fake lines) to a
// terminal or a log.
#pragma once

#include <string>
#include <string_view>

namespace zantor {

// `text` with every control character (C0, DEL, and C1 in UTF-8) and every
// byte that is not part of valid UTF-8 written as "\xNN" ("\t", "\n", "\r" and
// "\e" by their short names). Printable text, UTF-8 included, stays as it is.
std::string ShownText(std::string_view text);

}  // namespace zantor
