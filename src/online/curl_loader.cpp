// libcurl is loaded when the first transfer needs it, not at program start:
// it and the two dozen libraries it brings (TLS, Kerberos, LDAP, SSH, ...)
// cost the desktop program about a third of its start-up, for a function
// most starts never use. These definitions stand in for libcurl's own, which
// the programs do not link, and forward to the library once it is loaded.
// Without it, initialisation fails and no handle is made; callers already
// treat that as "no connection".
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>
#include <string>

#include "platform/library_loader.h"

namespace {

struct CurlFunctions {
  CURLcode (*globalInit)(long) = nullptr;
  void (*globalCleanup)() = nullptr;
  CURL* (*easyInit)() = nullptr;
  void (*easyCleanup)(CURL*) = nullptr;
  CURLcode (*easyPerform)(CURL*) = nullptr;
  CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easyStrerror)(CURLcode) = nullptr;
  curl_slist* (*slistAppend)(curl_slist*, const char*) = nullptr;
  void (*slistFreeAll)(curl_slist*) = nullptr;
  bool loaded = false;
  std::string error;
};

// Loaded by its first caller; callers meanwhile wait for it.
const CurlFunctions& Curl() {
  static const CurlFunctions functions = zantor::LoadLibraryFunctions<CurlFunctions>(
      "libcurl.so.4", [](const zantor::SymbolResolver& resolve, CurlFunctions& f) {
        return resolve("curl_global_init", f.globalInit) &&
               resolve("curl_global_cleanup", f.globalCleanup) &&
               resolve("curl_easy_init", f.easyInit) &&
               resolve("curl_easy_cleanup", f.easyCleanup) &&
               resolve("curl_easy_perform", f.easyPerform) &&
               resolve("curl_easy_setopt", f.easySetopt) &&
               resolve("curl_easy_getinfo", f.easyGetinfo) &&
               resolve("curl_easy_strerror", f.easyStrerror) &&
               resolve("curl_slist_append", f.slistAppend) &&
               resolve("curl_slist_free_all", f.slistFreeAll);
      });
  return functions;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return Curl().loaded ? Curl().globalInit(flags) : CURLE_FAILED_INIT;
}

void curl_global_cleanup() {
  if (Curl().loaded) Curl().globalCleanup();
}

CURL* curl_easy_init() { return Curl().loaded ? Curl().easyInit() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
  if (Curl().loaded && handle != nullptr) Curl().easyCleanup(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
  return Curl().loaded ? Curl().easyPerform(handle) : CURLE_FAILED_INIT;
}

// Every option takes one value, whose type the option's number range tells.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!Curl().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  // libcurl's type ranges, in its order; two of them take a pointer.
  // NOLINTNEXTLINE(bugprone-branch-clone)
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = Curl().easySetopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Object and function pointers alike.
    result = Curl().easySetopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = Curl().easySetopt(handle, option, va_arg(args, curl_off_t));
  } else {
    result = Curl().easySetopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every query takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!Curl().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return Curl().easyGetinfo(handle, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  return Curl().loaded ? Curl().easyStrerror(code) : "libcurl.so.4 could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return Curl().loaded ? Curl().slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (Curl().loaded) Curl().slistFreeAll(list);
}

}  // extern "C"
