// action_ops.cc - the action step's calls into other modules.
#include "action_ops.h"

#include <atomic>

#include "linked_control.h"
#include "power_off_inputs.h"

namespace tarvex::linked {
namespace {
// The installed test table, or nullptr while the real routines are in use.
std::atomic<const ActionOps*> g_active{nullptr};
}  // namespace

ActionOps DefaultActionOps() {
  ActionOps ops{};
  ops.request = YrserverRequest;
  ops.request_servers = YrserverRequestServers;
  ops.request_one = YrserverRequestOne;
  ops.off_request = YrserverOffRequest;
  ops.set_code_to_client = YRserverSetCodeToClient;
  ops.set_my_status = YRserverSetMyStatus;
  ops.check_condition = CheckCondition;
  ops.watch_disk = WatchMDisk;
  ops.power_off_disk = PowerOffMDisk;
  ops.power_on_disk = PowerOnMDisk;
  ops.sleep_disk = SleepMDisk;
  return ops;
}

// The defaults are built once, on the first call. The acquire load pairs with the release store in
// SetActionOps, so the entries of a table filled in before it was installed are seen here.
const ActionOps& Ops() {
  static const ActionOps defaults = DefaultActionOps();
  const ActionOps* active = g_active.load(std::memory_order_acquire);
  return active != nullptr ? *active : defaults;
}

// A release store, so the caller's writes to the table come before the pointer becomes visible.
void SetActionOps(const ActionOps* ops) { g_active.store(ops, std::memory_order_release); }

}  // namespace tarvex::linked
