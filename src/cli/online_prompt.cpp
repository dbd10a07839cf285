// The account of an online run: the user name, and the password from
// standard input, the secret store or a prompt on the terminal that does not
// echo it.
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/online_parts.h"
#include "platform/regular_file.h"

namespace zantor::cli::online {
namespace {

// Reads one line from `fd` a byte at a time, straight into `line`: no
// stream buffer keeps a copy of a password, and nothing past the line is
// taken from a pipe. False at end of input before any byte, on an error or
// an interrupt.
bool ReadSecretLine(int fd, SecureString& line) {
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR && !InterruptGuard::Requested()) continue;
    if (got <= 0) return any && got == 0;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
    ::explicit_bzero(&c, sizeof c);
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Reads a line from the terminal without echoing it. Ctrl+C ends the prompt
// with the terminal as it was (the caller then sees InterruptGuard::Requested).
std::optional<SecureString> PromptPassword(const std::string& user) {
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty.valid()) return std::nullopt;
  const int fd = tty.get();
  InterruptGuard interrupt;
  const std::string prompt = "Password for " + user + ": ";
  (void)WriteAll(fd, prompt);
  termios saved{};
  const bool restore = tcgetattr(fd, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  SecureString line;
  // The signal handler does not restart the read: it returns at once.
  const bool ok = ReadSecretLine(fd, line);
  if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
  (void)WriteAll(fd, "\n");
  if (!ok || InterruptGuard::Requested()) return std::nullopt;
  return line;
}

std::optional<SecureString> GetPassword(CGlobalData& data, const OnlineOptions& options,
                                        const std::string& user) {
  if (options.passwordStdin) {
    SecureString line;
    ReadSecretLine(STDIN_FILENO, line);
    return line;
  }
  // The remembered account, as the desktop program fills its password box:
  // from the secret store, or from an account file of the older form.
  if (user == data.userName && !data.password.empty()) return data.password;
  if (const auto& secrets = data.services().secrets) {
    if (auto stored = secrets->Lookup(user)) return stored;
  }
  // Only an interactive session is asked; a script gets an error instead of a hang.
  if (!isatty(STDIN_FILENO)) return std::nullopt;
  return PromptPassword(user);
}

// UTF-16 units of UTF-8 `text`, counted in place: the text is a password,
// and a converted copy would be one more to wipe.
size_t CharacterCount(std::string_view text) {
  size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;  // a lead byte or ASCII
    if (byte >= 0xF0) ++units;           // beyond the BMP: a surrogate pair
  }
  return units;
}

}  // namespace

std::variant<Account, int> ResolveAccount(CGlobalData& data, const OnlineOptions& options) {
  // Without --user, the account remembered by an earlier --remember.
  const std::string user = options.user.value_or(data.userName);
  if (user.empty()) {
    PrintError(error_code::kLoginFailed,
               Text(data, 172) + (options.user ? "" : " (give --user; none is remembered)"));
    return kExitFailure;
  }
  const std::optional<SecureString> password = GetPassword(data, options, user);
  if (!password && InterruptGuard::Requested()) {
    PrintError(error_code::kInterrupted, "interrupted");
    return InterruptGuard::ExitCode();
  }
  if (!password) {
    PrintError(
        error_code::kLoginFailed,
        "no password: give --password-stdin, remember one with --remember, or run in a terminal");
    return kExitFailure;
  }
  if (CharacterCount(*password) < 6) {
    PrintError(error_code::kLoginFailed, Text(data, 173));
    return kExitFailure;
  }
  data.userName = user;
  data.password = *password;
  if (options.remember) {
    // The login goes on; only what is kept falls short.
    const std::string notice = data.RememberNotice(data.RememberAccount(true));
    if (!notice.empty()) PrintWarning(notice);
  }
  // The command line keeps it only in the account it logs in with.
  data.password = SecureString();
  return Account{user, *password};
}

}  // namespace zantor::cli::online
