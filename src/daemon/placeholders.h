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

// Installed editions, detected from the files of the install root: any
// libvelkor*.so build gives YR and YR_E, plus YRL with data/.Ordemix.vsk;
// without a build data/.OrdemixM.vsk gives YRL_M, else YR_M. Fills
// pavyr->InstalledEditions and logs the table.
void PlaceholderGetInstallOwn();

// Thread bodies: each logs once and ends (the IPMI monitor first reports
// the start-up progress start-up waits for).
void* PlaceholderYrServerIPMIMonitor(void*);
void* PlaceholderYRServerCommunicationWorkman(void*);

// The message dispatcher: logs the message's type and returns 1.
int PlaceholderYRserverRCVControl(NetItemMessage* msg, const char* sender, int port);
