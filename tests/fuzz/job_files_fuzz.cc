// job_files_fuzz.cc - libFuzzer harness of the operator's job files
// (data/upjob.vsk, downjob.vsk, downjob2.vsk): the reader and the command
// check each line goes through before it would run. Nothing is ever run:
// the harness stops before the spawn, and the loop seams it installs abort
// on any shutdown or thread.
//
// Input: one selector byte (the trace switch, which file, which kind),
// then the file's bytes.
// Checks: the lines read are the file's lines as a plain reference reader
// splits them (LF ends a line, then one CR is removed, empty lines are
// skipped, at most 99 lines, longer than 255 characters marked and cut);
// the command check of every line answers 0 or 1.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "install_root.h"
#include "job_files.h"
#include "mainloop_seams.h"
#include "pav_pc.h"

namespace {

using namespace tarvex::daemon;

constexpr const char* kFiles[] = {"upjob.vsk", "downjob.vsk", "downjob2.vsk"};

void QuietSyslog(const char*, const char*) {}
void Never() { abort(); }
int NoThread(void* (*)(void*), void*, pthread_t*) { abort(); }

LoopSeams HarnessSeams() {
  LoopSeams s = DefaultLoopSeams();
  s.syslog_text = QuietSyslog;
  s.os_shutdown = Never;
  s.create_thread = NoThread;
  return s;
}
const LoopSeams kSeams = HarnessSeams();

std::vector<JobLine> Reference(std::string_view text) {
  std::vector<JobLine> lines;
  size_t at = 0;
  while (at < text.size() && static_cast<int>(lines.size()) < kJobLinesUsed) {
    const size_t lf = text.find('\n', at);
    const bool ended = lf != std::string_view::npos;
    std::string line(text.substr(at, ended ? lf - at : std::string_view::npos));
    at = ended ? lf + 1 : text.size();
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    JobLine job;
    job.too_long = line.size() > static_cast<size_t>(kJobLineMax);
    job.text = line.substr(0, kJobLineMax);
    lines.push_back(std::move(job));
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::fuzz::UsePrivateRoot();
  StartCommonShareMem();
  SetLoopSeams(&kSeams);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  pavyr->TraceMode = (selector & 1) != 0 ? 1 : 0;
  const std::string path = tarvex::DataPath(kFiles[(selector >> 1) % 3]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!text.empty() && fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
  fclose(f);

  const JobFile file = ReadJobFile(path);
  if (!file.opened) abort();
  const std::vector<JobLine> expected = Reference(text);
  if (file.lines.size() != expected.size()) abort();
  for (size_t i = 0; i < expected.size(); ++i) {
    const JobLine& got = file.lines[i];
    if (got.text != expected[i].text || got.too_long != expected[i].too_long) abort();
    if (got.too_long) continue;
    const int verdict = CheckJobFile(got.text.c_str(), (selector & 8) != 0 ? "START" : "END");
    if (verdict != 0 && verdict != 1) abort();
  }
  return 0;
}
