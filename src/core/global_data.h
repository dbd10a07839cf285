// The application data object: program folder, language module, media, the
// selected medium's configuration and inventory, and the stored account.
//
// Owned and written by the user-interface thread (or the command-line
// program's main thread); it has no lock. Workers get the values they need
// (serial, root, language) handed to them when they start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/account.h"
#include "core/device_locator.h"
#include "core/inventory.h"
#include "core/language_modules.h"
#include "core/medium_journal.h"
#include "platform/locale_languages.h"
#include "platform/secret_store.h"
#include "platform/secure_string.h"

namespace zantor {

// The system services the object uses; tests build their own.
struct Services {
  std::function<std::vector<std::string>()> listMediaRoots;
  LocaleLanguages languages;
  std::function<bool(uint16_t)> isLanguageInstalled;
  std::shared_ptr<SecretStore> secrets;  // may be null: nothing remembered
  std::string programFolder;             // ending in "/"
  std::string accountFolder;             // the per-user config folder, ending in "/"
  // Where older versions kept the account file (the start-up working
  // directory); empty: nowhere to look.
  std::string olderAccountFolder;
};

// The real machine: mountinfo/sysfs + UPDATEZANTOR_MEDIA, the POSIX locale,
// libsecret, the executable's folder, the per-user config folder and the
// start-up working directory.
Services SystemServices();

class CGlobalData {
 public:
  // Scans the language modules of `services.programFolder` (and of
  // lib/updatezantor/ beside its bin folder) at once.
  explicit CGlobalData(Services services);

  bool Initialize();

  // Device locator.
  void ScanDevices();
  bool AddDevice(const std::string& root);
  std::string GetDeviceRoot(const std::string& serial) const;

  // Device configuration of the medium `deviceSerial`.
  void ReadDeviceConfig();

  // Installed inventory. Also reads the medium's journal into `journal`: a
  // version and language named by an interrupted installation is partial and
  // is not listed in `vehicles`.
  void RefreshInventory(const std::string& serial);
  void ScanVehicleFolders(const std::string& folder);

  // Stored account: user name in "cookie.dat", password in the secret store.
  void LoadAccount();
  // The remembered password from the secret store, asked for once, when the
  // account is first shown or used: start-up reads only the file, since
  // loading the keyring's library and asking it over D-Bus would delay the
  // first window for a password most starts never need.
  void LookUpPassword();
  bool SaveAccount();
  // Keeps or forgets the account of a login as "Remember me" asks.
  RememberResult RememberAccount(bool remember);
  // What to tell the user about `result`, in the loaded language; empty when
  // all went as asked, and for every later failure once one has been told.
  std::string RememberNotice(const RememberResult& result);
  // What to tell the user, once, about an account file of an older version
  // that reading the account moved or rewrote; empty when nothing was done.
  std::string TakeAccountNotice();

  // String `id` of the loaded module; `fallback` when it lacks it.
  std::string LoadString(unsigned id, const std::string& fallback = {}) const;

  const Services& services() const { return services_; }

  std::string moduleFolder;
  int skipNextClick = 0;
  CLanguageModules languageModules;
  uint16_t languageId = 0;
  std::string deviceSerial;
  std::string userName;
  SecureString password;
  std::string deviceVersion;
  std::string deviceLanguage;
  void* mainFrame = nullptr;
  void* firstView = nullptr;
  std::vector<VehicleInfo> vehicles;
  Journal journal;  // of the medium of the last RefreshInventory
  // Why the last RefreshInventory could not read the Vehicles folder (a link,
  // not a folder); empty when it could.
  std::string inventoryError;
  std::vector<DeviceInfo> deviceList;

 private:
  void ReadAccountFile();
  void NoteMigration(const AccountMigration& moved);
  Services services_;
  bool rememberNoticeTold_ = false;
  std::string accountNotice_;
  bool passwordLookedUp_ = false;
};

// The one instance of the programs, built on first use with SystemServices().
// Only the programs' entry points reach for it; everything else takes a
// CGlobalData& (or the values it needs) so tests can build their own.
CGlobalData& theGlobalData();

}  // namespace zantor
