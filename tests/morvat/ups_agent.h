// ups_agent.h - a real SNMP agent playing a UPS network card for one test.
// Owns: a private snmpd (v1 community only, bound to 127.0.0.1 on a free
//       unprivileged port) whose UPS card objects are served by the pass
//       script ups_pass.py from a state directory; both are removed when the
//       object goes away.
// Threads: one test thread.
// Errors: started() is false when snmpd did not come up; the destructor
//         always stops the agent (SIGTERM, then SIGKILL) and reaps it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tarvex::test {

// The type as the pass protocol names it ("integer", "gauge", "timeticks",
// "string") and the value text.
struct AgentValue {
  std::string type;
  std::string value;
};

// One SET the agent applied, in the order the agent applied them.
struct AgentSet {
  std::string oid;
  std::string type;
  std::string value;
  bool operator==(const AgentSet&) const = default;
};

class UpsAgent {
 public:
  static constexpr char kCommunity[] = "tarvexups";

  // objects: OID text (".1.3.6...") to its value; others are not served.
  explicit UpsAgent(const std::map<std::string, AgentValue>& objects);
  ~UpsAgent();
  UpsAgent(const UpsAgent&) = delete;
  UpsAgent& operator=(const UpsAgent&) = delete;

  bool started() const { return started_; }
  // "127.0.0.1:<port>", the card address a command is given.
  std::string peer() const;
  std::vector<AgentSet> Sets() const;
  // The agent's own log, for failure messages.
  std::string Log() const;

 private:
  void Stop();

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace tarvex::test
