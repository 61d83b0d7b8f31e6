// esx_check.h - the VMware ESX 3/4 fix-up of the saved ifconfig output: each
// service-console interface (vswif) gets the MAC of the physical NIC (vmnic)
// that is the uplink of its virtual switch.
// Owns: the working files .ifconfig_org, .ifconfig_tmp, .esxcfg-vswif.txt,
//       .esxcfg-vswitch.txt and .esx_vmware_release.txt in the data directory.
// Threads: esx3_chk takes g_ifcfg_mutex (ifconfig_info.h); the unlocked
//          form is for GetIpconfigInfo, which already holds it.
// Errors: every failure leaves .ifconfig with the plain ifconfig output
//         (restored from .ifconfig_org for codes 2 to 8) and logs once.
#pragma once

#include <string>

extern "C" {
void esx3_chk(void);
// Ends a failed fix-up: every code but 1 restores .ifconfig from the backup.
void ifconfig_err_recover(int code);
}

namespace tarvex::daemon {

// Fix-up result: 0 done, -1 not an ESX service console (nothing touched),
// else the error code 1..8.
int EsxFixup(const std::string& release_file);
// esx3_chk without taking g_ifcfg_mutex.
void EsxCheckUnlocked();

// The release file of the service console (tests point it elsewhere).
void SetVmwareReleaseFile(const std::string& path);

}  // namespace tarvex::daemon
