// mainloop_fixture.h - a daemon state record, a private install root, the
// virtual clock and a scripted seam table for the main-loop tests.
// The scripted cluster manager, thread creator and syslog record what the
// code under test asked of them; everything runs in the test's thread
// unless a case asks for real threads.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon_log.h"
#include "event_log.h"
#include "job_files.h"
#include "mainloop_seams.h"
#include "pav_pc.h"
#include "shutdown_jobs.h"
#include "stop_handler.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace mainloop_test {

using tarvex::daemon::LoopSeams;

// How the scripted creator treats a thread body.
enum class Creation {
  kInline,  // runs the body at once, in the caller's thread
  kLate,    // records it; the test runs it later (or never)
  kFail,    // refuses with EAGAIN
  kReal,    // a real detached thread
};

struct Script {
  std::mutex mu;
  // Cluster manager.
  int link = 0;
  int init_result = 0;
  int enumerate_result = 1;
  unsigned local_status = 0;
  std::string cluster_name = "clus";
  int multi = 0;
  int shutdown_result = 1;
  int shutdown_calls = 0;
  int init_calls = 0;
  std::vector<int> reports;
  // Threads.
  Creation job_threads = Creation::kInline;  // the two shutdown-job threads
  Creation runners = Creation::kInline;      // the job runner (EndJob)
  int create_calls = 0;
  std::vector<std::pair<void* (*)(void*), void*>> late;
  // Effects.
  std::vector<std::string> syslog;
  int os_shutdowns = 0;
  int serves = 0;
};

inline Script* g_script = nullptr;

inline std::vector<std::string> Syslog() {
  std::lock_guard<std::mutex> lock(g_script->mu);
  return g_script->syslog;
}

inline bool IsRunner(void* (*body)(void*)) { return body == EndJobProc; }

// The OS shutdown only counts: the real sequence would shut the machine down.
inline LoopSeams ScriptedSeams() {
  LoopSeams s = tarvex::daemon::DefaultLoopSeams();
  s.cluster.link_state = [] {
    std::lock_guard<std::mutex> lock(g_script->mu);
    return g_script->link;
  };
  s.cluster.set_link_state = [](int v) {
    std::lock_guard<std::mutex> lock(g_script->mu);
    g_script->link = v;
  };
  s.cluster.api_init = [](int* handle, int, int) {
    std::lock_guard<std::mutex> lock(g_script->mu);
    ++g_script->init_calls;
    *handle = 77;
    return g_script->init_result;
  };
  s.cluster.enumerate = [] { return g_script->enumerate_result; };
  s.cluster.api_term = [](int) { return 1; };
  s.cluster.server_status = [](const char*, unsigned* status) {
    *status = g_script->local_status;
    return 1;
  };
  s.cluster.send_server_name = [](char* out) {
    if (g_script->cluster_name.empty()) return 0;
    snprintf(out, 16, "%s", g_script->cluster_name.c_str());
    return 1;
  };
  s.cluster.report_status = [](int status) {
    std::lock_guard<std::mutex> lock(g_script->mu);
    g_script->reports.push_back(status);
  };
  s.cluster.multi_status = [] { return g_script->multi; };
  s.cluster.shutdown = [] {
    ++g_script->shutdown_calls;
    return g_script->shutdown_result;
  };
  s.serve_request = [] { ++g_script->serves; };
  s.os_shutdown = [] {
    ++g_script->os_shutdowns;
    pavyr->EndFlag = 1;
  };
  s.create_thread = [](void* (*body)(void*), void* arg, pthread_t* tid) {
    Creation how;
    {
      std::lock_guard<std::mutex> lock(g_script->mu);
      ++g_script->create_calls;
      how = IsRunner(body) ? g_script->runners : g_script->job_threads;
      if (how == Creation::kLate) g_script->late.emplace_back(body, arg);
    }
    *tid = pthread_self();
    switch (how) {
      case Creation::kInline:
        body(arg);
        return 0;
      case Creation::kLate:
        return 0;
      case Creation::kFail:
        return EAGAIN;
      case Creation::kReal:
        return tarvex::daemon::CreateDetachedThread(body, arg, tid);
    }
    return EINVAL;
  };
  s.syslog_text = [](const char* format, const char* text) {
    char line[1024];
    snprintf(line, sizeof line, format, text);
    std::lock_guard<std::mutex> lock(g_script->mu);
    g_script->syslog.push_back(line);
  };
  return s;
}

// Catalogue texts named after their buffers, so a test reads which was sent.
inline void NameCatalogueTexts() {
  struct {
    char* buffer;
    const char* name;
  } const texts[] = {
      {YR_SLOG_SRV_SHUTDOWN, "SRV_SHUTDOWN"},
      {YR_SLOG_PFAIL_SHUTDOWN, "PFAIL_SHUTDOWN"},
      {YR_SLOG_ENDJOB_END, "ENDJOB_END"},
      {YR_SLOG_ENDJOB_START_TIMEOUT, "ENDJOB_START_TIMEOUT"},
      {YR_SLOG_ENDJOB_START_ERR, "ENDJOB_START_ERR"},
      {YR_SLOG_ENDJOB_NO_ENTRY, "ENDJOB_NO_ENTRY"},
      {YR_SLOG_ENDJOB_PATH_ERR, "ENDJOB_PATH_ERR"},
      {YR_SLOG_STARTJOB_NO_ENTRY, "STARTJOB_NO_ENTRY"},
      {YR_SLOG_STARTJOB_PATH_ERR, "STARTJOB_PATH_ERR"},
      {YR_SLOG_SERVICE_FATAL_ERR, "SERVICE_FATAL_ERR"},
      {YR_SLOG_CL_PF_TIMEOUT, "CL_PF_TIMEOUT"},
      {YR_SLOG_CL_CONNECT, "CL_CONNECT"},
      {YR_SLOG_CL_CONNECT_ERR, "CL_CONNECT_ERR"},
      {YR_SLOG_CL_CONNECT_RESTART, "CL_CONNECT_RESTART"},
  };
  for (const auto& t : texts) snprintf(t.buffer, kSlogTextSize, "%s", t.name);
}

class MainLoopTest : public ::testing::Test {
 protected:

  void SetUp() override {
    script_ = std::make_unique<Script>();
    g_script = script_.get();
    seams_ = ScriptedSeams();
    tarvex::daemon::SetLoopSeams(&seams_);
    NameCatalogueTexts();
    StartCommonShareMem();
    pavyr->DecisionState = 2;
    pavyr->ControlMode = 1;
    pavyr->EJTimeout = 10;
    pavyr->PFJTimeout = 2;
    tarvex::daemon::PowerFailEndJobDone = 0;
    g_LogRecordLevel = 0;
    LogRecordCancel = 0;
    term_main = 4242;
  }

  void TearDown() override {
    tarvex::daemon::SetLoopSeams(nullptr);
    g_script = nullptr;
    pavyr = nullptr;
    term_main = 0;
  }

  // Runs what the late creator kept, oldest first.
  void RunLateThreads() {
    std::vector<std::pair<void* (*)(void*), void*>> late;
    {
      std::lock_guard<std::mutex> lock(g_script->mu);
      late.swap(g_script->late);
    }
    for (auto& [body, arg] : late) body(arg);
  }

  std::string MainLog() const { return root_.Read("tarvexd.log"); }
  std::string JobLog() const { return root_.Read("orvjob.log"); }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  tarvex::test::TempRoot root_;
  tarvex::test::VirtualClock clock_;
  std::unique_ptr<Script> script_;
  LoopSeams seams_{};
};

}  // namespace mainloop_test
