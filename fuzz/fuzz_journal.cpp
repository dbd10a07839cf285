// The journal of installations over arbitrary file contents: whatever is
// read, writing it back and reading that again gives the same entries first
// (a first-form line that happens to be a checked entry may join them), and
// from then on writing and reading change nothing: entries, damaged lines and
// lines not understood all come back as they were.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/medium_journal.h"

namespace {

bool Same(const zantor::Journal& a, const zantor::Journal& b) {
  return a.state == b.state && a.entries == b.entries && a.damaged == b.damaged &&
         a.otherLines == b.otherLines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zantor::Journal journal = zantor::ParseJournal(text);
  if (journal.state != zantor::JournalState::kRead) return 0;
  const zantor::Journal again = zantor::ParseJournal(zantor::FormatJournal(journal));
  if (again.state != zantor::JournalState::kRead || again.entries.size() < journal.entries.size() ||
      !std::equal(journal.entries.begin(), journal.entries.end(), again.entries.begin())) {
    std::abort();
  }
  const size_t lines = journal.entries.size() + journal.damaged.size() + journal.otherLines.size();
  if (again.entries.size() + again.damaged.size() + again.otherLines.size() != lines) std::abort();
  if (!Same(zantor::ParseJournal(zantor::FormatJournal(again)), again)) std::abort();
  return 0;
}
