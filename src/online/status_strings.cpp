/*
 * Maps the workers' status codes to string numbers through two plain switches that keep no state
 * and give 0 for a code they do not list.
 */
#include "online/status_strings.h"

#include "core/messages.h"

namespace zantor {

unsigned LoginStatusStringId(int64_t code, int64_t subCode) {
  switch (code) {
    case NET_LOGGED_IN:
      return 192;
    case NET_LIST_REQUESTED:
      return 200;
    case NET_LIST_READY:
      return 194;
    case NET_NO_INTERNET:
      return 187;
    case NET_NO_CONNECTION:
      return 189;
    case NET_LOGIN_FAILED:
      // NET_LOGIN_FAILED is the one code for which subCode counts. The read, send and open
      // failures share string 189 with NET_NO_CONNECTION; any other sub-code gives 0 and so shows
      // no text.
      if (subCode == LOGIN_REFUSED) return 191;
      if (subCode == LOGIN_READ_FAILED || subCode == LOGIN_SEND_FAILED ||
          subCode == LOGIN_OPEN_FAILED)
        return 189;
      return 0;
    case NET_LIST_OPEN_FAILED:
    case NET_LIST_SEND_FAILED:
      return 189;
    case NET_NO_LENGTH:
    case NET_FOLDER_FAILED:
    case NET_FILE_FAILED:
    case NET_HTML_REPLY:
      return 193;
    default:
      return 0;
  }
}

unsigned ItemStatusStringId(int64_t code) {
  switch (code) {
    case ITEM_DOWNLOADING:
      return 202;
    case ITEM_DOWNLOADED:
      return 203;
    case ITEM_ALREADY_DOWNLOADED:
      return 1520;
    case ITEM_INSTALLING:
      return 204;
    case ITEM_INSTALLED:
      return 205;
    case ITEM_DOWNLOAD_FAILED:
      return 212;
    case ITEM_INSTALL_FAILED:
      return 217;
    case ITEM_WORKER_FAULT:
      return 189;
    default:
      return 0;
  }
}

}  // namespace zantor
