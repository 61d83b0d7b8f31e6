// interface_list.h - this server's interface addresses, as the linked set
// reads them (its own MAC for Wake-on-LAN, the information answers).
// Owns: nothing here; the saved list and its mutex are ifconfig_info.h's.
// Threads: any thread; the list's own mutex serialises the reads.
// Errors: 0 when nothing was found.
#pragma once

extern "C" {
// Empty filter: the list form "MAC=m,IP=a,MASK=k,..." (per interface, MAC
// with '-'); any other filter: the fixed form for "eth0" (address at 0, MAC
// with ':' at 15, mask at 32; out_size at least 48, out zeroed by the
// caller). 1 found or listed, 0 otherwise.
int GetIpconfigInfo(const char* filter, char* out, int out_size);
}
