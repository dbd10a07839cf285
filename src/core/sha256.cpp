#include "core/sha256.h"

#include <openssl/evp.h>

#include "platform/library_loader.h"

namespace zantor {
namespace {

struct CryptoFunctions {
  EVP_MD_CTX* (*contextNew)() = nullptr;
  void (*contextFree)(EVP_MD_CTX*) = nullptr;
  const EVP_MD* (*sha256)() = nullptr;
  int (*init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = nullptr;
  int (*update)(EVP_MD_CTX*, const void*, size_t) = nullptr;
  int (*final)(EVP_MD_CTX*, unsigned char*, unsigned*) = nullptr;
  bool loaded = false;
  std::string error;
};

const CryptoFunctions& Crypto() {
  static const CryptoFunctions functions = LoadLibraryFunctions<CryptoFunctions>(
      "libcrypto.so.3", [](const SymbolResolver& resolve, CryptoFunctions& f) {
        return resolve("EVP_MD_CTX_new", f.contextNew) &&
               resolve("EVP_MD_CTX_free", f.contextFree) && resolve("EVP_sha256", f.sha256) &&
               resolve("EVP_DigestInit_ex", f.init) && resolve("EVP_DigestUpdate", f.update) &&
               resolve("EVP_DigestFinal_ex", f.final);
      });
  return functions;
}

}  // namespace

Sha256::Sha256() {
  const CryptoFunctions& crypto = Crypto();
  if (!crypto.loaded) return;
  context_ = crypto.contextNew();
  if (context_ != nullptr && crypto.init(context_, crypto.sha256(), nullptr) != 1) {
    crypto.contextFree(context_);
    context_ = nullptr;
  }
}

Sha256::~Sha256() {
  if (context_ != nullptr) Crypto().contextFree(context_);
}

bool Sha256::Update(const void* data, size_t size) {
  if (context_ == nullptr) return false;
  size_ += size;
  return Crypto().update(context_, data, size) == 1;
}

std::string Sha256::HexDigest() {
  if (context_ == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (Crypto().final(context_, digest, &length) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size_t{2} * length);
  for (unsigned i = 0; i < length; ++i) {
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0xf]);
  }
  return text;
}

}  // namespace zantor
