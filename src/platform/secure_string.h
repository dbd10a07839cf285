// Text that must not outlive its use: a password. Every buffer it ever held
// is wiped before it is freed, so no copy is left behind in freed memory for
// a core file or a swap page to show.
#pragma once

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace zantor {

// Wipes the whole buffer of `text` (also what lies past its length) and
// leaves it empty.
inline void WipeString(std::string& text) {
  ::explicit_bzero(text.data(), text.capacity());
  text.clear();
}

class SecureString {
 public:
  SecureString() = default;
  SecureString(std::string_view text) { assign(text); }  // NOLINT: implicit, like a string
  SecureString(const char* text) : SecureString(std::string_view(text)) {}         // NOLINT
  SecureString(const std::string& text) : SecureString(std::string_view(text)) {}  // NOLINT
  SecureString(const SecureString& other) { assign(other.view()); }
  SecureString(SecureString&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  SecureString& operator=(const SecureString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SecureString& operator=(SecureString&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~SecureString() { Release(); }

  // `text` may lie inside this string's own buffer.
  void assign(std::string_view text) {
    if (data_ == nullptr && text.empty()) return;
    if (text.size() > capacity_) {
      SecureString bigger;
      bigger.Reserve(text.size());
      bigger.append(text);
      *this = std::move(bigger);
      return;
    }
    std::memmove(data_, text.data(), text.size());
    if (text.size() < size_) ::explicit_bzero(data_ + text.size(), size_ - text.size());
    size_ = text.size();
    data_[size_] = '\0';
  }
  void append(std::string_view text) {
    if (text.empty()) return;
    if (size_ + text.size() > capacity_) Reserve(std::max(size_ + text.size(), 2 * capacity_));
    std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
    data_[size_] = '\0';
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  void pop_back() {
    if (size_ == 0) return;
    data_[--size_] = '\0';
  }
  // Wipes the text; the buffer is kept for the next one.
  void clear() {
    if (data_ != nullptr) ::explicit_bzero(data_, size_);
    size_ = 0;
  }

  std::string_view view() const { return {c_str(), size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: reads like a string
  const char* c_str() const { return data_ != nullptr ? data_ : ""; }
  const char* data() const { return c_str(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char back() const { return data_[size_ - 1]; }

  friend bool operator==(const SecureString& a, const SecureString& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const SecureString& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SecureString& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SecureString& a, const char* b) {
    return a.view() == std::string_view(b);
  }

 private:
  // Moves the text into a buffer of at least `capacity` bytes; the old one is wiped.
  void Reserve(size_t capacity) {
    // Small buffers would be replaced (and so copied) as a password is typed.
    capacity = std::max<size_t>(capacity, 64);
    char* bigger = new char[capacity + 1];
    if (size_ != 0) std::memcpy(bigger, data_, size_);
    bigger[size_] = '\0';
    const size_t size = size_;
    Release();
    data_ = bigger;
    size_ = size;
    capacity_ = capacity;
  }
  void Release() {
    if (data_ != nullptr) {
      ::explicit_bzero(data_, capacity_ + 1);
      delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace zantor
