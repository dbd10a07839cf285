// The journal of installations over arbitrary file contents: whatever is
// read, writing it back and reading that again gives the same entries and
// keeps every line that is not an entry.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/medium_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zantor::Journal journal = zantor::ParseJournal(text);
  if (journal.state != zantor::JournalState::kRead) return 0;
  const zantor::Journal again = zantor::ParseJournal(zantor::FormatJournal(journal));
  if (again.state != zantor::JournalState::kRead || again.entries != journal.entries ||
      again.otherLines != journal.otherLines) {
    std::abort();
  }
  return 0;
}
