// The UPS library's code against what a card or a caller may hand it, and
// the descriptors it leaves for the daemon's child processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <string>

#include "fake_card.h"
#include "snmp_session_cache.h"
#include "velkor.h"
#include "velkor_env.h"

namespace velkor {
namespace {

using tarvex::cardsim::FakeCard;
using test::VelkorEnv;

bool CloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// A card session stays open for the life of the process; the commands the
// daemon starts (jobs, the shutdown command) must not inherit its socket.
TEST(SessionDescriptors, CachedCardSessionsAreCloseOnExec) {
  VelkorEnv env;
  FakeCard card;
  SessionLease lease = AcquireSession(card.address().c_str());
  ASSERT_TRUE(lease);
  const netsnmp_transport* t = snmp_sess_transport(lease.handle());
  ASSERT_NE(t, nullptr);
  ASSERT_GE(t->sock, 0);
  EXPECT_TRUE(CloseOnExec(t->sock));
}

}  // namespace
}  // namespace velkor
