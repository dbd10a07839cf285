// A library opened at its first use rather than linked, and the functions
// taken from it into a table. The library is kept loaded for the life of the
// process, as a linked one would be.
#pragma once

#include <dlfcn.h>

#include <string>

namespace zantor {

// Looks functions up in one library (and those it brings), noting the first
// one missing.
struct SymbolResolver {
  void* library;
  std::string* error;

  template <class F>
  bool operator()(const char* name, F& function) const {
    function = reinterpret_cast<F>(dlsym(library, name));
    if (function == nullptr) *error = std::string(name) + " is missing from the library";
    return function != nullptr;
  }
};

// Opens `name` and resolves what `resolveAll(resolver, functions)` asks for.
// `Functions` has `bool loaded` and `std::string error` (why not, when not).
template <class Functions, class ResolveAll>
Functions LoadLibraryFunctions(const std::string& name, ResolveAll resolveAll) {
  Functions f;
  void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    f.error = why != nullptr ? why : name + " could not be loaded";
    return f;
  }
  f.loaded = resolveAll(SymbolResolver{library, &f.error}, f);
  return f;
}

}  // namespace zantor
