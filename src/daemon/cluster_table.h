// cluster_table.h - the cluster server table: who is in the cluster (as the
// cluster manager enumerated them), the last status each one sent, the
// ageing of those statuses, and the summary the power-off decision reads.
// Owns: the logic over PavPc::ClusterServers; the entries themselves live
//       in the state record.
// Threads: the packet sender (SetMyServerStatus), the packet receiver
//          (SetMultiServerStatus) and the main loop (SetMyServerStatus2,
//          CheckMultiServerStatus) share the table under mymutex; log lines
//          are written after the lock is released.
// Errors: none; an unknown name changes nothing.
#pragma once

#include <cstdint>

#include "pav_pc.h"

namespace tarvex::daemon {

// Statuses of the table and of the packets.
inline constexpr int32_t kClusterStatusUnknown = 0;
// Never sent by a daemon of this system; a received 1 is counted as such.
inline constexpr int32_t kClusterStatusOne = 1;
inline constexpr int32_t kClusterStatusRunning = 2;
inline constexpr int32_t kClusterStatusDownRequest = 3;
inline constexpr int32_t kClusterStatusPowerOff = 4;
inline constexpr int32_t kClusterStatusPowerFail = 5;
inline constexpr int32_t kClusterStatusNormal = 7;

// Countdowns: a status heard from another server; this server's own status
// when it changes (ClusterOwnChangeCountdown) and when its countdown runs
// out and the table is aged (ClusterOwnRestartCountdown).
inline constexpr uint8_t kClusterPeerCountdown = 3;
uint8_t ClusterOwnChangeCountdown(int32_t status);   // 10, 40 or 2
uint8_t ClusterOwnRestartCountdown(int32_t status);  // 11, 41 or 5

// The summary of a table: 5 every server reports power failure, 3 every
// server asks for the shutdown and this server is the first to, 4 every
// server asks for the power-off, else 1, 2 or 0. `log` gets the line to log
// (nullptr for none).
struct ClusterSummary {
  int result = 0;
  const char* log = nullptr;
};
ClusterSummary SummariseClusterTable(const ClusterServerEntry (&table)[kClusterServerMax],
                                     const char* own_name);

}  // namespace tarvex::daemon

// This server's own status, from the packet sender once per pass: records
// it, counts the own countdown down and, when it runs out, ages the table.
void SetMyServerStatus(int status);
// This server's own status, from the power-off decision (no ageing).
void SetMyServerStatus2(int status);
// A status received from another cluster server (address in network order).
void SetMultiServerStatus(const char* name, int status, unsigned address);
// The summary of the table for the power-off decision: 5, 4, 3, 1, 2 or 0.
int CheckMultiServerStatus();
