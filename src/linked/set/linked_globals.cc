// linked_globals.cc - daemon globals set by the linked-set configuration and
// the log helpers of the linked-set code.
#include <cstdio>

#include "linked_context.h"
#include "vesk_log.h"

extern "C" {
int32_t Sleep_or_Off_actionTime = 360;
int32_t g_AdjustTimeP = 5;
int32_t g_AdjustTimeM = 0;
int32_t g_dwSleepTime = 60;
}

namespace tarvex::linked {
namespace {
void VLog(const char* format, va_list args) {
  char line[512];
  vsnprintf(line, sizeof line, format, args);
  VeskLocalLog(line, 0);
}
}  // namespace

void Trace(const LinkedContext& ctx, const char* format, ...) {
  if (ctx.TraceMode != 1) return;
  va_list args;
  va_start(args, format);
  VLog(format, args);
  va_end(args);
}

}  // namespace tarvex::linked
