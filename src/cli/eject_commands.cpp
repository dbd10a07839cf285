// `eject`: flushes a card, then unmounts it and powers it off through UDisks2,
// as the desktop's own Eject does.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "install/eject_message.h"
#include "platform/udisks_eject.h"

namespace zantor::cli {
namespace {

using Json = nlohmann::ordered_json;

int RunEject(CGlobalData& data, const Context& context, const std::optional<std::string>& serial) {
  std::optional<DeviceInfo> medium = ChooseMedium(data, serial);
  if (!medium) return kExitFailure;
  const EjectResult result = EjectMedium(medium->root);
  const std::string message =
      EjectMessageText(result, Shown(medium->serial), Shown(medium->root),
                       [&data](unsigned id) { return data.LoadString(id); });

  if (context.json) {
    Json out = {{"serial", medium->serial},
                {"root", medium->root},
                {"result", EjectOutcomeName(result.outcome)},
                {"removable", result.removable()},
                {"readerStaysOn", result.readerStaysOn},
                {"device", result.device},
                {"error", result.errorName},
                {"detail", result.detail},
                {"message", message}};
    PrintJson(out);
  } else if (result.removable()) {
    std::printf("%s\n", message.c_str());
    if (result.outcome == EjectOutcome::kUnmounted && !result.readerStaysOn) {
      // Safe to take out all the same; say why the reader stays on.
      Progress() << "note: the card reader was not powered off: " << Shown(result.detail) << "\n";
    }
  } else {
    PrintError(message);
  }
  return result.removable() ? kExitOk : kExitFailure;
}

}  // namespace

void RegisterEjectCommands(CLI::App& app, Context& context) {
  // CLI11 keeps a reference to this string and fills it during parsing, after this function has
  // returned, so the callback shares its ownership.
  auto serial = std::make_shared<std::string>();
  CLI::App* eject = app.add_subcommand(
      "eject", "Flush a medium, then unmount it and power it off so that it can be removed");
  CLI::Option* serialOption =
      eject->add_option("--serial", *serial, "Serial number of the medium (default: the first)");
  eject->callback([&context, serial, serialOption] {
    std::optional<std::string> chosen;
    // The option's count decides, not the string's content; without the option, `chosen` stays
    // unset and ChooseMedium takes the first medium.
    if (serialOption->count() > 0) chosen = *serial;
    // `chosen` is local to the callback and gone by the time the command runs, hence the copy.
    context.run = [&context, chosen](CGlobalData& data) { return RunEject(data, context, chosen); };
  });
}

}  // namespace zantor::cli
