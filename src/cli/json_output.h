// What the command-line program prints for scripts (--json) and how much it
// says besides its results (--quiet).
//
// With --json a command's result is one JSON value on stdout; objects carry
// "schemaVersion". A command that fails without printing a result prints its
// first error instead:
//   {"schemaVersion": 1, "error": {"code": "noMedium", "message": "..."}}
// beside the plain message on stderr. The codes are those below.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zantor::cli {

inline constexpr int kJsonSchemaVersion = 1;

// The error codes of the JSON error object.
namespace error_code {
inline constexpr std::string_view kUsage = "usage";                  // a bad command line
inline constexpr std::string_view kNoMedium = "noMedium";            // no device medium found
inline constexpr std::string_view kUnknownSerial = "unknownSerial";  // no medium has that serial
inline constexpr std::string_view kNoFolder = "noFolder";            // the folder is not there
inline constexpr std::string_view kNoPackage = "noPackage";          // no (such) valid package
inline constexpr std::string_view kNotInstalled =
    "notInstalled";                                              // nothing of that name on the card
inline constexpr std::string_view kLoginFailed = "loginFailed";  // the server refused the account
inline constexpr std::string_view kServerFailed = "serverFailed";  // the server could not be used
inline constexpr std::string_view kInterrupted = "interrupted";    // Ctrl+C or SIGTERM
inline constexpr std::string_view kFailed = "failed";              // anything else
}  // namespace error_code

// Set once by main() from the command line.
void SetOutputModes(bool json, bool quiet);
bool JsonOutput();
bool QuietOutput();

// The command's result: `value` on stdout (an object gains "schemaVersion";
// `indent` -1 prints it on one line). Bytes that are not UTF-8 are replaced.
void PrintJson(const nlohmann::ordered_json& value, int indent = 2);

// Where progress and notes go: stderr, or nowhere under --quiet.
std::ostream& Progress();

// Notes the first error of the run for the JSON error object (PrintError
// calls it).
void RecordError(std::string_view code, const std::string& message);

// Called by main() with the command's exit status, which it returns: under
// --json, a failure that printed no result prints the error object.
int FinishOutput(int status);

}  // namespace zantor::cli
