// `history`: the service register's records, newest first: every PC's from
// the shared register when one is configured and answers, else this PC's.
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "core/service_register.h"

namespace zantor::cli {
namespace {

struct HistoryOptions {
  std::optional<std::string> serial;
  std::optional<std::string> since;
  bool csv = false;
};

// The JSON names of the columns (the CSV header keeps the database's).
std::string JsonName(const std::string& column) {
  std::string name;
  bool upper = false;
  for (char c : column) {
    if (c == '_') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return name;
}

int RunHistory(const HistoryOptions& options, bool json) {
  RecordFilter filter;
  filter.serial = options.serial;
  if (options.since) {
    filter.since = NormalizeSince(*options.since);
    if (!filter.since) {
      PrintError(error_code::kUsage,
                 "--since takes a date (2026-12-31) or a UTC time "
                 "(2026-12-31T08:00:00Z), not \"" +
                     Shown(*options.since) + "\"");
      return kExitUsage;
    }
  }
  ServiceRegister serviceRegister;
  bool fromShared = false;
  const std::vector<ServiceRecord> records = serviceRegister.Query(filter, &fromShared);
  if (!serviceRegister.error().empty()) {
    PrintError("cannot read the service register: " + serviceRegister.error());
    return kExitFailure;
  }
  if (fromShared) {
    Progress() << "Records of every PC, from the shared register" << std::endl;
  } else if (!serviceRegister.sharedUri().empty()) {
    Progress() << "The shared register cannot be reached (" << serviceRegister.sharedError()
               << "); this PC's records only, from " << serviceRegister.localPath() << std::endl;
  } else {
    Progress() << "This PC's records, from " << serviceRegister.localPath() << std::endl;
  }

  const std::vector<std::string>& columns = RecordColumns();
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ServiceRecord& record : records) {
      nlohmann::ordered_json entry;
      for (const std::string& column : columns) {
        if (column == "size") {
          entry[JsonName(column)] = record.size;
        } else {
          entry[JsonName(column)] = RecordField(record, column);
        }
      }
      list.push_back(std::move(entry));
    }
    PrintJson({{"shared", fromShared}, {"records", std::move(list)}});
    return kExitOk;
  }
  if (options.csv) {
    const std::string csv = RecordsCsv(records);
    std::fwrite(csv.data(), 1, csv.size(), stdout);
    return kExitOk;
  }
  if (records.empty()) {
    std::printf("No records.\n");
    return kExitOk;
  }
  std::printf("%-20s %-14s %-9s %-32s %-11s %-6s %s\n", "When (UTC)", "Card", "Action", "Package",
              "Result", "Check", "Cause");
  for (const ServiceRecord& r : records) {
    const std::string package = r.package +
                                (r.packageVersion.empty() ? "" : " " + r.packageVersion) +
                                (r.language.empty() ? "" : " " + r.language);
    std::printf("%-20s %-14s %-9s %-32s %-11s %-6s %s\n", r.when.c_str(), Shown(r.serial).c_str(),
                r.action.c_str(), Shown(package).c_str(), r.result.c_str(), r.readBack.c_str(),
                Shown(r.cause).c_str());
  }
  return kExitOk;
}

}  // namespace

void RegisterHistoryCommands(CLI::App& app, Context& context) {
  auto options = std::make_shared<HistoryOptions>();
  CLI::App* command = app.add_subcommand(
      "history", "List the service register: what each card got, when, from where, and the result");
  command->add_option("--serial", options->serial, "Only the records of this card");
  command->add_option("--since", options->since,
                      "Only records at or after this date or UTC time (2026-12-31, "
                      "2026-12-31T08:00:00Z)");
  command->add_flag("--csv", options->csv, "Print CSV (RFC 4180, with a header line)");
  command->callback([&context, options] {
    if (options->csv && context.json) {
      throw CLI::ValidationError("--csv", "--csv and --json exclude each other");
    }
    context.run = [&context, options](CGlobalData&) { return RunHistory(*options, context.json); };
  });
}

}  // namespace zantor::cli
