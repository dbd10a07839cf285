#include "cli/cards_together.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "cli/progress.h"

namespace zantor::cli {
namespace {

// What a thread wrote to one stream since its last whole line.
struct Pending {
  std::string text;
  FILE* out = nullptr;
  // A thread that ends mid-line still has its words printed.
  ~Pending() {
    if (out != nullptr && !text.empty()) std::fwrite(text.data(), 1, text.size(), out);
  }
};

// Collects each thread's writes to std::cout or std::cerr and passes them on
// whole lines at a time, one fwrite each (stdio locks the FILE for it), so
// the cards' lines never mix mid-line. The buffer itself keeps no state but the
// FILE: what is pending is the writing thread's own.
class WholeLineBuffer : public std::streambuf {
 public:
  WholeLineBuffer(FILE* out, int slot) : out_(out), slot_(slot) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    Add(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    Add(text, static_cast<size_t>(count));
    return count;
  }
  // A flush (std::endl, and std::cerr's after every insertion) leaves an
  // unfinished line pending: only whole lines go out.
  int sync() override {
    std::fflush(out_);
    return 0;
  }

 private:
  Pending& Mine() {
    thread_local Pending pending[2];
    Pending& mine = pending[slot_];
    mine.out = out_;
    return mine;
  }
  void Add(const char* text, size_t count) {
    Pending& pending = Mine();
    pending.text.append(text, count);
    const size_t end = pending.text.rfind('\n');
    if (end == std::string::npos) return;
    std::fwrite(pending.text.data(), 1, end + 1, out_);
    pending.text.erase(0, end + 1);
  }

  FILE* const out_;
  const int slot_;
};

// Puts the buffers in place for its lifetime: made and undone while no
// other thread writes.
class WholeLines {
 public:
  WholeLines()
      : out_(stdout, 0),
        err_(stderr, 1),
        oldOut_(std::cout.rdbuf(&out_)),
        oldErr_(std::cerr.rdbuf(&err_)) {
    // A bar redrawn in place would be drawn over by the other cards' bars.
    ProgressBar::PlainLinesOnly(true);
  }
  ~WholeLines() {
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(oldOut_);
    std::cerr.rdbuf(oldErr_);
    ProgressBar::PlainLinesOnly(false);
  }
  WholeLines(const WholeLines&) = delete;
  WholeLines& operator=(const WholeLines&) = delete;

 private:
  WholeLineBuffer out_;
  WholeLineBuffer err_;
  std::streambuf* oldOut_;
  std::streambuf* oldErr_;
};

// The application data one card works on.
std::unique_ptr<CGlobalData> CardData(const CGlobalData& data) {
  auto card = std::make_unique<CGlobalData>(data.services());
  card->moduleFolder = data.moduleFolder;
  card->languageId = data.languageId;
  card->languageModules.currentLanguage = data.languageModules.currentLanguage;
  card->languageModules.LoadModule();
  card->deviceList = data.deviceList;
  card->userName = data.userName;
  return card;
}

}  // namespace

void RunCardsTogether(const CGlobalData& data, size_t count,
                      const std::function<void(size_t, CGlobalData&)>& run,
                      const std::function<void(size_t, const std::string&)>& fault) {
  std::vector<std::unique_ptr<CGlobalData>> cards;
  cards.reserve(count);
  for (size_t i = 0; i < count; ++i) cards.push_back(CardData(data));
  const auto guarded = [&](size_t i) {
    try {
      run(i, *cards[i]);
    } catch (const std::exception& e) {
      fault(i, e.what());
    } catch (...) {
      fault(i, "an unexpected error");
    }
  };
  WholeLines lines;
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    try {
      threads.emplace_back(guarded, i);
    } catch (const std::exception& e) {
      fault(i, std::string("its thread could not start: ") + e.what());
    }
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace zantor::cli
