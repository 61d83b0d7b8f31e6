// placeholders.h - stand-ins for the steps of start-up, stop and message
// receipt whose own code is not part of the daemon yet.
// Owns: nothing; each stand-in logs "placeholder: <what>" and returns a
//       neutral value, so the daemon comes up, idles and stops.
// Threads: as the real step (thread bodies are pthread entry points).
// Errors: none.
//
// Each one is replaced by the real routine when its module lands; the call
// sites in startup.cc, stop_handler.cc and udp_link.cc name them directly.
#pragma once

#include <cstdint>

struct NetItemMessage;

// Cluster-manager linkage: reset of the link state, the state itself (0 not
// linked, 1 library bound, 2 API initialised), binding, release, unload.
void PlaceholderPavHuxParameterInit2();
int PlaceholderClusterApiLinkState();
void PlaceholderSetClusterApiLinkState(int state);
int PlaceholderLinkHuxLib();  // 0: not bound
void PlaceholderReleaseClusterApi();
void PlaceholderUnloadClusterLibrary();

// Installed editions, detected from the files of the install root: any
// libvelkor*.so build gives YR and YR_E, plus YRL with data/.Ordemix.vsk;
// without a build data/.OrdemixM.vsk gives YRL_M, else YR_M. Fills
// pavyr->InstalledEditions and logs the table.
void PlaceholderGetInstallOwn();

// Installation of received configuration files (RCVDATA/*.cfg); returns 1.
int PlaceholderGetRcvDataFile();
// UPS library binding: leaves UpsLibHandle 0 (nothing bound).
void PlaceholderLinkSnmpLib();
// Per-server IPMI, rack and Wake-on-LAN settings.
void PlaceholderYR_SnmpVeskDataRead();

// Thread bodies: each logs once and ends (the IPMI monitor first reports
// the start-up progress start-up waits for).
void* PlaceholderScheduleProc(void*);
void* PlaceholderStartJobProc(void*);
void* PlaceholderKibVeskGetProc(void*);
void* PlaceholderYrServerIPMIMonitor(void*);
void* PlaceholderClusterServerPacketSendProc(void*);
void* PlaceholderClusterServerPacketRecvProc(void*);
void* PlaceholderYRServerCommunicationWorkman(void*);

// The main loop: one idle pass a second through the clock seam, for ever.
[[noreturn]] void PlaceholderWatchShutdownConditionProc();

// The message dispatcher: logs the message's type and returns 1.
int PlaceholderYRserverRCVControl(NetItemMessage* msg, const char* sender, int port);
