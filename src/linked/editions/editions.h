// editions.h - the editions installed on this server, the service mode they
// give, and the console's message 240 that sets an entry's origin texts.
// Owns: the rule that reads the editions from the install root's files and
//       the contents of PavPc's InstalledEditions table.
// Threads: GetInstallOwn and Check_yr_option_reg run in the start-up thread
//          before any other thread exists. SetOwnByWEX runs in the UDP
//          receiver thread and writes the table without a lock: its only
//          other reader, the information answer, runs in that thread too.
// Errors: none at start-up (missing files mean "not installed");
//         SetOwnByWEX answers 0 for a refused message.
//
// What is installed is read from the files of the install root: a build of
// the UPS library (libvelkor*.so) gives YR and YR_E, and with
// data/.Ordemix.vsk also YRL; without a build, data/.OrdemixM.vsk gives
// YRL_M, else YR_M. No edition gives the blade-console or the
// VM-maintenance linkage mode.
#pragma once

#include <cstdint>
#include <string>

#include "net_item_message.h"
#include "pav_pc.h"

namespace tarvex::linked {

// The files of an install root that tell the editions apart.
struct EditionFiles {
  bool has_library_build = false;  // any libvelkor*.so directly under the root
  bool ordemix = false;            // data/.Ordemix.vsk
  bool ordemix_m = false;          // data/.OrdemixM.vsk
};
EditionFiles ScanEditionFiles(const std::string& root);
void DetectEditions(const EditionFiles& files, int32_t installed[kEditionCount]);

// 900 (kServiceFull) when YR or YR_E is installed, 1 (kServiceSubordinate)
// when only YR_M or YRL_M is, else 0.
int32_t DecideServiceMode(const int32_t installed[kEditionCount]);

// The whole start-up pass on `table`: detection from the files of `root`,
// origin texts "Linux" and "CD-ROM", and the log lines.
void FillInstalledEditions(const std::string& root, InstalledEdition table[kEditionCount]);

// ---- message 240 -------------------------------------------------------------

// Who this server is, as the requester rule needs it.
struct OwnIdentity {
  bool in_set = false;   // this server has its own record in the set
  std::string own_name;  // that record's name and Code
  std::string own_code;
  std::string cname;     // the computer name CName
};

enum class OwnByWexOutcome {
  kRefusedRequester,  // neither the console identity nor this server's own code
  kRefusedName,       // does not name this computer
  kRefusedParam,      // a negative entry index
  kNoSuchEntry,       // index 7 or more: handled, nothing changes
  kSet,               // set `second` ? origin2 : origin1 of entry `index`
};

struct OwnByWexDecision {
  OwnByWexOutcome outcome = OwnByWexOutcome::kRefusedRequester;
  int index = 0;
  bool second = false;
  std::string text;  // bytes 40-55, at most 16 characters
};

OwnByWexDecision DecideOwnByWex(const NetItemMessage& msg, const OwnIdentity& me);

}  // namespace tarvex::linked

extern "C" {
// Permission hook of an origin-text change: grants every change (1).
int SetInstallOwn(int index, int which, const char* text);
}
