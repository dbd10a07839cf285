#include "platform/codepage.h"

#include <errno.h>
#include <iconv.h>
#include <string.h>

#include <algorithm>
#include <array>

#include "platform/locale_languages.h"

namespace zantor {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at `pos`. Returns the code point and the number of
// bytes it took; invalid, overlong, surrogate or cut sequences yield U+FFFD and
// consume one byte so that decoding resynchronises on the next byte.
std::pair<char32_t, size_t> DecodeUtf8(std::string_view s, size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (pos + len > s.size()) return {kReplacement, 1};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, len};
}

// The iconv name of a Windows code page; empty when we do not know it.
const char* IconvName(int codePage) {
  switch (codePage) {
    case 874:
      return "CP874";
    case 932:
      return "CP932";
    case 936:
      return "CP936";
    case 949:
      return "CP949";
    case 950:
      return "CP950";
    case 1250:
      return "CP1250";
    case 1251:
      return "CP1251";
    case 1252:
      return "CP1252";
    case 1253:
      return "CP1253";
    case 1254:
      return "CP1254";
    case 1255:
      return "CP1255";
    case 1256:
      return "CP1256";
    case 1257:
      return "CP1257";
    case 1258:
      return "CP1258";
    case 20127:
      return "ASCII";
    case 28591:
      return "ISO-8859-1";
    case 54936:
      return "GB18030";
    case 65001:
      return "UTF-8";
    default:
      return nullptr;
  }
}

int ResolveCodePage(int codePage) {
  // 0 is the system's ANSI code page, as on the platform the files come from.
  if (codePage == 0) return AnsiCodePageOf(SystemLanguages().systemLanguage);
  if (IconvName(codePage) == nullptr) return 1252;
  return codePage;
}

bool IsAscii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's failure value
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Runs iconv over `in`; on a byte sequence it cannot take, `onError` is told the
// position and returns how many input bytes to skip, after appending its own
// replacement to the output.
template <class OnError>
void Convert(const Iconv& cd, std::string_view in, std::string& out, OnError onError) {
  std::array<char, 4096> buffer;
  size_t pos = 0;
  while (pos < in.size()) {
    char* inPtr = const_cast<char*>(in.data() + pos);
    size_t inLeft = in.size() - pos;
    char* outPtr = buffer.data();
    size_t outLeft = buffer.size();
    const size_t rc = iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft);
    const int err = errno;
    out.append(buffer.data(), buffer.size() - outLeft);
    pos = in.size() - inLeft;
    if (rc != static_cast<size_t>(-1)) break;
    if (err == E2BIG) continue;
    // EILSEQ or EINVAL (a cut sequence at the end): replace and resynchronise.
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    pos += onError(pos);
  }
  // Flush any shift state (stateful code pages such as 1258).
  char* outPtr = buffer.data();
  size_t outLeft = buffer.size();
  if (iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft) != static_cast<size_t>(-1)) {
    out.append(buffer.data(), buffer.size() - outLeft);
  }
  // The text may be a password: no copy stays behind on the stack.
  ::explicit_bzero(buffer.data(), buffer.size());
}

}  // namespace

int AnsiCodePageOf(uint16_t languageId) {
  const unsigned primary = languageId & 0x3FF;
  const unsigned sub = languageId >> 10;
  switch (primary) {
    case 0x04:  // Chinese: PRC and Singapore simplified, the others traditional.
      return (sub == 2 || sub == 4) ? 936 : 950;
    case 0x11:
      return 932;
    case 0x12:
      return 949;
    case 0x1E:
      return 874;
    case 0x02:  // Bulgarian
    case 0x19:  // Russian
    case 0x22:  // Ukrainian
    case 0x23:  // Belarusian
    case 0x2F:  // Macedonian
      return 1251;
    case 0x1A:  // Croatian and Serbian Latin; Serbian Cyrillic uses 1251.
      return sub == 3 ? 1251 : 1250;
    case 0x05:  // Czech
    case 0x0E:  // Hungarian
    case 0x15:  // Polish
    case 0x18:  // Romanian
    case 0x1B:  // Slovak
    case 0x1C:  // Albanian
    case 0x24:  // Slovenian
      return 1250;
    case 0x08:
      return 1253;
    case 0x1F:
      return 1254;
    case 0x0D:
      return 1255;
    case 0x01:  // Arabic
    case 0x20:  // Urdu
    case 0x29:  // Farsi
      return 1256;
    case 0x25:  // Estonian
    case 0x26:  // Latvian
    case 0x27:  // Lithuanian
      return 1257;
    case 0x2A:
      return 1258;
    default:
      return 1252;
  }
}

namespace {

// Appends to `out`, which the caller may have sized so that it never grows.
void ToUtf8Into(std::string_view bytes, int codePage, std::string& out) {
  // Every code page we know keeps ASCII as it is; most files are ASCII, and
  // this spares loading a converter module for them.
  if (IsAscii(bytes)) {
    out.append(bytes);
    return;
  }
  const int cp = ResolveCodePage(codePage);
  if (cp == 65001) {
    for (size_t pos = 0; pos < bytes.size();) {
      auto [c, len] = DecodeUtf8(bytes, pos);
      AppendUtf8(out, c);
      pos += len;
    }
    return;
  }
  Iconv cd("UTF-8", IconvName(cp));
  if (!cd.ok()) {
    // No converter: keep ASCII, mark the rest.
    for (char c : bytes) AppendUtf8(out, static_cast<unsigned char>(c) < 0x80 ? c : kReplacement);
    return;
  }
  out.reserve(out.size() + bytes.size());
  Convert(cd, bytes, out, [&](size_t) {
    AppendUtf8(out, kReplacement);
    return size_t{1};
  });
}

void FromUtf8Into(std::string_view utf8, int codePage, std::string& out) {
  if (IsAscii(utf8)) {
    out.append(utf8);
    return;
  }
  const int cp = ResolveCodePage(codePage);
  if (cp == 65001) {
    for (size_t pos = 0; pos < utf8.size();) {
      auto [c, len] = DecodeUtf8(utf8, pos);
      if (c == kReplacement && len == 1) {
        out += '?';
      } else {
        out.append(utf8.substr(pos, len));
      }
      pos += len;
    }
    return;
  }
  Iconv cd(IconvName(cp), "UTF-8");
  if (!cd.ok()) {
    for (size_t pos = 0; pos < utf8.size();) {
      auto [c, len] = DecodeUtf8(utf8, pos);
      out += c < 0x80 ? static_cast<char>(c) : '?';
      pos += len;
    }
    return;
  }
  out.reserve(out.size() + utf8.size());
  Convert(cd, utf8, out, [&](size_t pos) {
    // One "?" per character: skip the whole UTF-8 sequence the code page lacks.
    out += '?';
    return DecodeUtf8(utf8, pos).second;
  });
}

// A conversion into a buffer large enough for any result, so that no copy
// of a secret is left in a buffer the string outgrew.
template <class Into>
SecureString ConvertSecret(std::string_view text, int codePage, Into into) {
  std::string out;
  // A byte becomes at most three of UTF-8 (U+FFFD); a UTF-8 sequence never
  // becomes more bytes than it has. The shift state may add a few.
  out.reserve(3 * text.size() + 16);
  into(text, codePage, out);
  SecureString secret(out);
  WipeString(out);
  return secret;
}

}  // namespace

std::string ToUtf8(std::string_view bytes, int codePage) {
  std::string out;
  ToUtf8Into(bytes, codePage, out);
  return out;
}

std::string FromUtf8(std::string_view utf8, int codePage) {
  std::string out;
  FromUtf8Into(utf8, codePage, out);
  return out;
}

SecureString SecretToUtf8(std::string_view bytes, int codePage) {
  return ConvertSecret(bytes, codePage, ToUtf8Into);
}

SecureString SecretFromUtf8(std::string_view utf8, int codePage) {
  return ConvertSecret(utf8, codePage, FromUtf8Into);
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    auto [c, len] = DecodeUtf8(utf8, pos);
    pos += len;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;  // lone surrogate
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace zantor
