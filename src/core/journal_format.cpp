// The journal's text: its two forms, the escaping of fields, the checksums,
// and the mending of a line one flipped bit damaged from its copy.
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/medium_journal.h"

namespace zantor {

namespace {

constexpr std::string_view kHeader = "UpdateZantor journal 2";
constexpr std::string_view kFirstFormHeader = "UpdateZantor journal 1";
constexpr std::string_view kEntryTag = "entry";
constexpr std::string_view kDeviceKind = "device";
constexpr std::string_view kPackageKind = "package";

std::string Escape(std::string_view field) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 15];
        } else {
          out += c;
        }
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == field.size()) return std::nullopt;
    switch (field[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x': {
        if (i + 2 >= field.size()) return std::nullopt;
        int high = HexValue(field[i + 1]);
        int low = HexValue(field[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

std::string LineSum(std::string_view text) {
  const uLong sum =
      crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), text.size());
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(sum & 0xffffffffUL));
  return hex;
}

bool IsSum(std::string_view field) {
  return field.size() == 8 && std::all_of(field.begin(), field.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<JournalEntry> EntryOfFields(const std::vector<std::string_view>& fields) {
  JournalEntry entry;
  std::string* targets[] = {&entry.name, &entry.version, &entry.language, &entry.since};
  for (size_t i = 0; i < 4; ++i) {
    std::optional<std::string> field = Unescape(fields[i + 1]);
    if (!field) return std::nullopt;
    *targets[i] = std::move(*field);
  }
  return entry;
}

// A line of the first form: five fields, no kind, no checksum.
std::optional<JournalEntry> ParseFirstFormEntry(std::string_view line) {
  const std::vector<std::string_view> fields = SplitFields(line);
  if (fields.size() != 5 || fields[0] != kEntryTag) return std::nullopt;
  return EntryOfFields(fields);
}

enum class LineKind { kEntry, kDamaged, kOther };

// A line of the second form. A line that carries a checksum, or claims to be
// an entry, and does not check out is damaged; any other line is kept as it
// stands.
LineKind ParseSecondFormLine(std::string_view line, JournalEntry& entry,
                             DamagedJournalLine& damaged) {
  const std::vector<std::string_view> fields = SplitFields(line);
  const size_t lastTab = line.rfind('\t');
  const bool sumMatches = lastTab != std::string_view::npos && IsSum(fields.back()) &&
                          LineSum(line.substr(0, lastTab)) == fields.back();
  const bool claimsEntry = fields[0] == kEntryTag;
  if (sumMatches && claimsEntry && fields.size() == 7 &&
      (fields[5] == kDeviceKind || fields[5] == kPackageKind)) {
    if (std::optional<JournalEntry> parsed = EntryOfFields(fields)) {
      entry = std::move(*parsed);
      entry.deviceProgram = fields[5] == kDeviceKind;
      return LineKind::kEntry;
    }
  }
  if (sumMatches || (!claimsEntry && !IsSum(fields.back()))) return LineKind::kOther;
  damaged.line = std::string(line);
  if (fields.size() >= 3) {
    damaged.name = Unescape(fields[1]).value_or(std::string());
    damaged.version = Unescape(fields[2]).value_or(std::string());
  }
  return LineKind::kDamaged;
}

// The same text, or one with a single bit flipped, but never in its last
// byte: the header's form number, which a later program may have changed.
bool OneBitFrom(std::string_view read, std::string_view written) {
  if (read.size() != written.size() || read.empty() || read.back() != written.back()) return false;
  int bits = 0;
  for (size_t i = 0; i < read.size() && bits <= 1; ++i) {
    bits += std::popcount(static_cast<unsigned>(static_cast<unsigned char>(read[i]) ^
                                                static_cast<unsigned char>(written[i])));
  }
  return bits <= 1;
}

// Each entry stands twice in the file: the second copy adds nothing.
void AddEntry(Journal& journal, JournalEntry entry) {
  if (std::find(journal.entries.begin(), journal.entries.end(), entry) == journal.entries.end()) {
    journal.entries.push_back(std::move(entry));
  }
}

// What one flipped bit can make of an entry line `good`: the line with one
// byte changed, a piece of its start or end when the bit made a line end,
// or the line with one more byte when it took the file's last line end.
bool DamagedCopyOf(std::string_view damaged, std::string_view good) {
  if (damaged.size() == good.size()) {
    size_t differing = 0;
    for (size_t i = 0; i < good.size() && differing <= 1; ++i) differing += damaged[i] != good[i];
    return differing <= 1;
  }
  // The file's last line end turned into another byte.
  if (damaged.size() == good.size() + 1) return damaged.substr(0, good.size()) == good;
  return damaged.size() < good.size() && (good.substr(0, damaged.size()) == damaged ||
                                          good.substr(good.size() - damaged.size()) == damaged);
}

// Mends what the copies allow: a damaged line that is a damaged copy of an
// entry read intact goes, and a line whose end was flipped away (two lines
// run together) gives back the entries on either side of that byte.
void MendDamaged(Journal& journal, std::vector<std::string>& goodLines) {
  std::vector<DamagedJournalLine> left;
  for (DamagedJournalLine& line : journal.damaged) {
    bool mended = false;
    // Only where a line end could have been, and not in a line far longer
    // than two entries.
    constexpr size_t kLongestPair = 8192;
    for (size_t at = 1; !mended && line.line.size() <= kLongestPair && at + 1 < line.line.size();
         ++at) {
      if (std::popcount(static_cast<unsigned>(static_cast<unsigned char>(line.line[at]) ^ '\n')) !=
          1) {
        continue;
      }
      JournalEntry first;
      JournalEntry second;
      DamagedJournalLine unused;
      const std::string_view whole(line.line);
      if (ParseSecondFormLine(whole.substr(0, at), first, unused) == LineKind::kEntry &&
          ParseSecondFormLine(whole.substr(at + 1), second, unused) == LineKind::kEntry) {
        goodLines.emplace_back(whole.substr(0, at));
        goodLines.emplace_back(whole.substr(at + 1));
        AddEntry(journal, std::move(first));
        AddEntry(journal, std::move(second));
        mended = true;
      }
    }
    if (mended) continue;
    left.push_back(std::move(line));
  }
  std::erase_if(left, [&goodLines](const DamagedJournalLine& line) {
    return std::any_of(goodLines.begin(), goodLines.end(),
                       [&line](const std::string& good) { return DamagedCopyOf(line.line, good); });
  });
  journal.damaged = std::move(left);
}

}  // namespace

std::string FormatJournal(const Journal& journal) {
  std::string text(kHeader);
  text += '\n';
  for (const JournalEntry& entry : journal.entries) {
    std::string line(kEntryTag);
    for (const std::string* field : {&entry.name, &entry.version, &entry.language, &entry.since}) {
      line += '\t';
      line += Escape(*field);
    }
    line += '\t';
    line += entry.deviceProgram ? kDeviceKind : kPackageKind;
    const std::string sum = LineSum(line);
    line += '\t';
    line += sum;
    line += '\n';
    // Twice: a bit the card flips in one copy is mended from the other.
    text += line;
    text += line;
  }
  for (const DamagedJournalLine& line : journal.damaged) {
    text += line.line;
    text += '\n';
  }
  for (const std::string& line : journal.otherLines) {
    text += line;
    text += '\n';
  }
  return text;
}

Journal ParseJournal(std::string_view text) {
  Journal journal;
  // Lines may end in CR LF (the file edited on another system).
  auto line = [](std::string_view text) {
    while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
  };
  size_t end = text.find('\n');
  std::string_view header =
      end == std::string_view::npos ? std::string_view() : line(text.substr(0, end));
  // A header one bit off is still the header (the second form first when it
  // is one bit from both); so is one whose line end a bit turned into
  // another byte, which then starts the first entry line.
  size_t rest = end == std::string_view::npos ? text.size() : end + 1;
  if (header != kHeader && header != kFirstFormHeader && header.size() > kHeader.size() &&
      std::popcount(
          static_cast<unsigned>(static_cast<unsigned char>(header[kHeader.size()]) ^ '\n')) == 1 &&
      (header.substr(0, kHeader.size()) == kHeader ||
       header.substr(0, kHeader.size()) == kFirstFormHeader)) {
    rest = kHeader.size() + 1;
    header = header.substr(0, kHeader.size());
  }
  const bool firstForm = header == kFirstFormHeader ||
                         (!OneBitFrom(header, kHeader) && OneBitFrom(header, kFirstFormHeader));
  if (!firstForm && !OneBitFrom(header, kHeader)) {
    journal.state = JournalState::kUnreadable;
    journal.error = "bad header";
    return journal;
  }
  journal.state = JournalState::kRead;
  std::vector<std::string> goodLines;  // entry lines that check out, as read
  text.remove_prefix(rest);
  while (!text.empty()) {
    end = text.find('\n');
    const std::string_view current = line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (current.empty()) continue;
    if (firstForm) {
      if (std::optional<JournalEntry> entry = ParseFirstFormEntry(current)) {
        AddEntry(journal, std::move(*entry));
      } else {
        journal.otherLines.emplace_back(current);
      }
      continue;
    }
    JournalEntry entry;
    DamagedJournalLine damaged;
    switch (ParseSecondFormLine(current, entry, damaged)) {
      case LineKind::kEntry:
        AddEntry(journal, std::move(entry));
        goodLines.emplace_back(current);
        break;
      case LineKind::kDamaged:
        journal.damaged.push_back(std::move(damaged));
        break;
      case LineKind::kOther:
        journal.otherLines.emplace_back(current);
        break;
    }
  }
  MendDamaged(journal, goodLines);
  return journal;
}

}  // namespace zantor
