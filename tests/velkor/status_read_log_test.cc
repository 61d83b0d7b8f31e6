// What a status read costs the library's trace log: the reads the linked-set
// worker polls every cycle write no record at the default level, so no log
// file is opened for them; in trace mode and on failures they do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_card.h"
#include "velkor.h"
#include "velkor_env.h"

namespace velkor {
namespace {

using tarvex::cardsim::FakeCard;
using test::VelkorEnv;

// The three reads of one worker poll of a card; true when all answered.
bool PollOnce(std::string ip) {
  int out, volt, charge, run, cause, temp, needs, mgn, onoff, psd, rbco, members;
  char sync[80] = {};
  return GetUpsDetailStatusFromSnmp(ip.data(), &out, &volt, &charge, &run, &cause) == 1 &&
         GetUpsDetailStatusFromSnmp2(ip.data(), &out, &volt, &charge, &run, &temp, &needs,
                                     &cause) == 1 &&
         GetUpsDetailStatusFromSnmp3(ip.data(), &mgn, &onoff, &psd, &rbco, &members, sync) == 1;
}

TEST(StatusReadLog, WorkerReadsWriteNoRecordAtTheDefaultLevel) {
  FakeCard card;
  VelkorEnv env;
  const size_t at_start = env.LogMessages().size();
  for (int cycle = 0; cycle < 5; ++cycle) ASSERT_TRUE(PollOnce(card.address()));
  EXPECT_EQ(env.LogMessages().size(), at_start);
}

TEST(StatusReadLog, TraceModeAndFailuresAreLogged) {
  FakeCard card;
  {
    VelkorEnv env("", "TraceMode=ON\n");
    const size_t at_start = env.LogMessages().size();
    ASSERT_TRUE(PollOnce(card.address()));
    EXPECT_GT(env.LogMessages().size(), at_start);
  }
  VelkorEnv env;
  card.SetSilent(true);
  EXPECT_FALSE(PollOnce(card.address()));
  EXPECT_TRUE(env.Logged("GetUpsDetailStatusFromSnmp(outsts)[" + card.address() +
                         "] name error! check=0"));
}

}  // namespace
}  // namespace velkor
