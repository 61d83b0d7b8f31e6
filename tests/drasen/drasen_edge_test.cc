// The client request library against the daemon's serve step running in a
// peer process: every edge of a request in one table, the shared-disk
// buffer cases in another. The library's one-second waits run on a virtual
// clock that lets 20 ms of real time pass per virtual second, so the peer
// (serving every 2 ms) answers within the first wait.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "../daemon/reqfile/reqfile_test_util.h"
#include "../daemon/reqfile/share_disk_fixture.h"
#include "drasen.h"
#include "peer_process.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace {

using drasen_test::ServePeer;
using reqfile_test::ReadRecord;
using reqfile_test::WriteRecord;

enum class Peer { kNone, kUnlinked, kLinked, kLinkedEmpty, kShareDiskError };

std::vector<std::string> PeerArgs(Peer p) {
  switch (p) {
    case Peer::kUnlinked: return {};
    case Peer::kLinked: return {"--linked"};
    case Peer::kLinkedEmpty: return {"--linked", "--share-disk", "empty"};
    case Peer::kShareDiskError: return {"--linked", "--share-disk", "error"};
    case Peer::kNone: break;
  }
  return {};
}

// The world a row starts from.
struct World {
  tarvex::test::TempRoot root;
  tarvex::test::VirtualClock clock;
  std::optional<ServePeer> peer;
  std::string request_file;

  World(Peer p, const char* api_timeout) {
    // The library's one-second polls pass in 50 ms of real time: the peer
    // serves every 2 ms, so even a peer held up for a few hundred
    // milliseconds by a loaded machine answers within the rows' bounds.
    clock.OnSleep([](uint32_t ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms / 20));
    });
    request_file = root.Path("DrasenMemory");
    if (api_timeout != nullptr) {
      root.Write("data/snmp.vsk", std::string("[Hux]\nApiTimeout=") + api_timeout + "\n");
    }
    if (p != Peer::kNone) peer.emplace(request_file, PeerArgs(p));
  }
};

enum class Before {
  kNothing,
  kServerShutdownAnswered,  // an earlier PavYrClusterShutDown(2)
  kSlotTaken,               // another client's answer, not yet taken
  kIdleFileNoDaemon,        // the file of a running daemon that does not serve
};

enum class Call { kShutdown, kStatus, kRequest };

struct Row {
  const char* name;
  Peer peer;
  const char* api_timeout;  // nullptr: key missing
  Before before;
  Call call;
  unsigned long arg;        // mode, or the command for kRequest
  int ret;                  // expected return
  int err;                  // expected errno (kShutdown/kStatus) or code (kRequest);
                            // kAny on success, where errno is not set
  unsigned long status;     // expected *Status / recieve_data
  int64_t min_wait_s;       // at least this much virtual waiting
  int64_t max_wait_s;       // at most this much
  uint32_t toservice_after; // the slot afterwards
};

constexpr int kAny = -1;

TEST(DrasenRequest, EdgeTable) {
  const Row rows[] = {
      {"notice while the cluster is not linked", Peer::kUnlinked, nullptr, Before::kNothing,
       Call::kShutdown, 0, 0, 1, 0, 1, 5, 0},
      {"cluster shutdown, linked", Peer::kLinked, nullptr, Before::kNothing, Call::kShutdown, 1,
       1, kAny, 0, 1, 5, 0},
      {"unknown mode 4, linked", Peer::kLinked, nullptr, Before::kNothing, Call::kShutdown, 4, 0,
       1, 0, 1, 5, 0},
      {"status without linkage", Peer::kUnlinked, nullptr, Before::kNothing, Call::kStatus, 0, 1,
       kAny, 2, 1, 5, 0},
      {"status with linkage", Peer::kLinked, "5", Before::kNothing, Call::kStatus, 0, 1, kAny, 3,
       1, 5, 0},
      {"ApiTimeout 0: no poll", Peer::kLinked, "0", Before::kNothing, Call::kRequest, 3, -1,
       DRASEN_E_TIMEOUT, 0, 0, 0, 0},
      {"ApiTimeout negative: no poll", Peer::kLinked, "-5", Before::kNothing, Call::kRequest, 2,
       -1, DRASEN_E_TIMEOUT, 0, 0, 0, 0},
      {"no answer within ApiTimeout", Peer::kNone, "3", Before::kIdleFileNoDaemon,
       Call::kRequest, 2, -1, DRASEN_E_TIMEOUT, 0, 3, 3, 0},
      {"after a server shutdown nothing is posted", Peer::kLinked, nullptr,
       Before::kServerShutdownAnswered, Call::kStatus, 0, 0, DRASEN_E_SHUTDOWN_STARTED, 0, 0, 0,
       0},
      {"busy slot", Peer::kLinked, nullptr, Before::kSlotTaken, Call::kRequest, 3, -1,
       DRASEN_E_FILE, 0, 31, 32, 3},
      {"daemon never started (no file)", Peer::kNone, nullptr, Before::kNothing, Call::kRequest,
       3, -1, DRASEN_E_SHUTDOWN_STARTED, 0, 11, 11, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    World w(r.peer, r.api_timeout);
    if (r.peer != Peer::kNone) {
      ASSERT_TRUE(w.peer->ready());
    }
    switch (r.before) {
      case Before::kNothing:
        break;
      case Before::kServerShutdownAnswered:
        ASSERT_EQ(PavYrClusterShutDown(2), 1);
        ASSERT_EQ(ReadRecord(w.request_file).tolibrary, 255u);
        break;
      case Before::kSlotTaken: {
        PavPcApiDataArea_t rec = reqfile_test::Posted(3, 0);
        rec.tolibrary = 1;
        ASSERT_TRUE(WriteRecord(w.request_file, rec));
        break;
      }
      case Before::kIdleFileNoDaemon:
        ASSERT_TRUE(WriteRecord(w.request_file, reqfile_test::Posted(0, 0)));
        break;
    }
    const int64_t start = w.clock.slept_ms();
    errno = 0;
    int ret = 0, err = 0;
    unsigned long status = 0;
    switch (r.call) {
      case Call::kShutdown:
        ret = PavYrClusterShutDown(r.arg);
        err = errno;
        break;
      case Call::kStatus:
        ret = GetYrTanverlockStatus(&status);
        err = errno;
        break;
      case Call::kRequest:
        ret = ApiToLocalService2(static_cast<int>(r.arg), 0, &status, &err);
        break;
    }
    const int64_t waited_s = (w.clock.slept_ms() - start) / 1000;
    EXPECT_EQ(ret, r.ret);
    if (r.err != kAny) {
      EXPECT_EQ(err, r.err);
    }
    EXPECT_EQ(status, r.status);
    EXPECT_GE(waited_s, r.min_wait_s);
    EXPECT_LE(waited_s, r.max_wait_s);
    if (r.before != Before::kNothing || r.peer != Peer::kNone) {
      EXPECT_EQ(ReadRecord(w.request_file).toservice, r.toservice_after);
    }
  }
}

TEST(DrasenRequest, ApiTimeoutIsReadOnEveryRequest) {
  World w(Peer::kNone, "7");
  ASSERT_TRUE(WriteRecord(w.request_file, reqfile_test::Posted(0, 0)));
  int code = 0;
  EXPECT_EQ(ApiToLocalService2(3, 0, nullptr, &code), -1);
  EXPECT_EQ(ClusterApiTimeout, 7);
  w.root.Write("data/snmp.vsk", "[Hux]\n");
  EXPECT_EQ(ApiToLocalService2(3, 0, nullptr, &code), -1);
  EXPECT_EQ(ClusterApiTimeout, 150);
  EXPECT_EQ(code, DRASEN_E_TIMEOUT);
}

// A client that died between posting its request and taking the answer:
// the peer answers and nobody takes it. Once the answer has waited the
// daemon's bound (the peer's clock runs 4,000 times faster: 1,400 s pass
// in 0.35 s), the slot is freed, and the next client is served within its
// 31 s wait for a free slot instead of failing with a busy slot.
TEST(DrasenRequest, AnswerNobodyTookFreesTheSlotForTheNextClient) {
  World w(Peer::kNone, nullptr);
  w.peer.emplace(w.request_file, std::vector<std::string>{"--time-scale", "4000"});
  ASSERT_TRUE(w.peer->ready());
  ASSERT_TRUE(WriteRecord(w.request_file, reqfile_test::Posted(3, 0)));
  for (int i = 0; i < 2000 && ReadRecord(w.request_file).tolibrary == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(ReadRecord(w.request_file).tolibrary, 1u) << "the peer answers the dead client";
  unsigned long status = 0;
  errno = 0;
  EXPECT_EQ(GetYrTanverlockStatus(&status), 1) << std::hex << errno;
  EXPECT_EQ(status, 2u);
  EXPECT_EQ(ReadRecord(w.request_file).toservice, 0u);
  const std::string log = w.root.Read("tarvexd.log");
  const std::string line = "answer not taken in 1400 s: request slot freed(3)";
  const size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once";
}

struct DiskRow {
  const char* name;
  Peer peer;
  bool null_buffer;
  bool null_size;
  unsigned size_in;
  int ret;
  unsigned size_out;
  bool copied;  // the golden bytes are at the start of the buffer
};

TEST(DrasenShareDisk, BufferTable) {
  const unsigned kGolden = reqfile_test::kShareDiskGoldenSize;
  const DiskRow rows[] = {
      {"size query", Peer::kLinked, true, false, 0, 0, kGolden, false},
      {"no buffer but a size", Peer::kLinked, true, false, 5, 87, 5, false},
      {"no size", Peer::kLinked, false, true, 0, 87, 0, false},
      {"buffer too small", Peer::kLinked, false, false, kGolden - 1, 2, kGolden, false},
      {"exact buffer", Peer::kUnlinked, false, false, kGolden, 0, kGolden, true},
      {"larger buffer", Peer::kLinked, false, false, 500, 0, 500, true},
      {"no device in this folder", Peer::kLinkedEmpty, false, false, 500, 3, 500, false},
      {"size query, empty file", Peer::kLinkedEmpty, true, false, 0, 3, 0, false},
      {"daemon cannot write the file", Peer::kShareDiskError, false, false, 500, 256, 500, false},
  };
  for (const DiskRow& r : rows) {
    SCOPED_TRACE(r.name);
    World w(r.peer, nullptr);
    ASSERT_TRUE(w.peer->ready());
    char buffer[600];
    std::memset(buffer, 0xAB, sizeof buffer);
    unsigned size = r.size_in;
    errno = 0;
    const int ret = GetYrShareDiskStatus(r.null_buffer ? nullptr : buffer,
                                         r.null_size ? nullptr : &size);
    EXPECT_EQ(ret, r.ret);
    if (!r.null_size) {
      EXPECT_EQ(size, r.size_out);
    }
    if (ret == 256) {
      EXPECT_EQ(errno, 256);
    }
    std::string hex;
    for (unsigned i = 0; i < kGolden; ++i) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(buffer[i]));
      hex += two;
    }
    if (r.copied) {
      EXPECT_EQ(hex, reqfile_test::kShareDiskGolden);
      // Nothing past the file's size is touched.
      EXPECT_EQ(static_cast<unsigned char>(buffer[kGolden]), 0xAB);
    } else {
      for (unsigned i = 0; i < sizeof buffer; ++i) {
        if (static_cast<unsigned char>(buffer[i]) != 0xAB) {
          ADD_FAILURE() << "buffer touched at " << i;
          break;
        }
      }
    }
    // The request never stays in the slot.
    EXPECT_EQ(ReadRecord(w.request_file).toservice, 0u);
  }
}

// The exported mapped variant: same answers, its own waits and refusals.
TEST(DrasenMapped, Table) {
  enum class File { kPeer, kStarting, kShort, kShutdownAnswered, kMissing };
  struct MappedRow {
    const char* name;
    File file;
    int type;
    int ret;
    int code;
    unsigned long data;
    int64_t waited_s;
  };
  const MappedRow rows[] = {
      {"status through the mapping", File::kPeer, 2, 1, 0, 3, -1},
      {"unknown mode answered with an error", File::kPeer, 1, 2, 1, 0, -1},
      {"daemon still starting", File::kStarting, 2, -1, DRASEN_E_NOT_RUNNING, 0, 11},
      {"file shorter than the record", File::kShort, 2, -1, DRASEN_E_FILE, 0, 0},
      {"server shutdown answered earlier", File::kShutdownAnswered, 2, -1,
       DRASEN_E_SHUTDOWN_STARTED, 0, 0},
      {"no request file", File::kMissing, 2, -1, DRASEN_E_FILE, 0, 11},
  };
  for (const MappedRow& r : rows) {
    SCOPED_TRACE(r.name);
    World w(r.file == File::kPeer ? Peer::kLinked : Peer::kNone, nullptr);
    PavPcApiDataArea_t rec = reqfile_test::Posted(0, 0);
    switch (r.file) {
      case File::kPeer:
        ASSERT_TRUE(w.peer->ready());
        break;
      case File::kStarting:
        rec.ServiceRunningFlag = 1;
        ASSERT_TRUE(WriteRecord(w.request_file, rec));
        break;
      case File::kShort:
        w.root.Write("DrasenMemory", std::string(20, '\0'));
        break;
      case File::kShutdownAnswered:
        rec.tolibrary = 255;
        ASSERT_TRUE(WriteRecord(w.request_file, rec));
        break;
      case File::kMissing:
        break;
    }
    const int64_t start = w.clock.slept_ms();
    unsigned long data = 0;
    int code = 0;
    EXPECT_EQ(ApiToLocalService(r.type, r.type == 1 ? 4 : 0, &data, &code), r.ret);
    EXPECT_EQ(code, r.code);
    EXPECT_EQ(data, r.data);
    if (r.waited_s >= 0) {
      EXPECT_EQ((w.clock.slept_ms() - start) / 1000, r.waited_s);
    }
    if (r.file == File::kPeer || r.file == File::kStarting || r.file == File::kShutdownAnswered) {
      EXPECT_EQ(ReadRecord(w.request_file).toservice, 0u);  // nothing left in the slot
    }
  }
}

}  // namespace
