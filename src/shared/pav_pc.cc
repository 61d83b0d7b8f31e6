// pav_pc.cc - the daemon's state record, its guard area and mymutex.
#include "pav_pc.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "clock.h"
#include "vesk_log.h"

namespace {
// Zero-initialised static storage: the record exists before start-up runs,
// but nobody reaches it until StartCommonShareMem publishes it.
PavPc g_pav_pc;
}  // namespace

PavPc* pavyr = nullptr;
pthread_mutex_t mymutex = PTHREAD_MUTEX_INITIALIZER;

bool SetEntrySlot(void* table, int count, int index, void* symbol) {
  if (table == nullptr || index < 0 || index >= count) return false;
  // Every slot is one function pointer; dlsym hands back a void*.
  static_assert(sizeof(void (*)()) == sizeof(void*));
  std::memcpy(static_cast<char*>(table) + static_cast<size_t>(index) * sizeof(void (*)()), &symbol,
              sizeof symbol);
  return true;
}

int StartCommonShareMem() {
  // The atomics are plain 32-bit words; no other thread exists yet, so
  // clearing the bytes is the whole initialisation.
  std::memset(static_cast<void*>(&g_pav_pc), 0, sizeof g_pav_pc);
  pavyr = &g_pav_pc;
  return 1;
}

int EndCommonShareMem() {
  VeskLocalLog("EndCommonShareMem start...", 0);
  VeskLocalLog("EndCommonShareMem end...", 0);
  return 1;
}

bool InitMyMutex() {
  for (int attempt = 1; attempt <= 10; ++attempt) {
    if (pthread_mutex_init(&mymutex, nullptr) == 0) {
      VeskLocalLog(" Share memory Mutex ok", attempt);
      return true;
    }
    if (attempt < 10) tarvex::SleepSeconds(1);
  }
  return false;
}

void FillGuardArea(PavPc* pc) { std::memset(pc->GuardArea, kGuardByte, sizeof pc->GuardArea); }

bool GuardAreaBroken(const char area[kGuardAreaSize], int* size) {
  if (area[0] == kGuardByte && area[kGuardAreaSize - 1] == kGuardByte) return false;
  int found = 0;
  if (area[0] != kGuardByte) {
    found = static_cast<int>(kGuardAreaSize);
    for (size_t i = 1; i < kGuardAreaSize; ++i) {
      if (area[i] == kGuardByte) {
        found = static_cast<int>(i);
        break;
      }
    }
  }
  *size = found;
  return true;
}

void CheckGuardArea(const char* tag, int value) {
  PavPc* pc = pavyr;
  if (pc == nullptr) return;
  int size = 0;
  if (!GuardAreaBroken(pc->GuardArea, &size)) return;
  // size 4096 names the byte just past the area: report it as 0 rather
  // than read outside the record.
  const unsigned at_size =
      size < static_cast<int>(kGuardAreaSize) ? static_cast<unsigned char>(pc->GuardArea[size]) : 0u;
  char line[160];
  std::snprintf(line, sizeof line,
                "%s***!! Wall !!**** size:%d [0]=[0x%02x] [size]=[0x%02x] [end]=[0x%02x]",
                tag != nullptr ? tag : "", size, static_cast<unsigned char>(pc->GuardArea[0]), at_size,
                static_cast<unsigned char>(pc->GuardArea[kGuardAreaSize - 1]));
  VeskLocalLog(line, value);
  FillGuardArea(pc);
}
