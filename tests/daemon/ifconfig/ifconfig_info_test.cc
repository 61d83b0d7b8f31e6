// Interface information and the VMware ESX fix-up: both ifconfig formats,
// the list and fixed forms, and the fix-up against fake esxcfg listings
// (fake programs first in PATH), with every error code restoring the
// original output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "esx_check.h"
#include "ifconfig_info.h"
#include "mutex_holder.h"
#include "pav_pc.h"
#include "temp_root.h"
#include "tree_conversion.h"
#include "virtual_clock.h"
#include <memory>

namespace tarvex::test {
namespace {

using namespace tarvex::daemon;

// net-tools layout: the MAC follows HWaddr and the addresses follow inet addr: and Mask:; lo has
// no HWaddr, so it gives an IP and a mask without a MAC.
const char kOldFormat[] =
    "eth0      Link encap:Ethernet  HWaddr 00:0C:29:AA:BB:01  \n"
    "          inet addr:192.168.1.10  Bcast:192.168.1.255  Mask:255.255.255.0\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
    "\n"
    "eth1      Link encap:Ethernet  HWaddr 00:0C:29:AA:BB:02  \n"
    "          inet addr:10.0.0.10  Bcast:10.0.0.255  Mask:255.0.0.0\n"
    "\n"
    "lo        Link encap:Local Loopback  \n"
    "          inet addr:127.0.0.1  Mask:255.0.0.0\n";

// Current layout with name: headers; the inet6 line is not used, and ens3 comes before eth0, so
// the fixed form must pick eth0 by name, not by position.
const char kNewFormat[] =
    "ens3: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
    "        inet 192.168.1.20  netmask 255.255.255.0  broadcast 192.168.1.255\n"
    "        inet6 fe80::5054:ff:fe12:3456  prefixlen 64  scopeid 0x20<link>\n"
    "        ether 52:54:00:12:34:56  txqueuelen 1000  (Ethernet)\n"
    "\n"
    "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
    "        inet 10.1.2.3  netmask 255.255.0.0  broadcast 10.1.255.255\n"
    "        ether 52:54:00:ab:cd:ef  txqueuelen 1000  (Ethernet)\n";

// Each MAC is written with dashes for colons and keeps its letter case, and every item ends in a
// comma; full starts true, so seeing it false shows the call clears it when 1024 bytes hold the
// whole list.
TEST(IfconfigParse, BothFormatsGiveMacIpMaskPerInterface) {
  struct Case {
    const char* what;
    const char* text;
    const char* list;
  } cases[] = {
      {"net-tools", kOldFormat,
       "MAC=00-0C-29-AA-BB-01,IP=192.168.1.10,MASK=255.255.255.0,"
       "MAC=00-0C-29-AA-BB-02,IP=10.0.0.10,MASK=255.0.0.0,IP=127.0.0.1,MASK=255.0.0.0,"},
      {"current", kNewFormat,
       "MAC=52-54-00-12-34-56,IP=192.168.1.20,MASK=255.255.255.0,"
       "MAC=52-54-00-ab-cd-ef,IP=10.1.2.3,MASK=255.255.0.0,"},
  };
  for (const Case& c : cases) {
    bool full = true;
    EXPECT_EQ(FormatInterfaceList(ParseIfconfig(c.text), 1024, &full), c.list) << c.what;
    EXPECT_FALSE(full);
  }
}

TEST(IfconfigParse, ListStopsAtTheLastItemThatFits) {
  bool full = false;
  // 20 bytes of margin: "MAC=00-0C-29-AA-BB-01," (22) fits in 43 but not 42.
  EXPECT_EQ(FormatInterfaceList(ParseIfconfig(kOldFormat), 43, &full), "MAC=00-0C-29-AA-BB-01,");
  EXPECT_TRUE(full);
  // At 42 even the first item misses by one byte, so the result is empty.
  EXPECT_EQ(FormatInterfaceList(ParseIfconfig(kOldFormat), 42, &full), "");
  EXPECT_TRUE(full);
}

// The fixed form packs eth0 into one buffer: the IP in the first 15 bytes, the colon-form MAC in
// the next 17, and the mask from byte 32 to its terminator; without eth0 the call returns false.
TEST(IfconfigParse, FixedFormForEth0) {
  struct Case {
    const char* text;
    bool found;
    const char* ip;
    const char* mac;
    const char* mask;
  } cases[] = {
      {kOldFormat, true, "192.168.1.10", "00:0C:29:AA:BB:01", "255.255.255.0"},
      {kNewFormat, true, "10.1.2.3", "52:54:00:ab:cd:ef", "255.255.0.0"},
      {"lo        Link encap:Local Loopback\n          inet addr:127.0.0.1  Mask:255.0.0.0\n",
       false, "", "", ""},
  };
  for (const Case& c : cases) {
    char out[64] = {};
    ASSERT_EQ(FormatFixedForm(ParseIfconfig(c.text), out, sizeof out), c.found);
    // strnlen caps each read at its field width, since a full-width field need not end in a NUL.
    EXPECT_EQ(std::string(out, strnlen(out, 15)), c.ip);
    EXPECT_EQ(std::string(out + 15, strnlen(out + 15, 17)), c.mac);
    EXPECT_EQ(std::string(out + 32), c.mask);
  }
  char small[40] = {};
  // 40 bytes cannot hold a mask after byte 32, so the call reports failure.
  EXPECT_FALSE(FormatFixedForm(ParseIfconfig(kOldFormat), small, sizeof small));
}

// A private root with a directory of fake programs first in PATH.
class FakeCommands : public ::testing::Test {
 protected:
  // Prepends bin_ to PATH so the fixture's fake programs are found before the system's; the old
  // value is saved for the destructor.
  FakeCommands() {
    bin_ = root_.Path("bin");
    mkdir(bin_.c_str(), 0755);
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  }
  ~FakeCommands() override {
    setenv("PATH", old_path_.c_str(), 1);
    // PATH is process-wide, and the release file chosen by Esx is cleared, so neither reaches the
    // tests that follow.
    SetVmwareReleaseFile("");
  }
  // A program that prints `output`.
  void Program(const std::string& name, const std::string& output) {
    // The output lives in its own file and the script only cats it, so any text can be printed
    // without shell quoting; chmod makes the script runnable.
    root_.Write("out/" + name, output);
    root_.Write("bin/" + name, "#!/bin/sh\n/bin/cat '" + root_.Path("out/" + name) + "'\n");
    chmod((bin_ + "/" + name).c_str(), 0755);
  }
  // A program running `script` (test-written text).
  void Script(const std::string& name, const std::string& script) {
    root_.Write("bin/" + name, "#!/bin/sh\n" + script);
    chmod((bin_ + "/" + name).c_str(), 0755);
  }
  void Esx(int version, const std::string& vswif, const std::string& vswitch) {
    Program("esxcfg-vswif", vswif);
    Program("esxcfg-vswitch", vswitch);
    // Only versions 3 and 4 get a recognisable release text; any other writes a text of neither
    // form.
    root_.Write("release", version == 3   ? "VMware ESX Server 3 (Dali)\n"
                           : version == 4 ? "VMware ESX 4.0 (Kandinsky)\n"
                                          : "something else\n");
    SetVmwareReleaseFile(root_.Path("release"));
  }
  std::string Data(const std::string& rel) { return root_.Read("data/" + rel); }

  TempRoot root_;
  std::string bin_;
  std::string old_path_;
};

// vswif0 holds the address but has a MAC of its own, while vmnic0 is the uplink of the Service
// Console port group in kVswitch.
const char kEsxIfconfig[] =
    "vmnic0    Link encap:Ethernet  HWaddr 00:1A:64:00:00:AA\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
    "\n"
    "vswif0    Link encap:Ethernet  HWaddr 00:50:56:40:00:01\n"
    "          inet addr:192.168.5.10  Bcast:192.168.5.255  Mask:255.255.255.0\n";

// Same as kEsxIfconfig except that vswif0's HWaddr is replaced by vmnic0's.
const char kEsxIfconfigFixed[] =
    "vmnic0    Link encap:Ethernet  HWaddr 00:1A:64:00:00:AA\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
    "\n"
    "vswif0    Link encap:Ethernet  HWaddr 00:1A:64:00:00:AA\n"
    "          inet addr:192.168.5.10  Bcast:192.168.5.255  Mask:255.255.255.0\n";

const char kVswif3[] =
    "Name     Port Group            IP Address      Netmask         Broadcast       Enabled  DHCP\n"
    "vswif0   Service Console       192.168.5.10    255.255.255.0   192.168.5.255   true     false\n";
// The release-4 listing adds an IP Family column before the address, so the address sits one
// column further right than in kVswif3.
const char kVswif4[] =
    "Name     Port Group/DVPort   IP Family IP Address      Netmask\n"
    "vswif0   Service Console     IPv4      192.168.5.10    255.255.255.0\n";
const char kVswitch[] =
    "Switch Name    Num Ports   Used Ports  Configured Ports  MTU     Uplinks\n"
    "vSwitch0       32          3           32                1500    vmnic0\n"
    "\n"
    "  PortGroup Name        VLAN ID  Used Ports  Uplinks\n"
    "  VM Network            0        0           vmnic0\n"
    "  Service Console       0        1           vmnic0\n";

// Each round starts from the unchanged .ifconfig; code 0 means success, and the original is kept
// in .ifconfig_org.
TEST_F(FakeCommands, EsxFixupPutsTheUplinkMacOnTheServiceConsole) {
  for (int version : {3, 4}) {
    root_.Write("data/.ifconfig", kEsxIfconfig);
    Esx(version, version == 3 ? kVswif3 : kVswif4, kVswitch);
    EXPECT_EQ(EsxFixup(root_.Path("release")), 0) << version;
    EXPECT_EQ(Data(".ifconfig"), kEsxIfconfigFixed) << version;
    EXPECT_EQ(Data(".ifconfig_org"), kEsxIfconfig) << version;
  }
}

TEST_F(FakeCommands, EsxErrorsRestoreThePlainOutput) {
  // Listings that vanish or turn into directories under the fix-up's feet.
  const std::string data = root_.DataPath("");
  // Codes expected from EsxFixup: 2 when ifconfig shows no vswif interface, 4 for a vswif line in
  // neither release's layout, 3 or 5 when the saved vswif or vswitch listing is removed right
  // after its command runs, 7 when the working copy .ifconfig_tmp becomes a directory, and 8 when
  // the saved release text is removed.
  struct Case {
    const char* what;
    int version;
    std::string ifconfig, vswif;
    int code;
    const char* program;  // replaced by `script` after the listings are set up
    std::string script;
  } cases[] = {
      {"no vswif interface", 3, "eth0      Link encap:Ethernet  HWaddr 00:0C:29:AA:BB:01\n", kVswif3, 2,
       nullptr, ""},
      {"ESX 3 vswif line without its address", 3, kEsxIfconfig,
       "vswif0   Service Console       10.9.9.9        255.255.255.0\n", 4, nullptr, ""},
      {"ESX 4 vswif line without the IPv4 column", 4, kEsxIfconfig,
       "vswif0   Service Console     10.9.9.9        255.255.255.0\n", 4, nullptr, ""},
      {"vswif listing gone", 4, kEsxIfconfig, kVswif4, 3, "esxcfg-vswif",
       "/bin/cat '" + root_.Path("out/esxcfg-vswif") + "'\n[ \"$1\" = -l ] && rm -f '" + data +
           ".esxcfg-vswif.txt'\nexit 0\n"},
      {"vswitch listing gone", 3, kEsxIfconfig, kVswif3, 5, "esxcfg-vswitch",
       "/bin/cat '" + root_.Path("out/esxcfg-vswitch") + "'\n[ \"$1\" = -l ] && rm -f '" + data +
           ".esxcfg-vswitch.txt'\nexit 0\n"},
      {"working copy not writable", 3, kEsxIfconfig, kVswif3, 7, "cat",
       "/bin/cat \"$1\"\nrm -f '" + data + ".ifconfig_tmp'\nmkdir '" + data + ".ifconfig_tmp'\n"},
      {"release file gone", 4, kEsxIfconfig, kVswif4, 8, "cat",
       "rm -f '" + data + ".esx_vmware_release.txt'\n"},
  };
  for (const Case& c : cases) {
    // Undo the previous case's directory and fake cat, which would otherwise change this case's
    // result.
    rmdir(root_.DataPath(".ifconfig_tmp").c_str());
    unlink(root_.Path("bin/cat").c_str());
    root_.Write("data/.ifconfig", c.ifconfig);
    Esx(c.version, c.vswif, kVswitch);
    if (c.program) Script(c.program, c.script);
    int code = EsxFixup(root_.Path("release"));
    EXPECT_EQ(code, c.code) << c.what;
    // Spoil .ifconfig first, so that a match afterwards proves ifconfig_err_recover restored it
    // for this code.
    root_.Write("data/.ifconfig", "half-patched\n");
    ifconfig_err_recover(code);
    EXPECT_EQ(Data(".ifconfig"), c.ifconfig) << c.what;
  }
  rmdir(root_.DataPath(".ifconfig_tmp").c_str());
  unlink(root_.Path("bin/cat").c_str());
  // Code 1: no saved output, nothing to restore from.
  unlink(root_.DataPath(".ifconfig").c_str());
  unlink(root_.DataPath(".ifconfig_org").c_str());
  Esx(3, kVswif3, kVswitch);
  EXPECT_EQ(EsxFixup(root_.Path("release")), 1);
  // Recovery for code 1 creates no .ifconfig.
  ifconfig_err_recover(1);
  EXPECT_FALSE(root_.Exists("data/.ifconfig"));
}

TEST_F(FakeCommands, QueryRefreshesFromIfconfigWithoutTouchingANonEsxServer) {
  char out[256] = {};
  EXPECT_EQ(GetIpconfigInfo("", out, sizeof out), 0);  // never saved: ifconfig not run
  Program("ifconfig", kNewFormat);
  root_.Write("data/.ifconfig", "stale\n");
  // The query reruns ifconfig and overwrites the stale file; no release file is set, so no
  // .ifconfig_org is made.
  ASSERT_EQ(GetIpconfigInfo("", out, sizeof out), 1);
  EXPECT_STREQ(out,
               "MAC=52-54-00-12-34-56,IP=192.168.1.20,MASK=255.255.255.0,"
               "MAC=52-54-00-ab-cd-ef,IP=10.1.2.3,MASK=255.255.0.0,");
  EXPECT_EQ(Data(".ifconfig"), kNewFormat);
  EXPECT_FALSE(root_.Exists("data/.ifconfig_org"));
  char fixed[64] = {};
  // With this first argument the answer is the fixed form; STREQ stopping at the IP shows the IP
  // field is padded with NULs.
  ASSERT_EQ(GetIpconfigInfo("999.999.999.999", fixed, sizeof fixed), 1);
  EXPECT_STREQ(fixed, "10.1.2.3");
  Program("ifconfig", kOldFormat);
  // Clear the buffer so the next check cannot pass on bytes left by the previous answer.
  memset(fixed, 0, sizeof fixed);
  ASSERT_EQ(GetIpconfigInfo("999.999.999.999", fixed, sizeof fixed), 1);
  EXPECT_EQ(std::string(fixed + 15, 17), "00:0C:29:AA:BB:01");
  EXPECT_STREQ(fixed + 32, "255.255.255.0");
  Program("ifconfig", "lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n        inet 127.0.0.1  netmask 255.0.0.0\n");
  // Only a loopback interface: with no eth0 the fixed form fails and the call returns 0.
  EXPECT_EQ(GetIpconfigInfo("999.999.999.999", fixed, sizeof fixed), 0);
}

// MutexMode 1 while another thread holds the refresh's mutex for 20 s: the
// query neither runs ifconfig over the file nor reads it until it has the
// mutex, and then answers from a fresh file.
TEST_F(FakeCommands, RefusedRefreshWaitsForTheMutex) {
  VirtualClock clock;
  StartCommonShareMem();
  // MutexMode 1 in the shared record makes the query wait for g_ifcfg_mutex instead of going
  // ahead.
  pavyr->MutexMode = 1;
  Program("ifconfig", kNewFormat);
  root_.Write("data/.ifconfig", "stale\n");
  const int64_t start = clock.now_ms();
  bool refreshed_early = false;
  bool let_go = false;
  char out[256] = {};
  int rc = 0;
  {
    MutexHolder holder(&g_ifcfg_mutex);
    // The hook runs at each of the query's sleeps on the virtual clock: it records whether the
    // file changed while the mutex was held, and it lets the mutex go once 20000 ms have passed.
    clock.OnSleep([&](uint32_t) {
      if (let_go) return;
      if (Data(".ifconfig") != "stale\n") refreshed_early = true;
      if (clock.now_ms() - start >= 20000) {
        let_go = true;
        holder.LetGo();
      }
    });
    rc = GetIpconfigInfo("", out, sizeof out);
    // Drop the hook before holder and the locals it captures by reference go out of scope.
    clock.OnSleep(nullptr);
  }
  EXPECT_FALSE(refreshed_early);
  EXPECT_GE(clock.now_ms() - start, 20000) << "refreshed before the holder let go";
  EXPECT_EQ(rc, 1);
  EXPECT_STREQ(out,
               "MAC=52-54-00-12-34-56,IP=192.168.1.20,MASK=255.255.255.0,"
               "MAC=52-54-00-ab-cd-ef,IP=10.1.2.3,MASK=255.255.0.0,");
  // Reset so the waiting mode does not carry into later tests.
  pavyr->MutexMode = 0;
}

TEST_F(FakeCommands, OwnWakeOnLanAddressFromConfigOrInterfaceList) {
  using namespace tarvex::linked;
  auto table = std::make_unique<NetItem>();
  auto side = std::make_unique<NetItemA>();
  LinkedContext ctx;
  Program("ifconfig", kOldFormat);

  // Not in the set: config.vsk names the MAC; no interface list saved yet.
  table->myIndex = kNoItem;
  root_.Write("data/config.vsk", "[Vesk]\nWOL_MAC=aa-bb-cc-dd-ee-ff\n");
  InitOwnWakeOnLan(ctx, *table, *side);
  EXPECT_STREQ(side->Own.Mac, "aa-bb-cc-dd-ee-ff");
  EXPECT_STREQ(side->Own.WOLIP[0], "255.255.255.255");
  EXPECT_NE(root_.Read("tarvexd.log").find(" check ipconfig...error end"), std::string::npos);

  // Before setup myIndex is still 0: record 0 gets eth0's MAC, config's IP
  // is not consulted.
  table->myIndex = 0;
  root_.Write("data/config.vsk", "[Vesk]\nWOL_IP=10.9.9.255\n");
  // The saved list is emptied; the MAC still comes from eth0 in the fake ifconfig output, in dash
  // form.
  root_.Write("data/.ifconfig", "");
  InitOwnWakeOnLan(ctx, *table, *side);
  EXPECT_STREQ(side->Ipmi[0].Mac, "00-0C-29-AA-BB-01");
  EXPECT_STREQ(side->Ipmi[0].WOLIP[0], "255.255.255.255");
  // A MAC already set is kept.
  strcpy(side->Ipmi[0].Mac, "11-22-33-44-55-66");
  InitOwnWakeOnLan(ctx, *table, *side);
  EXPECT_STREQ(side->Ipmi[0].Mac, "11-22-33-44-55-66");
}

}  // namespace
}  // namespace tarvex::test
