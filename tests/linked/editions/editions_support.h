// editions_support.h - helpers of the Wake-on-LAN and VM-maintenance tests:
// bytes as hexadecimal text, and a fixture that gives each test zeroed
// linked-set tables (netItem and netItem_a) and takes them back to zero.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "linked_control.h"
#include "net_item.h"
#include "pav_pc.h"

namespace tarvex::test {

// Lower-case hexadecimal, two digits a byte.
inline std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

class ClearedTablesTest : public ::testing::Test {
 protected:
  ClearedTablesTest() {
    StartCommonShareMem();
    Clear();
  }
  ~ClearedTablesTest() override { Clear(); }

 private:
  static void Clear() {
    memset(&netItem, 0, sizeof netItem);
    memset(&netItem_a, 0, sizeof netItem_a);
  }
};

}  // namespace tarvex::test
