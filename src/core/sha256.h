// SHA-256 through OpenSSL's libcrypto, which is opened at the first hash:
// linked, it would cost every start of the desktop program for a function
// most starts never use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct evp_md_ctx_st;

namespace zantor {

// One SHA-256 computation; invalid without libcrypto.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool valid() const { return context_ != nullptr; }
  bool Update(const void* data, size_t size);
  // The bytes given so far.
  uint64_t size() const { return size_; }
  // The digest in lower-case hex digits; empty when it failed. Ends the
  // computation.
  std::string HexDigest();

 private:
  evp_md_ctx_st* context_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace zantor
