// The nine shared builds as the daemon loads them: every export resolves,
// the constructor runs on each load, and an unloaded build is really gone.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "temp_root.h"
#include "velkor.h"

extern "C" size_t velkor_header_c_check(void);

namespace {

const char* const kBuilds[] = {"libvelkorEL6.so",    "libvelkorSLES11.so", "libvelkorSLES10.so",
                               "libvelkorEL5.so",    "libvelkorEL3.so",    "libvelkor42_r72.so",
                               "libvelkor42_t7.so",  "libvelkor42_r71.so", "libvelkor.so"};

std::string BuildPath(const char* name) { return std::string(VELKOR_BUILD_DIR) + "/" + name; }

std::set<std::string> ExportList() {
  std::ifstream in(VELKOR_MAP);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = std::regex_replace(all.str(), std::regex(R"(/\*[\s\S]*?\*/)"), " ");
  text = text.substr(text.find("global:") + 7);
  text = text.substr(0, text.find("local:"));
  std::set<std::string> names;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ';')) {
    item = std::regex_replace(item, std::regex(R"(\s+)"), "");
    if (!item.empty()) names.insert(item);
  }
  return names;
}

int CountInLog(const tarvex::test::TempRoot& root, const std::string& text) {
  const std::string log = root.Read("data/velkor.log");
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

TEST(Loader, HeaderCompilesAsC) { EXPECT_GT(velkor_header_c_check(), 0u); }

TEST(Loader, EveryExportResolvesInEveryBuild) {
  tarvex::test::TempRoot root;
  const std::set<std::string> names = ExportList();
  ASSERT_GT(names.size(), 40u);
  for (const char* build : kBuilds) {
    SCOPED_TRACE(build);
    void* h = dlopen(BuildPath(build).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    for (const std::string& name : names) EXPECT_NE(dlsym(h, name.c_str()), nullptr) << name;
    // The names the daemon binds, with the header's types.
    auto status = reinterpret_cast<decltype(&GetUpsDetailStatusFromSnmp)>(
        dlsym(h, "GetUpsDetailStatusFromSnmp"));
    ASSERT_NE(status, nullptr);
    char empty[] = "";
    int a, b, c, d, e;
    EXPECT_EQ(status(empty, &a, &b, &c, &d, &e), 0);  // no address: refused, no traffic
    EXPECT_EQ(dlclose(h), 0);
  }
}

// Load, unload, load in a private root; 0 when each step went as it should,
// else the number of the step that did not. The root is gone on return.
int LoadUnloadLoad() {
  tarvex::test::TempRoot root;
  root.Write("data/config.vsk", "[Vesk]\nTraceMode=ON\n");
  root.Write("data/snmp.vsk", "[SNMP]\nUPS_Com=first\n");
  const std::string path = BuildPath("libvelkor.so");
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return 10;
  if (CountInLog(root, "[velkor] lib_init start") != 1) return 11;
  dlclose(h);
  if (CountInLog(root, "[velkor] lib_end end") != 1) return 12;
  // Really unloaded: its globals start from zero on the next load.
  if (dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr) return 13;
  root.Write("data/snmp.vsk", "[SNMP]\nUPS_Com=second\n");
  h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return 14;
  if (CountInLog(root, "[velkor] lib_init start") != 2) return 15;
  if (CountInLog(root, "Community : (second)") != 1) return 16;
  if (dlsym(h, "SnmpGetR") == nullptr) return 17;
  dlclose(h);
  return 0;
}

TEST(Loader, LoadUnloadLoadRunsTheConstructorTwiceAndExitsCleanly) {
  // In a child, so that its normal exit after the unloads is what is tested.
  EXPECT_EXIT(std::exit(LoadUnloadLoad()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
