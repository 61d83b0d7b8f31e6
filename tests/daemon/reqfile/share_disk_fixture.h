// share_disk_fixture.h - a small linked set for the shared-disk status
// file and the bytes the daemon must write for it.
#pragma once

#include <cstring>

#include "net_item.h"

namespace reqfile_test {

using tarvex::linked::NetItem;
using tarvex::linked::NetItemSnmp;

inline void SetServer(NetItem& t, int i, const char* name, int type, const char* path) {
  std::strcpy(t.ServerList[i].name, name);
  t.ServerList[i].type = type;
  std::strcpy(t.ServerList[i].path, path);
}

inline NetItemSnmp& SetDevice(NetItem& t, int i, const char* name, const char* ip, int type,
                       const char* path) {
  NetItemSnmp& d = t.SnmpList[i];
  std::strcpy(d.name, name);
  std::strcpy(d.IpAddress, ip);
  d.type = type;
  std::strcpy(d.path, path);
  d.shareDiskStatus = 99;
  return d;
}

// This server and its folder "/Root/Alpha", a UPS, three listed devices and
// every kind of skipped one, then an empty entry hiding a last device.
inline void FillShareDiskFixture(NetItem& t) {
  std::memset(&t, 0, sizeof t);
  t.myIndex = 0;
  SetServer(t, 0, "srv1", 1, "/Root/Alpha/Server01/srv1");
  SetDevice(t, 0, "ups1", "10.0.0.1", 0, "/Root/Alpha/UPS00001/ups1");
  NetItemSnmp& d1 = SetDevice(t, 1, "disk1", "10.0.0.11", 3, "/Root/Alpha/Storage01/disk1");
  d1.inputOk = 1;
  d1.active = 1;
  d1.AutoReturn = 1;
  d1.AutoReturnSw = 1;
  d1.action_before = 17;
  SetDevice(t, 2, "disk2", "10.0.0.12", 4, "/Root/Bravo/Storage01/disk2");
  NetItemSnmp& d3 = SetDevice(t, 3, "a-very-long-device-name", "192.168.100.200", 31,
                              "/Root/Alpha/Storage02/a-very-long-device-name");
  d3.inputOk = 1;
  d3.active = 1;
  SetDevice(t, 4, "x", "10.0.0.14", 5, "/S/x");
  SetDevice(t, 5, "far", "10.9.9.9", 803, "/Root/Alpha/Storage03/far");
  SetDevice(t, 6, "disk6", "10.0.0.16", 800, "/Root/Alpha/Storage06/disk6");
  SetDevice(t, 7, "ghost", "", 3, "/Root/Alpha/Storage07/ghost");
  SetDevice(t, 8, "disk8", "10.0.0.18", 3, "/Root/Alpha/Storage08/disk8");
}

inline constexpr char kShareDiskGolden[] =
    "31302e302e302e3131000000000000006469736b310000000000000000000000"  // IpAddress, Ups_Name
    "02000000000000000000000000000000000000000000000000000000"          // status, rfu
    "3139322e3136382e3130302e32303000612d766572792d6c6f6e672d64657600"
    "01000000000000000000000000000000000000000000000000000000"
    "31302e302e302e3136000000000000006469736b360000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000";

// Size of kShareDiskGolden in bytes: three records.
inline constexpr unsigned kShareDiskGoldenSize = 3 * 60;

}  // namespace reqfile_test
