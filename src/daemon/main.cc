// Placeholder entry point until the command line is built.
#include <cstdio>
int main() {
  std::puts("tarvexd: not built yet");
  return 1;
}
