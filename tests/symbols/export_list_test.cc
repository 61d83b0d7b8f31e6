// Every library exports exactly the names of its export list: nothing of
// the shared layer leaks, nothing listed is missing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "libraries_under_test.h"

extern char** environ;

namespace {

// The names of the "global:" part of a version script.
std::set<std::string> GlobalNames(const std::string& map_path) {
  std::ifstream in(map_path);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = std::regex_replace(all.str(), std::regex(R"(/\*[\s\S]*?\*/|#[^\n]*)"), " ");
  std::set<std::string> names;
  size_t start = text.find("global:");
  if (start == std::string::npos) return names;
  size_t end = text.find("local:", start);
  std::string part = text.substr(start + 7, end == std::string::npos ? std::string::npos
                                                                     : end - start - 7);
  std::stringstream items(part);
  std::string item;
  while (std::getline(items, item, ';')) {
    item = std::regex_replace(item, std::regex(R"(^\s+|\s+$)"), "");
    if (!item.empty()) names.insert(item);
  }
  return names;
}

// Runs `nm -D --defined-only file`; false when nm could not run.
bool DefinedDynamicSymbols(const std::string& file, std::set<std::string>* names) {
  int pipe_fd[2];
  if (pipe2(pipe_fd, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], STDOUT_FILENO);
  const char* argv[] = {"nm", "-D", "--defined-only", file.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "nm", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fd[1]);
  if (rc != 0) {
    close(pipe_fd[0]);
    return false;
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipe_fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::stringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::stringstream fields(line);
    std::string a, b, c;
    fields >> a >> b >> c;  // address, type, name
    if (!c.empty()) names->insert(c.substr(0, c.find('@')));
  }
  return true;
}

TEST(ExportList, EachLibraryExportsExactlyItsList) {
  for (const LibraryUnderTest& lib : kLibrariesUnderTest) {
    SCOPED_TRACE(lib.target);
    std::set<std::string> listed = GlobalNames(lib.map);
    ASSERT_FALSE(listed.empty()) << lib.map;
    std::set<std::string> exported;
    ASSERT_TRUE(DefinedDynamicSymbols(lib.file, &exported)) << "nm failed on " << lib.file;
    for (const std::string& name : exported) {
      EXPECT_TRUE(listed.count(name)) << lib.file << " exports unlisted " << name;
    }
    for (const std::string& name : listed) {
      EXPECT_TRUE(exported.count(name)) << lib.file << " does not export " << name;
    }
  }
}

// The daemon loads the UPS library; were it to export helpers of the same
// names, a library built without its own binding would call into the daemon.
TEST(ExportList, DaemonExportsNoneOfTheLibrariesNames) {
  std::set<std::string> exported;
  ASSERT_TRUE(DefinedDynamicSymbols(kDaemonFile, &exported)) << "nm failed on " << kDaemonFile;
  for (const LibraryUnderTest& lib : kLibrariesUnderTest) {
    for (const std::string& name : GlobalNames(lib.map)) {
      EXPECT_FALSE(exported.count(name)) << "tarvexd exports " << name;
    }
  }
}

}  // namespace
