// Worker-to-view messages and the codes they carry.
#pragma once

#include <cstdint>

namespace zantor {

inline constexpr uint32_t WM_USER = 0x0400;

inline constexpr uint32_t WM_NET_DOWNLOADS_DONE = WM_USER + 100;
inline constexpr uint32_t WM_NET_INSTALLS_DONE = WM_USER + 101;
inline constexpr uint32_t WM_NET_ITEM_STATUS = WM_USER + 102;
// (row, bytes of the package present so far, counting those an earlier
// attempt or run left in its partial file).
inline constexpr uint32_t WM_NET_DOWNLOAD_PROGRESS = WM_USER + 103;
// (the whole package's size, the bytes of it already present when the
// transfer continues a partial file, else 0).
inline constexpr uint32_t WM_NET_DOWNLOAD_SIZE = WM_USER + 104;
inline constexpr uint32_t WM_NET_LOGIN_STATUS = WM_USER + 105;
inline constexpr uint32_t WM_DELETE_STATUS = WM_USER + 106;
inline constexpr uint32_t WM_INSTALL_PROGRESS = WM_USER + 107;
inline constexpr uint32_t WM_DEVICE_CHANGED = WM_USER + 2000;

// WM_NET_LOGIN_STATUS codes.
inline constexpr int32_t NET_LOGGED_IN = 3;
inline constexpr int32_t NET_LIST_REQUESTED = 11;
inline constexpr int32_t NET_LIST_READY = 0;
inline constexpr int32_t NET_NO_INTERNET = -1;
inline constexpr int32_t NET_NO_CONNECTION = -2;
inline constexpr int32_t NET_LOGIN_FAILED = -3;
inline constexpr int32_t NET_LIST_OPEN_FAILED = -4;
inline constexpr int32_t NET_LIST_SEND_FAILED = -5;
inline constexpr int32_t NET_NO_LENGTH = -6;
inline constexpr int32_t NET_FOLDER_FAILED = -8;
inline constexpr int32_t NET_FILE_FAILED = -9;
inline constexpr int32_t NET_HTML_REPLY = -10;
inline constexpr int32_t NET_OUT_OF_MEMORY = -11;

// Sub-codes of NET_LOGIN_FAILED (lParam).
inline constexpr int32_t LOGIN_REFUSED = 1;
inline constexpr int32_t LOGIN_READ_FAILED = 2;
inline constexpr int32_t LOGIN_SEND_FAILED = 4;
inline constexpr int32_t LOGIN_OPEN_FAILED = 5;

// WM_NET_ITEM_STATUS codes (lParam = table row).
inline constexpr int32_t ITEM_DOWNLOADING = 1;
inline constexpr int32_t ITEM_DOWNLOADED = 2;
inline constexpr int32_t ITEM_INSTALLING = 3;
inline constexpr int32_t ITEM_INSTALLED = 4;
inline constexpr int32_t ITEM_DOWNLOAD_FAILED = 5;
inline constexpr int32_t ITEM_INSTALL_FAILED = 6;
// A complete copy in the DownLoad folder, confirmed by the server, is used.
inline constexpr int32_t ITEM_ALREADY_DOWNLOADED = 7;
inline constexpr int32_t ITEM_WORKER_FAULT = -1;

// WM_INSTALL_PROGRESS codes.
inline constexpr int32_t INSTALL_TOTAL = 1;
inline constexpr int32_t INSTALL_FILE_COPIED = 2;
// lParam: the phase (InstallPhase) times 1000 plus the percent of the
// package's whole install done; posted when either changes.
inline constexpr int32_t INSTALL_STAGE = 3;

// WM_DELETE_STATUS codes.
inline constexpr int32_t DELETE_STARTED = 1;
inline constexpr int32_t DELETE_ITEM_DONE = 2;
inline constexpr int32_t DELETE_FINISHED = 3;
inline constexpr int32_t DELETE_FAULT = -1;

}  // namespace zantor
