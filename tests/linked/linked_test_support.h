// linked_test_support.h - common set-up of the linked-set configuration
// tests: a private install root, a virtual clock (the tree walks pace
// themselves with sleeps), the three records on the heap, and golden files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "linked_context.h"
#include "linked_ini.h"
#include "net_item.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace tarvex::test {

#ifdef TARVEX_LINKED_TEST_DIR
// A file of the test's room folder in the source tree.
inline std::string LinkedTestFile(const std::string& rel) {
  return std::string(TARVEX_LINKED_TEST_DIR) + "/" + rel;
}

// Compares `actual` with golden/<name> of that folder; TARVEX_UPDATE_GOLDEN=1
// rewrites the file instead.
inline void ExpectGolden(const std::string& name, const std::string& actual) {
  const std::string path = LinkedTestFile("golden/" + name);
  if (getenv("TARVEX_UPDATE_GOLDEN")) {
    WriteFile(path, actual);
    return;
  }
  EXPECT_EQ(ReadFile(path), actual) << "golden file " << name;
}
#endif

class LinkedTest : public ::testing::Test {
 protected:
  LinkedTest()
      : table(std::make_unique<linked::NetItem>()),
        save(std::make_unique<linked::NetItem>()),
        side(std::make_unique<linked::NetItemA>()) {
    ctx.CName = "srva";
    ctx.child_wait_ms = 0;
    ctx.other_child_wait_ms = 0;
  }
  void WriteData(const std::string& rel, const std::string& text) {
    root.Write("data/" + rel, text);
  }
  std::string ReadData(const std::string& rel) { return root.Read("data/" + rel); }
  std::string Item(const std::string& section, const char* key) {
    return linked::IniRead(linked::kItemFile, section, key);
  }
  std::string Log() { return root.Read("tarvexd.log"); }

  TempRoot root;
  VirtualClock clock;
  linked::LinkedContext ctx;
  std::unique_ptr<linked::NetItem> table;
  std::unique_ptr<linked::NetItem> save;
  std::unique_ptr<linked::NetItemA> side;
};

}  // namespace tarvex::test
