// tree_gen_main.cc - writes the fixture trees of tests/linked/set/trees:
//   linked_tree_gen <directory>
#include <cstdio>
#include <string>

#include <fstream>
#include "tree_builder.h"

// Writes each named fixture to <directory>/<name>.ini in binary mode, so the text lands byte for
// byte; a file that cannot be opened or written makes flush fail, and the program exits with 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  for (const std::string& name : tarvex::test::FixtureNames()) {
    std::ofstream out(std::string(argv[1]) + "/" + name + ".ini", std::ios::binary);
    out << tarvex::test::FixtureTree(name);
    if (!out.flush()) return 1;
  }
  return 0;
}
