#include <cstdio>
int main() { std::puts("updatezantor-cli"); return 0; }
