#include "platform/ini_profile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/codepage.h"
#include "platform/regular_file.h"

namespace zantor {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";

// A stray CR (one not followed by LF) counts as blank, so that a value never
// carries one.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// [begin, end) of `line` without leading and trailing blanks.
std::pair<size_t, size_t> TrimRange(std::string_view text, size_t begin, size_t end) {
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return {begin, end};
}

// One line of the text: its content [begin, end) without the line ending, and
// `next`, where the following line starts.
struct Line {
  size_t begin = 0;
  size_t end = 0;
  size_t next = 0;
};

enum class LineKind { kOther, kSection, kKey };

// What a line is, with the name (section or key) and for keys the value range.
struct ParsedLine {
  LineKind kind = LineKind::kOther;
  std::string_view name;
  size_t valueBegin = 0;
  size_t valueEnd = 0;
};

Line NextLine(std::string_view text, size_t pos) {
  Line line;
  line.begin = pos;
  size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) {
    line.end = text.size();
    line.next = text.size();
  } else {
    line.end = nl;
    line.next = nl + 1;
  }
  if (line.end > line.begin && text[line.end - 1] == '\r') --line.end;
  return line;
}

ParsedLine ParseLine(std::string_view text, const Line& line) {
  ParsedLine parsed;
  auto [b, e] = TrimRange(text, line.begin, line.end);
  if (b == e || text[b] == ';') return parsed;
  if (text[b] == '[') {
    // The name runs to the last "]" of the line; a line without one is no header.
    const size_t close = text.substr(0, e).rfind(']');
    if (close == std::string_view::npos || close <= b) return parsed;
    auto [nb, ne] = TrimRange(text, b + 1, close);
    parsed.kind = LineKind::kSection;
    parsed.name = text.substr(nb, ne - nb);
    return parsed;
  }
  const size_t eq = text.substr(0, e).find('=', b);
  if (eq == std::string_view::npos) return parsed;
  auto [kb, ke] = TrimRange(text, b, eq);
  auto [vb, ve] = TrimRange(text, eq + 1, e);
  parsed.kind = LineKind::kKey;
  parsed.name = text.substr(kb, ke - kb);
  parsed.valueBegin = vb;
  parsed.valueEnd = ve;
  return parsed;
}

// Where a key lives, or where it would be added.
struct KeyLocation {
  bool sectionFound = false;
  bool keyFound = false;
  size_t valueBegin = 0;  // the key's value range, when found
  size_t valueEnd = 0;
  size_t insertAt = 0;          // after the last non-blank line of the first matching section
  bool insertNeedsEol = false;  // that line ends the text without a line feed
};

KeyLocation Locate(std::string_view text, std::string_view section, std::string_view key) {
  KeyLocation loc;
  bool inSection = false;
  bool inFirstSection = false;
  for (size_t pos = 0; pos < text.size();) {
    const Line line = NextLine(text, pos);
    pos = line.next;
    const ParsedLine parsed = ParseLine(text, line);
    if (parsed.kind == LineKind::kSection) {
      const bool match = EqualsNoCase(parsed.name, section);
      inFirstSection = match && !loc.sectionFound;
      if (inFirstSection) {
        loc.sectionFound = true;
        loc.insertAt = line.next;
        loc.insertNeedsEol = text[line.next - 1] != '\n';
      }
      inSection = match;
      continue;
    }
    if (!inSection) continue;
    if (parsed.kind == LineKind::kKey && EqualsNoCase(parsed.name, key)) {
      loc.keyFound = true;
      loc.valueBegin = parsed.valueBegin;
      loc.valueEnd = parsed.valueEnd;
      return loc;
    }
    if (inFirstSection) {
      auto [b, e] = TrimRange(text, line.begin, line.end);
      if (b != e) {
        loc.insertAt = line.next;
        loc.insertNeedsEol = text[line.next - 1] != '\n';
      }
    }
  }
  return loc;
}

// A file's text as the lookup sees it: UTF-16LE files are decoded to UTF-8,
// a UTF-8 byte-order mark is skipped.
struct DecodedText {
  bool utf16 = false;
  bool utf8Bom = false;
  std::string text;
};

DecodedText Decode(std::string_view raw) {
  DecodedText out;
  if (raw.substr(0, kUtf16LeBom.size()) == kUtf16LeBom) {
    out.utf16 = true;
    raw.remove_prefix(kUtf16LeBom.size());
    std::u16string units(raw.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
      units[i] = static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                       (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
    }
    out.text = Utf16ToUtf8(units);
  } else if (raw.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
    out.utf8Bom = true;
    out.text.assign(raw.substr(kUtf8Bom.size()));
  } else {
    out.text.assign(raw);
  }
  return out;
}

std::string Encode(const DecodedText& decoded) {
  if (!decoded.utf16) {
    return decoded.utf8Bom ? std::string(kUtf8Bom) + decoded.text : decoded.text;
  }
  const std::u16string units = Utf8ToUtf16(decoded.text);
  std::string out(kUtf16LeBom);
  out.reserve(2 + units.size() * 2);
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// The process's umask, read without changing it (umask() would have to set it,
// which races with other threads creating files).
mode_t CurrentUmask() {
  std::string status;
  if (ReadRegularFile("/proc/self/status", status)) {
    const size_t at = status.find("\nUmask:");
    if (at != std::string::npos) {
      return static_cast<mode_t>(std::strtoul(status.c_str() + at + 7, nullptr, 8) & 0777);
    }
  }
  return 022;
}

enum class ReplaceResult { kDone, kFailed, kNoTempFile };

// Replaces the file by a new one beside it, so a failure half-way never leaves
// a cut file behind.
ReplaceResult ReplaceAtomically(const std::filesystem::path& target, std::string_view data,
                                const struct stat* old) {
  std::string pattern = target.string() + ".XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    return (errno == EACCES || errno == EPERM) ? ReplaceResult::kNoTempFile
                                               : ReplaceResult::kFailed;
  }
  bool ok = WriteAll(fd, data);
  // Keep the old mode and, where allowed, the old owner. FAT and exFAT mounts
  // refuse both; their files have no such attributes to keep, so that is no
  // failure. Likewise an ordinary user cannot give a file to another owner.
  mode_t mode;
  if (old != nullptr) {
    mode = old->st_mode & 07777;
  } else {
    mode = 0666 & ~CurrentUmask();
  }
  [[maybe_unused]] const int chmodResult = ::fchmod(fd, mode);
  if (old != nullptr) {
    [[maybe_unused]] const int chownResult = ::fchown(fd, old->st_uid, old->st_gid);
  }
  ok = ok && ::fdatasync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(pattern.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(pattern.c_str());
  return ok ? ReplaceResult::kDone : ReplaceResult::kFailed;
}

bool RewriteInPlace(const std::filesystem::path& target, std::string_view data) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data) && ::ftruncate(fd, static_cast<off_t>(data.size())) == 0;
  ok = (::close(fd) == 0) && ok;
  return ok;
}

// The value of `key` as the classic functions return it, before the cut at
// their buffer size: it ends at a NUL (a C string to them), and one pair of
// matching quotes around it is dropped.
std::optional<std::string_view> ValueOf(const DecodedText& decoded, std::string_view section,
                                        std::string_view key) {
  const KeyLocation loc = Locate(decoded.text, section, key);
  if (!loc.keyFound) return std::nullopt;
  std::string_view value =
      std::string_view(decoded.text).substr(loc.valueBegin, loc.valueEnd - loc.valueBegin);
  value = value.substr(0, value.find('\0'));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> FindProfileValue(std::string_view text, std::string_view section,
                                            std::string_view key) {
  const DecodedText decoded = Decode(text);
  std::optional<std::string_view> value = ValueOf(decoded, section, key);
  if (!value) return std::nullopt;
  return std::string(value->substr(0, kProfileValueMax));
}

std::optional<std::string> FindProfileText(std::string_view text, std::string_view section,
                                           std::string_view key, int codePage) {
  const DecodedText decoded = Decode(text);
  std::optional<std::string_view> value = ValueOf(decoded, section, key);
  if (!value) return std::nullopt;
  if (!decoded.utf16 && !decoded.utf8Bom) {
    return ToUtf8(value->substr(0, kProfileValueMax), codePage);
  }
  // Unicode already: cut at whole characters, as the wide functions count them.
  std::u16string units = Utf8ToUtf16(*value);
  if (units.size() > kProfileValueMax) {
    units.resize(kProfileValueMax);
    // Never keep half of a surrogate pair.
    if (units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
  }
  return Utf16ToUtf8(units);
}

std::string GetProfileString(const std::filesystem::path& file, std::string_view section,
                             std::string_view key, std::string_view def) {
  std::string raw;
  // A FIFO or a device in the place of the file is refused, never waited on.
  if (!ReadRegularFile(file, raw, kProfileFileMax)) return std::string(def);
  auto value = FindProfileValue(raw, section, key);
  return value ? *value : std::string(def);
}

std::string GetProfileText(const std::filesystem::path& file, std::string_view section,
                           std::string_view key, std::string_view def, int codePage) {
  std::string raw;
  if (!ReadRegularFile(file, raw, kProfileFileMax)) return std::string(def);
  auto value = FindProfileText(raw, section, key, codePage);
  return value ? *value : std::string(def);
}

bool WriteProfileString(const std::filesystem::path& file, std::string_view section,
                        std::string_view key, std::string_view value) {
  // A line break in any part would split the line and corrupt the file's
  // structure; a "]" or "=" would make the name unreadable again.
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) ||
      section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos) {
    return false;
  }
  // Write through symbolic links to the file they name.
  std::filesystem::path target = file;
  if (char* real = ::realpath(file.c_str(), nullptr)) {
    target = real;
    ::free(real);
  }

  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  std::string raw;
  if (exists) {
    if (!S_ISREG(st.st_mode)) return false;
    // The read-only attribute is the owner's write bit; it holds for root too.
    if ((st.st_mode & S_IWUSR) == 0) return false;
    if (::access(target.c_str(), W_OK) != 0) return false;
    // Only its first part would be read: writing it back would cut the file.
    if (static_cast<uint64_t>(st.st_size) > kProfileFileMax) return false;
    if (!ReadRegularFile(target, raw)) return false;
  } else if (errno != ENOENT) {
    return false;
  }

  DecodedText decoded = Decode(raw);
  std::string& text = decoded.text;
  const bool crlf = [&] {
    const size_t nl = text.find('\n');
    return nl == std::string::npos || (nl > 0 && text[nl - 1] == '\r');
  }();
  const std::string_view eol = crlf ? "\r\n" : "\n";
  const KeyLocation loc = Locate(text, section, key);
  if (loc.keyFound) {
    text.replace(loc.valueBegin, loc.valueEnd - loc.valueBegin, value);
  } else if (loc.sectionFound) {
    std::string line;
    if (loc.insertNeedsEol) line += eol;
    line.append(key).append("=").append(value).append(eol);
    text.insert(loc.insertAt, line);
  } else {
    std::string block;
    if (!text.empty()) {
      if (text.back() != '\n') block += eol;
      block += eol;  // a blank line between sections
    }
    block.append("[").append(section).append("]").append(eol);
    block.append(key).append("=").append(value).append(eol);
    text += block;
  }

  const std::string data = Encode(decoded);
  switch (ReplaceAtomically(target, data, exists ? &st : nullptr)) {
    case ReplaceResult::kDone:
      return true;
    case ReplaceResult::kFailed:
      return false;
    case ReplaceResult::kNoTempFile:
      // The folder does not let us create a file beside it while the file
      // itself is writable: rewrite it where it lies.
      return exists && RewriteInPlace(target, data);
  }
  return false;
}

}  // namespace zantor
