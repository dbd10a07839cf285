// `online check` and `online update`: the online update view's work from a
// terminal. Login and list, the merged software table, then downloads and
// installs with a progress bar per package and an optional retry of failed
// downloads.
#include <memory>

#include "cli/commands.h"
#include "cli/online_parts.h"
#include "online/download_cap.h"

namespace zantor::cli {
namespace {

using online::OnlineOptions;
using online::RunCheck;
using online::RunUpdate;

void AddAccountOptions(CLI::App& command, OnlineOptions& options) {
  command.add_option("--serial", options.serial,
                     "Serial number of the medium (default: the first one)");
  command.add_option("--user", options.user,
                     "Account user name (default: the account remembered with --remember)");
  command.add_flag("--password-stdin", options.passwordStdin,
                   "Read the password from the first line of stdin");
  command.add_flag("--remember", options.remember,
                   "Remember the account (password in the secret store)");
}

}  // namespace

void RegisterOnlineCommands(CLI::App& app, Context& context) {
  auto options = std::make_shared<OnlineOptions>();
  CLI::App* online = app.add_subcommand("online", "Update from the update server");
  online->require_subcommand(1, 1);

  CLI::App* check =
      online->add_subcommand("check", "Log in and show which software can be updated");
  AddAccountOptions(*check, *options);
  check->callback([&context, options] {
    context.run = [&context, options](CGlobalData& data) {
      return RunCheck(data, *options, context.json);
    };
  });

  CLI::App* update =
      online->add_subcommand("update", "Download and install updates onto the medium");
  AddAccountOptions(*update, *options);
  update->add_flag("--all", options->all, "Every software that offers an update");
  update->add_option("software", options->names, "NAME or NAME:LANG of the software to update");
  update->add_flag("--allow-downgrade", options->allowDowngrade,
                   "Install a named software even when the offered version is older than the "
                   "installed one (--all never does)");
  update->add_flag("--reinstall", options->reinstall,
                   "Install a named software again when the offered version is the installed one "
                   "(--all never does)");
  update->add_option("--retry", options->retries, "Retry failed downloads up to N times")
      ->check(CLI::NonNegativeNumber);
  update
      ->add_flag("--all-media", options->allMedia,
                 "Update every connected medium, each logged in with its own serial number")
      ->excludes(update->get_option("--serial"));
  update
      ->add_option_function<std::string>(
          "--download-cap",
          [options](const std::string& text) { options->downloadCap = ParseByteSize(text); },
          "Keep the DownLoad folder within this size (bytes, or with K, M, G; default 4G or "
          "UPDATEZANTOR_DOWNLOAD_CAP); the oldest packages are removed first")
      ->check(
          [](const std::string& text) {
            return ParseByteSize(text) ? std::string()
                                       : "a size in bytes, or with K, M or G, such as 4G";
          },
          "SIZE");
  update->add_flag("--no-verify", options->noVerify,
                   "Do not read the installed files back from the medium to check them (faster, "
                   "but a worn or counterfeit card goes unnoticed)");
  update->callback([&context, options] {
    context.run = [&context, options](CGlobalData& data) {
      return RunUpdate(data, *options, context.json);
    };
  });
}

}  // namespace zantor::cli
