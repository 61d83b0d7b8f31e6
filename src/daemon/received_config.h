// received_config.h - installation of the configuration files the
// management console delivers into data/RCVDATA (*.cfg).
// Owns: the table of received files and the working files they replace,
//       the list of config.cfg keys merged into config.vsk, the one-
//       generation backup directory data/RCVDATA/ORGBKDATA.
// Threads: start-up (before the configuration is read, no other thread
//          yet) and the -fconv1 command process; the INI calls are the
//          unlocked ones.
// Errors: GetRcvDataFile always returns 1; every failing step is logged in
//         the job log and the next step runs. A working file is never
//         absent: it is backed up by a hard link (or a copy) and then the
//         received file is renamed over it, so a failed install leaves the
//         old working file in place and the received file in RCVDATA.
//
// No child process and no shell: the copies, links, renames and removals
// are made in-process.
#pragma once

#include "inifile_io.h"

namespace tarvex::daemon {

struct RcvFilePair {
  const char* received;  // in data/RCVDATA
  const char* working;   // in data
};

// In the order they are installed (after the config.cfg merge).
inline constexpr RcvFilePair kRcvFilePairs[] = {
    {"veskinfo.cfg", "veskinfo.dat"}, {"schebase.cfg", "schebase.vsk"},
    {"schedule.cfg", "schedule.vsk"}, {"scheterm.cfg", "scheterm.vsk"},
    {"downjob.cfg", "downjob.vsk"},   {"downjob2.cfg", "downjob2.vsk"},
    {"upjob.cfg", "upjob.vsk"},       {"yr_e_net.cfg", "yr_e_net.ini"},
};

struct RcvMergeKey {
  const char* section;
  const char* key;
};

// Keys of RCVDATA/config.cfg merged into config.vsk, in this order.
inline constexpr RcvMergeKey kRcvMergeKeys[] = {
    {"Vesk", "TraceMode"},        {"Vesk", "CMTM"},        {"Vesk", "PavJcSw"},
    {"Vesk", "PavJcTm"},          {"Vesk", "DownJob"},     {"Vesk", "DownJobTm"},
    {"Vesk", "DownJobTm2"},       {"Vesk", "UpJob"},       {"Vesk", "SendMessage"},
    {"Vesk", "P0x"},              {"Vesk", "P1x"},         {"Vesk", "CondExpr"},
    {"Vesk", "NetOffConf"},       {"Vesk", "ClientMode"},  {"Option", "LanCheckInterval"},
    {"Vesk", "ClientPortA"},      {"Vesk", "ClientPortB"}, {"Option", "ErrMessage"},
    {"Vesk", "PavHuxSw"},         {"Vesk", "PavHuxDownSw"}, {"Vesk", "PavHuxDownTm"},
    {"Hux", "SendAddress"},       {"Hux", "Port"},         {"Vesk", "ControlMode"},
};

// The file operations of the install, replaceable by tests to inject a
// failure. Each returns 0 on success, -1 with errno set on failure.
struct RcvFileOps {
  int (*link)(const char* from, const char* to);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*copy)(const char* from, const char* to);  // regular files only
  bool (*write_config)(const tarvex::IniBatch& batch, const char* path);  // true written
};
RcvFileOps DefaultRcvFileOps();
// nullptr restores the defaults. Test set-up only.
void SetRcvFileOps(const RcvFileOps* ops);

// In-process copy of a regular file (through a temporary file renamed
// over the target; mode kept). 0 done, -1 with errno.
int CopyRegularFile(const char* from, const char* to);

}  // namespace tarvex::daemon

// Installs every received file; 1.
int GetRcvDataFile();
