#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/codepage.h"

namespace zantor {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::vector<DirEntry> ListDirectory(const std::filesystem::path& dir) {
  std::vector<DirEntry> entries;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return entries;
  while (const dirent* ent = ::readdir(handle)) {
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(handle), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
    }
    entry.isDirectory = type == DT_DIR;
    entry.isRegular = type == DT_REG;
    entries.push_back(std::move(entry));
  }
  ::closedir(handle);
  return entries;
}

bool MatchesPattern(std::string_view name, std::string_view pattern) {
  // "*.*" matches every name, with or without a dot, as the classic listing does.
  if (pattern == "*.*") pattern = "*";
  // Greedy match with one backtrack point: the last "*" seen.
  size_t n = 0;
  size_t p = 0;
  size_t starP = std::string_view::npos;
  size_t starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' ||
         (pattern[p] != '*' && LowerAscii(pattern[p]) == LowerAscii(name[n])))) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<std::string> FindEntryNoCase(const std::filesystem::path& dir,
                                           std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  // Always list: on a case-insensitive file system (FAT, exFAT) a lookup of the
  // given name succeeds in any case, but callers need the name as stored.
  // Several names may differ only in case on a case-sensitive file system;
  // then the exact one wins, else the smallest, so the choice does not depend
  // on listing order.
  std::optional<std::string> best;
  for (DirEntry& entry : ListDirectory(dir)) {
    if (entry.name == name) return std::move(entry.name);
    if (EqualsNoCase(entry.name, name) && (!best || entry.name < *best))
      best = std::move(entry.name);
  }
  return best;
}

std::filesystem::path ResolveNoCase(const std::filesystem::path& base,
                                    const std::filesystem::path& relative) {
  std::filesystem::path out = base;
  bool resolving = true;
  for (const std::filesystem::path& part : relative.relative_path()) {
    const std::string component = part.string();
    if (component.empty()) continue;  // a trailing separator
    if (resolving && component != "." && component != "..") {
      if (auto found = FindEntryNoCase(out, component)) {
        out /= *found;
        continue;
      }
      // Below a missing component nothing can be found.
      resolving = false;
    }
    out /= component;
  }
  return out;
}

}  // namespace zantor
