// What the commands print: text that came from a medium, a package or the
// server goes through Shown, so a card or a server cannot send escape
// sequences (or fake lines) to the user's terminal.
#pragma once

#include <string>
#include <string_view>

namespace zantor::cli {

// ShownText (platform/shown_text.h): `text` with every control character (C0, DEL, and C1 in UTF-8)
// and every byte that is not part of valid UTF-8 written as "\xNN" ("\t", "\n", "\r" and
// "\e" by their short names). Printable text, UTF-8 included, stays as it is.
std::string Shown(std::string_view text);

// Error on stderr, prefixed with the program name, and the JSON error of the
// run under --json (`code` from json_output.h; "failed" when not given).
// Names read from outside that the message quotes must already have gone
// through Shown.
void PrintError(const std::string& message);
void PrintError(std::string_view code, const std::string& message);
// The same for something that went wrong while the command goes on.
void PrintWarning(const std::string& message);

}  // namespace zantor::cli
