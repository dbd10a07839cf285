// Numbers of the language modules' strings (resources/lang/*/strings.txt),
// by name, for the code and its tests.
#pragma once

namespace zantor {

inline constexpr unsigned kStringAppTitle = 129;              // the application's title
inline constexpr unsigned kStringExit = 131;                  // the Exit button
inline constexpr unsigned kStringNothingChecked = 154;        // no package checked
inline constexpr unsigned kStringUpdateDone = 157;            // the update is complete
inline constexpr unsigned kStringLeftLink = 158;              // the left link's address
inline constexpr unsigned kStringRightLink = 159;             // the right link's address
inline constexpr unsigned kStringNoMedium = 170;              // no memory card found
inline constexpr unsigned kStringRememberMe = 186;            // the remember-me box
inline constexpr unsigned kStringLoginRefused = 191;          // the login was refused
inline constexpr unsigned kStringListReceived = 194;          // the software list came
inline constexpr unsigned kStringLoggingIn = 198;             // logging in
inline constexpr unsigned kStringStatusDownloading = 202;     // a row is downloading
inline constexpr unsigned kStringStatusDownloaded = 203;      // a row is downloaded
inline constexpr unsigned kStringStatusInstalling = 204;      // a row is installing
inline constexpr unsigned kStringStatusInstalled = 205;       // a row is installed
inline constexpr unsigned kStringDelete = 206;                // the Delete button
inline constexpr unsigned kStringStatusDownloadFailed = 212;  // a row's download failed
inline constexpr unsigned kStringDownloadingLabel = 213;      // the download progress label
inline constexpr unsigned kStringPackageHeader = 214;         // the package column's header
inline constexpr unsigned kStringNotInstalled = 217;          // a package was not installed
inline constexpr unsigned kStringUpdateFinished = 218;        // the online update finished
inline constexpr unsigned kStringDeletedSuffix = 219;         // after a deleted entry's name
inline constexpr unsigned kStringQuitWhileUpdating = 220;     // the quit question during an update
inline constexpr unsigned kStringChooserHelp = 224;           // what the function buttons do
inline constexpr unsigned kStringPackagesInstalled = 226;     // the installed packages' heading
inline constexpr unsigned kStringInterruptedList = 1201;      // the interrupted installs
inline constexpr unsigned kStringInstallAgain = 1202;         // install them again
inline constexpr unsigned kStringJournalUnreadable = 1203;    // the journal cannot be read
inline constexpr unsigned kStringJournalDamaged = 1204;       // the journal is damaged
inline constexpr unsigned kStringSomeNotInstalled = 1210;     // N of M installed, these were not
inline constexpr unsigned kStringInstalledCounts = 1211;      // N of M installed; K not
inline constexpr unsigned kStringCauseReadOnly = 1213;        // the card is read-only
inline constexpr unsigned kStringCauseDamagedPackage = 1216;  // the package is damaged
inline constexpr unsigned kStringCauseDownloadFailed =
    1218;  // the download failed after its attempts
inline constexpr unsigned kStringCauseRefusedPackage = 1221;    // the package was refused
inline constexpr unsigned kStringPasswordNotRemembered = 1250;  // no keyring took the password
inline constexpr unsigned kStringLockNotChecked =
    1255;  // the single-instance lock could not be taken
inline constexpr unsigned kStringStartsAnyway = 1256;      // it starts anyway
inline constexpr unsigned kStringLockNotCreated = 1258;    // the lock file could not be made
inline constexpr unsigned kStringCauseNotReached = 1351;   // the run stopped before the package
inline constexpr unsigned kStringCauseNoUpdateLog = 1352;  // the update log cannot be opened
inline constexpr unsigned kStringCauseUnexpected = 1353;   // an unexpected error
inline constexpr unsigned kStringLoginStopped = 1354;      // the login was stopped
inline constexpr unsigned kStringCardChangedDuringQuestion =
    1355;  // the card changed while a question was open
inline constexpr unsigned kStringStoppingAfterFile = 1356;  // stopping after the current file
inline constexpr unsigned kStringInterrupted = 1360;        // an interrupted row
inline constexpr unsigned kStringCannotLogIn = 1361;        // cannot log in: cause
inline constexpr unsigned kStringCannotGetList = 1362;      // cannot get the software list: cause
inline constexpr unsigned kStringTheServer = 1363;          // the server, named
inline constexpr unsigned kStringTheProxy = 1364;           // the proxy, named
inline constexpr unsigned kStringGetWithoutBody = 1367;     // a GET request lost its body
inline constexpr unsigned kStringReplyCut = 1372;           // the server's reply was cut
inline constexpr unsigned kStringWrongPackage = 1375;       // the server sent another package
inline constexpr unsigned kStringNotAPackage = 1376;        // the server sent no package
inline constexpr unsigned kStringFailedMark = 1400;         // after a failed row's title
inline constexpr unsigned kStringQuitDuringInstall =
    1401;  // the quit question during a local install
inline constexpr unsigned kStringQuittingAfterFile = 1402;  // quitting after the current file
inline constexpr unsigned kStringQuittingAfterDeletion =
    1403;                                                   // quitting when the deletion has ended
inline constexpr unsigned kStringDeleteQuestion = 1404;     // the delete question
inline constexpr unsigned kStringDeleteCardChanged = 1405;  // the card changed before the deletion
inline constexpr unsigned kStringSomeNotDeleted = 1406;     // N of M deleted, these were not
inline constexpr unsigned kStringCauseFilesLeft = 1407;     // not all files could be removed
inline constexpr unsigned kStringDeletedCounts = 1408;      // N of M deleted; K not
inline constexpr unsigned kStringNothingDeletable = 1409;   // nothing can be deleted from the card
inline constexpr unsigned kStringCauseDeletionStopped =
    1410;  // the deletion stopped before the entry
inline constexpr unsigned kStringCauseFolderUnreadable =
    1411;  // the entry's folder could not be read
inline constexpr unsigned kStringCardNotAnswering =
    1431;                                             // the card has not answered for 30 seconds
inline constexpr unsigned kStringEject = 1500;        // the Eject button
inline constexpr unsigned kStringCardEjected = 1501;  // the card can be removed
inline constexpr unsigned kStringAlreadyDownloaded = 1520;    // a row is downloaded already
inline constexpr unsigned kStringAllCards = 1530;             // the all-cards entry
inline constexpr unsigned kStringChooseFolderFirst = 1624;    // choose a package folder first
inline constexpr unsigned kStringCountOf = 1625;              // N of M
inline constexpr unsigned kStringSpaceLeft = 1626;            // what is left
inline constexpr unsigned kStringCauseArchiveCut = 1632;      // the archive is cut
inline constexpr unsigned kStringCauseArchiveDamaged = 1633;  // the archive is damaged
inline constexpr unsigned kStringOneUnusable = 1634;          // one file is not a package
inline constexpr unsigned kStringSeveralUnusable = 1635;      // several files are not packages
inline constexpr unsigned kStringCardReadOnly = 1636;         // the card is read-only (a refusal)
inline constexpr unsigned kStringCardTooSmall = 1637;         // more space is needed (a refusal)
inline constexpr unsigned kStringOnCard = 1638;               // a refusal on one card of several
inline constexpr unsigned kStringCardNowTicksCleared = 1639;  // the card changed; ticks cleared
inline constexpr unsigned kStringCardNow = 1640;              // the card changed
inline constexpr unsigned kStringAndMore = 1645;              // and N more
inline constexpr unsigned kStringCannotBeRestored = 1646;     // deleted files cannot be restored
inline constexpr unsigned kStringCancel = 1647;               // the Cancel button
inline constexpr unsigned kStringDeletedFromCard = 1648;      // deleted from the card
inline constexpr unsigned kStringCookiePasswordRemoved =
    1663;                                                      // the clear password left cookie.dat
inline constexpr unsigned kStringPlainHttpPassword = 1670;     // the password goes over plain HTTP
inline constexpr unsigned kStringOlderVersionQuestion = 1800;  // install an older version?
inline constexpr unsigned kStringWaitingForServer = 1802;      // waiting for the server
inline constexpr unsigned kStringDownloadRetrying = 1803;      // a download is tried again
inline constexpr unsigned kStringDownloadCounts = 1804;        // N of M downloaded; K not
inline constexpr unsigned kStringRetryDownloads = 1805;        // try the failed downloads again?
inline constexpr unsigned kStringDownloadFailedAfter =
    1806;  // a download failed after its attempts
inline constexpr unsigned kStringTickedNeedMore =
    1809;                                             // the ticked packages need more than is free
inline constexpr unsigned kStringBrowseTitle = 1990;  // the folder browser's title
inline constexpr unsigned kStringHistory = 2040;      // the History button
inline constexpr unsigned kStringHistoryThisCard = 2043;       // the history of this card
inline constexpr unsigned kStringHistoryAllCards = 2044;       // the history of all cards
inline constexpr unsigned kStringHistorySource = 2053;         // where the records come from
inline constexpr unsigned kStringHistoryLocalOnly = 2056;      // records of this PC only
inline constexpr unsigned kStringHistoryExported = 2057;       // records written to a file
inline constexpr unsigned kStringHistoryNotExported = 2058;    // records could not be written
inline constexpr unsigned kStringCsvFiles = 2060;              // the CSV file filter
inline constexpr unsigned kStringActionInstall = 2061;         // a record's action: install
inline constexpr unsigned kStringActionReinstall = 2062;       // a record's action: reinstall
inline constexpr unsigned kStringActionDelete = 2063;          // a record's action: delete
inline constexpr unsigned kStringOutcomeInstalled = 2064;      // a record's outcome: installed
inline constexpr unsigned kStringOutcomeFailed = 2065;         // a record's outcome: failed
inline constexpr unsigned kStringOutcomeDeleted = 2066;        // a record's outcome: deleted
inline constexpr unsigned kStringCheckedOnCard = 2068;         // a read-back of the card
inline constexpr unsigned kStringCheckedInCache = 2069;        // a read-back of the cache
inline constexpr unsigned kStringSamePackagesOntoCard = 2070;  // the same packages again?
inline constexpr unsigned kStringSamePackageOntoCard = 2071;   // the same package again?
inline constexpr unsigned kStringEjectAll = 2072;              // the Eject-all button
inline constexpr unsigned kStringCheckingRoom = 2100;          // checking that the packages fit
inline constexpr unsigned kStringCacheOnlyCheck = 2102;        // the read-back read the cache only

}  // namespace zantor
