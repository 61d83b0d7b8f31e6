// The shared-disk status file: folder test, status rules, and the file
// written from a small linked-set fixture, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "net_item.h"
#include "share_disk_fixture.h"
#include "pav_pc.h"
#include "request_file.h"
#include "share_disk.h"
#include "temp_root.h"
#include "tree_names.h"
#include "virtual_clock.h"

namespace {

using tarvex::daemon::FolderMatch;
using tarvex::daemon::ScanShareDisk;
using tarvex::daemon::ShareDiskFolder;
using tarvex::daemon::ShareDiskStatusOf;
using tarvex::linked::NetItem;
using tarvex::linked::NetItemSnmp;

std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

TEST(ShareDiskFolder, Table) {
  struct Case {
    const char* device_path;
    const char* name;
    const char* own_path;
    FolderMatch expected;
  };
  const Case cases[] = {
      // Name, separator, two digits and eight characters are cut: the first
      // ten characters "/Root/Alph" are compared.
      {"/Root/Alpha/Storage01/disk1", "disk1", "/Root/Alpha/Server01/srv1", FolderMatch::kRelated},
      {"/Root/Bravo/Storage01/disk1", "disk1", "/Root/Alpha/Server01/srv1",
       FolderMatch::kUnrelated},
      // Only two digits are stepped over: with a third, one more character
      // ("/Root/Alpha") is compared.
      {"/Root/Alpha/Storage01/disk1", "disk1", "/Root/AlphZ/Server01/s", FolderMatch::kRelated},
      {"/Root/Alpha/Storage123/d", "d", "/Root/AlphZ/Server01/s", FolderMatch::kUnrelated},
      {"/Root/Alpha/Storage123/d", "d", "/Root/Alpha", FolderMatch::kRelated},
      // This server's path is shorter than the compared part.
      {"/Root/Alpha/Storage01/disk1", "disk1", "/Root", FolderMatch::kUnrelated},
      // Too short for the test: skipped, not compared (even against itself).
      {"/S/x", "x", "/S/x", FolderMatch::kTooShort},
      {"/Storage01/x", "x", "/Storage01/x", FolderMatch::kTooShort},
      {"", "x", "", FolderMatch::kTooShort},
      // A name longer than its path.
      {"/a", "a-much-longer-name", "/a", FolderMatch::kTooShort},
      // No own record in the set.
      {"/Root/Alpha/Storage01/disk1", "disk1", nullptr, FolderMatch::kUnrelated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device_path) + " vs " + (c.own_path ? c.own_path : "(none)"));
    EXPECT_EQ(ShareDiskFolder(c.device_path, c.name, c.own_path), c.expected);
  }
}

// Tree paths as the console writes them (EUC-JP kind folders).
const std::string kGroup = "\\\\network\\G";
const std::string kDevices = kGroup + "\\" + tarvex::linked::kFolderDevices;
const std::string kControl = kGroup + "\\" + tarvex::linked::kFolderControl + "\\srv1";
// 17 EUC-JP characters (34 bytes): longer than the record's 32-byte name.
const std::string kJapaneseName =
    "\xB6\xA6\xCD\xAD\xA5\xC7\xA5\xA3\xA5\xB9\xA5\xAF\xC1\xF5\xC3\xD6\xC2\xE8\xB0\xEC"
    "\xB9\xE6\xB5\xA1\xB5\xAD\xB2\xB1\xCE\xCE\xB0\xE8\xA3\xC1";

// The record holds the first 32 bytes of a longer name; the tree path holds
// it whole, and the folder test measures it there.
TEST(ShareDiskFolder, NamesLongerThanTheRecordAreMeasuredOnThePath) {
  const std::string forty(40, 'n');
  struct Case {
    std::string device_path, name, own_path;
    FolderMatch expected;
  };
  const Case cases[] = {
      {kDevices + "\\" + forty, forty.substr(0, 32), kControl, FolderMatch::kRelated},
      {kDevices + "\\" + kJapaneseName, kJapaneseName.substr(0, 32), kControl,
       FolderMatch::kRelated},
      {kDevices + "01\\" + kJapaneseName, kJapaneseName.substr(0, 32), kControl,
       FolderMatch::kRelated},
      {"\\\\network\\H\\" + std::string(tarvex::linked::kFolderDevices) + "\\" + forty,
       forty.substr(0, 32), kControl, FolderMatch::kUnrelated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_path);
    EXPECT_EQ(ShareDiskFolder(c.device_path.c_str(), c.name.c_str(), c.own_path.c_str()),
              c.expected);
  }
}

TEST(ShareDiskStatus, RulesInOrder) {
  struct Case {
    const char* name;
    bool master;
    int inputOk, active, AutoReturn, AutoReturnSw, action, action_before;
    int rule, status;
  };
  const Case cases[] = {
      {"master: no input", true, 0, 1, 1, 1, 0, 17, 0, 0},
      {"master: inactive", true, 1, 0, 1, 1, 0, 17, 1, 0},
      {"master: no automatic return", true, 1, 1, 0, 1, 0, 17, 2, 1},
      {"master: return switch off", true, 1, 1, 1, 0, 0, 17, 2, 1},
      {"master: off for automatic return", true, 1, 1, 1, 1, 0, 17, 3, 2},
      {"master: otherwise", true, 1, 1, 1, 1, 17, 19, 4, 1},
      {"other: not off before", false, 0, 0, 1, 1, 17, 0, 8, 1},
      {"other: returning with automatic return", false, 0, 0, 1, 1, 19, 17, 6, 2},
      {"other: returning", false, 0, 0, 0, 1, 19, 17, 5, 1},
      {"other: off", false, 1, 1, 1, 1, 17, 17, 7, 0},
      {"other: otherwise", false, 1, 1, 1, 1, 3, 17, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetItemSnmp d{};
    d.inputOk = c.inputOk;
    d.active = c.active;
    d.AutoReturn = c.AutoReturn;
    d.AutoReturnSw = c.AutoReturnSw;
    d.action = c.action;
    d.action_before = c.action_before;
    const auto got = ShareDiskStatusOf(d, c.master);
    EXPECT_EQ(got.rule, c.rule);
    EXPECT_EQ(got.status, c.status);
  }
}

class ShareDiskFile : public ::testing::Test {
 protected:
  void SetUp() override {
    StartCommonShareMem();
    pavyr->CPort = 9;
    reqfile_test::FillShareDiskFixture(netItem);
  }
  void TearDown() override { std::memset(&netItem, 0, sizeof netItem); }

  tarvex::test::TempRoot root_;
  tarvex::test::VirtualClock clock_;
};

TEST_F(ShareDiskFile, GoldenRecordsFromTheFixture) {
  netItem.CheckCounter = 12;
  ASSERT_EQ(GetShareDisk(), 0);
  EXPECT_EQ(Hex(root_.Read("data/SHARE_DK.VSK")), reqfile_test::kShareDiskGolden);
  EXPECT_FALSE(root_.Exists("data/SHARE_DK.VSK.tmp"));
  // The last status written is kept per device; skipped ones keep 99.
  const int expected_status[] = {99, 2, 99, 1, 99, 99, 0, 99, 99};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(netItem.SnmpList[i].shareDiskStatus, expected_status[i]);
  }
}

TEST_F(ShareDiskFile, WorkerCounterThreshold) {
  struct Case {
    const char* name;
    int cport;
    int server_type;
    int counter;
    int expected;
  };
  const Case cases[] = {
      {"master-capable, before 12", 9, 1, 11, 6},
      {"master-capable, at 12", 9, 1, 12, 0},
      {"other connection kind, at 12", 3, 1, 12, 6},
      {"linked terminal, at 23", 9, 2, 23, 6},
      {"linked terminal, at 24", 9, 2, 24, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(root_.DataPath("SHARE_DK.VSK").c_str());
    pavyr->CPort = c.cport;
    netItem.ServerList[0].type = c.server_type;
    netItem.CheckCounter = c.counter;
    EXPECT_EQ(GetShareDisk(), c.expected);
    EXPECT_EQ(root_.Exists("data/SHARE_DK.VSK"), c.expected == 0);
  }
}

TEST_F(ShareDiskFile, NoOwnRecordOrNoDeviceInFolderGivesAnEmptyFile) {
  netItem.CheckCounter = 30;
  for (int32_t own : {tarvex::linked::kNoItem, int32_t{-1}, int32_t{1}}) {
    SCOPED_TRACE(own);  // 1 is an index without a record
    root_.Write("data/SHARE_DK.VSK", "old contents");
    netItem.myIndex = own;
    ASSERT_EQ(GetShareDisk(), 0);
    EXPECT_EQ(root_.Read("data/SHARE_DK.VSK"), "");
    EXPECT_TRUE(root_.Exists("data/SHARE_DK.VSK"));
  }
}

// Devices of this server's folder whose names the record holds cut are
// listed like the others.
TEST_F(ShareDiskFile, DevicesWithLongNamesOfTheOwnFolderAreListed) {
  std::memset(&netItem, 0, sizeof netItem);
  netItem.myIndex = 0;
  reqfile_test::SetServer(netItem, 0, "srv1", 1, kControl.c_str());
  const std::string forty = "storage-array-with-a-forty-byte-name-xyz";
  const struct {
    std::string name, ip;
  } devices[] = {{forty, "10.0.0.11"}, {kJapaneseName, "10.0.0.12"}, {"disk3", "10.0.0.13"}};
  for (int i = 0; i < 3; ++i) {
    // What the set-up stores: the path whole, the name cut to its field.
    NetItemSnmp& d = reqfile_test::SetDevice(netItem, i, "", devices[i].ip.c_str(), 3,
                                             (kDevices + "\\" + devices[i].name).c_str());
    std::memcpy(d.name, devices[i].name.data(), std::min<size_t>(devices[i].name.size(), 32));
  }
  netItem.CheckCounter = 12;
  ASSERT_EQ(GetShareDisk(), 0);
  const std::string file = root_.Read("data/SHARE_DK.VSK");
  ASSERT_EQ(file.size(), 3 * sizeof(SHARE_UPS));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(devices[i].ip);
    EXPECT_STREQ(file.c_str() + i * sizeof(SHARE_UPS), devices[i].ip.c_str());
  }
}

TEST_F(ShareDiskFile, UnwritableDataDirectoryIsAFileError) {
  netItem.CheckCounter = 30;
  std::string data = root_.Path("data");
  ASSERT_EQ(std::rename(data.c_str(), (data + ".gone").c_str()), 0);
  EXPECT_EQ(GetShareDisk(), 5);
  EXPECT_GE(clock_.slept_ms(), 11 * 1000);  // twelve open attempts 1 s apart
  ASSERT_EQ(std::rename((data + ".gone").c_str(), data.c_str()), 0);
}

}  // namespace
