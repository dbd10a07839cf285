#include "core/global_data.h"

#include <utility>

#include "core/account.h"
#include "core/device_config.h"
#include "platform/codepage.h"
#include "platform/media_scan.h"
#include "platform/program_paths.h"

namespace zantor {

namespace {

// An empty folder stays empty: the account file is then looked up relative to
// the working directory.
std::string FolderWithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// Medium files and the account file are 8-bit text in the code page of the
// system's default language.
int SystemCodePage(const Services& services) {
  return AnsiCodePageOf(services.languages.systemLanguage);
}

}  // namespace

Services SystemServices() {
  Services services;
  services.listMediaRoots = [] { return ListMediaRoots(); };
  services.languages = SystemLanguages();
  services.isLanguageInstalled = [](uint16_t id) { return IsLanguageInstalled(id); };
  services.secrets = std::shared_ptr<SecretStore>(MakeLibsecretStore());
  services.programFolder = ExecutableFolder();
  services.accountFolder = UserConfigFolder();
  services.olderAccountFolder = StartupWorkingDirectory();
  return services;
}

CGlobalData::CGlobalData(Services services) : services_(std::move(services)) {
  services_.programFolder = FolderWithSlash(services_.programFolder);
  services_.accountFolder = FolderWithSlash(services_.accountFolder);
  services_.olderAccountFolder = FolderWithSlash(services_.olderAccountFolder);
  auto installed = services_.isLanguageInstalled;
  if (!installed) installed = [](uint16_t) { return true; };
  languageModules.ScanModuleFolders(CLanguageModules::ModuleFolders(services_.programFolder),
                                    installed);
}

bool CGlobalData::Initialize() {
  moduleFolder = services_.programFolder;
  const LocaleLanguages& languages = services_.languages;
  // The display language is tried first, then the user's, then the system's. When no module loads,
  // the media and the account file are left unread.
  if (!languageModules.SelectModule(
          {languages.systemUiLanguage, languages.userLanguage, languages.systemLanguage})) {
    return false;
  }
  // SelectModule leaves currentLanguage at the candidate that loaded, which may be its own last
  // resort, 1033, and none of the three passed in.
  languageId = languageModules.currentLanguage;
  ScanDevices();
  ReadAccountFile();
  return true;
}

std::string CGlobalData::LoadString(unsigned id, const std::string& fallback) const {
  return languageModules.LoadString(id).value_or(fallback);
}

// The list is rebuilt from nothing, so media added through AddDevice are dropped unless they are
// listed again. Without a listing service it ends up empty.
void CGlobalData::ScanDevices() {
  deviceList.clear();
  if (!services_.listMediaRoots) return;
  for (const std::string& root : services_.listMediaRoots()) AddDevice(root);
}

// Appends without looking for an equal serial; of two media with the same one, GetDeviceRoot
// returns the one added first.
bool CGlobalData::AddDevice(const std::string& root) {
  std::optional<DeviceInfo> device = LocateDevice(root, SystemCodePage(services_));
  if (!device) return false;
  deviceList.push_back(std::move(*device));
  return true;
}

std::string CGlobalData::GetDeviceRoot(const std::string& serial) const {
  return DeviceRootOf(deviceList, serial);
}

// A deviceSerial that is not in the list gives an empty root and with it the defaults, so values
// of an earlier medium do not linger.
void CGlobalData::ReadDeviceConfig() {
  // The qualifier is needed: inside the class the plain name means this member, not the free
  // function.
  DeviceConfig config =
      zantor::ReadDeviceConfig(GetDeviceRoot(deviceSerial), SystemCodePage(services_));
  deviceLanguage = std::move(config.language);
  deviceVersion = std::move(config.version);
}

void CGlobalData::RefreshInventory(const std::string& serial) {
  // Names order as their bytes in the ANSI code page of the thread's locale.
  Inventory inventory =
      ReadInventory(GetDeviceRoot(serial), AnsiCodePageOf(services_.languages.userLanguage));
  vehicles = std::move(inventory.vehicles);
  journal = std::move(inventory.journal);
  inventoryError = std::move(inventory.error);
}

// Adds to the list without clearing it, sorting it or consulting the journal, unlike
// RefreshInventory.
void CGlobalData::ScanVehicleFolders(const std::string& folder) {
  for (VehicleInfo& vehicle : zantor::ScanVehicleFolders(folder)) {
    vehicles.push_back(std::move(vehicle));
  }
}

// The order matters: reading the file resets the flag that would otherwise keep LookUpPassword
// from asking again.
void CGlobalData::LoadAccount() {
  ReadAccountFile();
  LookUpPassword();
}

void CGlobalData::ReadAccountFile() {
  passwordLookedUp_ = false;
  // Only a file of an older version makes this reach the secret store.
  const AccountMigration moved =
      MigrateAccountFile(services_.accountFolder, services_.olderAccountFolder,
                         SystemCodePage(services_), services_.secrets.get());
  NoteMigration(moved);
  std::optional<Account> account =
      zantor::LoadAccount(services_.accountFolder, SystemCodePage(services_), nullptr);
  if (!account) return;
  userName = std::move(account->userName);
  password = std::move(account->password);
}

void CGlobalData::LookUpPassword() {
  if (passwordLookedUp_) return;
  passwordLookedUp_ = true;
  if (!password.empty() || userName.empty() || !services_.secrets) return;
  password = services_.secrets->Lookup(userName).value_or(SecureString());
}

bool CGlobalData::SaveAccount() {
  return zantor::SaveAccount(services_.accountFolder, SystemCodePage(services_),
                             Account{userName, password}, services_.secrets.get());
}

RememberResult CGlobalData::RememberAccount(bool remember) {
  return zantor::RememberAccount(services_.accountFolder, SystemCodePage(services_),
                                 Account{userName, password}, remember, services_.secrets.get());
}

std::string CGlobalData::RememberNotice(const RememberResult& result) {
  if (!result.TellsTheUser() || rememberNoticeTold_) return {};
  rememberNoticeTold_ = true;
  using Outcome = RememberResult::Outcome;
  std::string text;
  switch (result.outcome) {
    case Outcome::kFileNotWritten:
      text = LoadString(1252,
                        "The account was not remembered: the file cookie.dat in the program's "
                        "configuration folder could not be written.");
      break;
    case Outcome::kNoSecretStore:
      text = LoadString(1250,
                        "The password was not remembered: no keyring service (Secret Service) is "
                        "running in this session. Only the user name was kept; enter the password "
                        "at each login.");
      break;
    case Outcome::kSecretStoreFailed:
      text = LoadString(1251,
                        "The password was not remembered: the keyring did not store it. Only the "
                        "user name was kept; enter the password at each login.");
      break;
    case Outcome::kNotForgotten:
      text = LoadString(1254,
                        "The remembered password could not be forgotten: the keyring or the file "
                        "cookie.dat did not let it go.");
      break;
    case Outcome::kRemembered:
    case Outcome::kForgotten:
      break;
  }
  if (!result.detail.empty()) {
    text += "\n" + LoadString(1253, "The keyring said:") + " " + result.detail;
  }
  return text;
}

void CGlobalData::NoteMigration(const AccountMigration& moved) {
  std::string text;
  auto add = [&text](const std::string& line) { text += (text.empty() ? "" : "\n") + line; };
  if (moved.fileMoved) {
    add(LoadString(1660, "The account file cookie.dat now lives in the folder:") + " " +
        services_.accountFolder);
    if (moved.oldFileKept) {
      add(LoadString(1661, "The old file could not be removed from:") + " " +
          services_.olderAccountFolder);
    }
  }
  if (moved.passwordNotRemoved) {
    add(LoadString(1664,
                   "cookie.dat still holds the password in the clear: the file could not be "
                   "rewritten."));
  } else if (moved.passwordToKeyring) {
    add(LoadString(1662,
                   "The password that cookie.dat kept in the clear was moved to the keyring; the "
                   "file now holds only the user name."));
  } else if (moved.passwordInFile) {
    add(LoadString(1663,
                   "The password that cookie.dat kept in the clear was removed from it: no keyring "
                   "takes it in this session. Type the password again at the next login."));
    if (!moved.keyringDetail.empty()) {
      add(LoadString(1253, "The keyring said:") + " " + moved.keyringDetail);
    }
  }
  if (!text.empty()) accountNotice_ = text;
}

std::string CGlobalData::TakeAccountNotice() { return std::exchange(accountNotice_, {}); }

CGlobalData& theGlobalData() {
  // The language guarantees that a function-local static is initialized once, even if several
  // threads make the first call together.
  static CGlobalData instance(SystemServices());
  return instance;
}

}  // namespace zantor
