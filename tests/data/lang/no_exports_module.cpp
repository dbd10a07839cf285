// A loadable library that carries a language marker (1033) but not the lookup
// functions of a language module: it must be refused.
extern "C" __attribute__((visibility("default"), used)) const char zantor_language_marker[] =
    "ZANTOR-LANGUAGE-ID=01033;";

extern "C" __attribute__((visibility("default"))) int zantor_unrelated_function(int x) {
  return x + 1;
}
