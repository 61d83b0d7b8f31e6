// The storage road on real daemons: a mains failure on the UPS units that
// feed a storage array and, through it, the servers that use it. The
// master orders the servers down, waits until they are, flushes the
// array's controllers (stand-in controllers, each a process on an address
// of the bridge) and only then switches the UPS units off, highest warm-up
// number first. When the mains returns and the servers boot again, the
// master switches the UPS units on, lowest warm-up number first, and waits
// until every controller answers without a warning.
//
// A second road has one of the array's cards refuse its switch-off: the
// unit is left on after a bounded retry, the shutdown goes on, and the
// power-on still comes when the mains returns.
//
// The test plays the power plant: it watches the cards' control objects as
// the UPS units would, carries out each command (off, sleep, on) on the
// card's status, and powers the controllers from the array's UPS units.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "rig.h"
#include "road_helpers.h"
#include "temp_root.h"
#include "wait_and_count.h"

namespace tarvex::rig {
namespace {

using cardsim::UpsOid;
using cardsim::Value;

// ---- the set ------------------------------------------------------------------

constexpr int kControllers = 2;
constexpr int kStoragePort = 6001;

// The array's UPS units (one card each) with their warm-up numbers, in
// tree (list) order; neither order of the road is the list order or its
// reverse. They feed the servers too: the group has no folder of UPS units
// of its own, so its servers hang on the linked-device folder.
struct ArrayUps {
  const char* name;
  int card;
  int warm_up;
};
constexpr ArrayUps kArrayUps[] = {{"stor1", 0, 2}, {"stor2", 1, 1}, {"stor3", 2, 3}};
constexpr int kCards = 3;

// Card objects the plant reads and writes.
const std::string kOutputStatus = UpsOid(".4.1.1.0");
const std::string kTimeOnBattery = UpsOid(".2.1.2.0");
const std::string kInputVoltage = UpsOid(".3.2.1.0");
const std::string kFailCause = UpsOid(".3.2.5.0");
const std::string kConserveBattery = UpsOid(".6.1.1.0");
const std::string kUpsOff = UpsOid(".6.2.1.0");
const std::string kUpsSleep = UpsOid(".6.2.3.0");
const std::string kTurnOn = UpsOid(".6.2.6.0");

constexpr int kOnLine = 2;
constexpr int kOnBattery = 3;
constexpr int kTimedSleeping = 5;
constexpr int kOff = 7;
constexpr int kSleepingUntilPowerReturn = 11;

// config.vsk of both servers, whole: the rig's own keys reach [Vesk] only.
// Short storage waits keep the road fast.
std::string StorageConfig() {
  std::string text =
      "[Vesk]\nSendPort=6000\nTraceMode=ON\nSleepTime=1\nDownJobTm=1\nDownJobTm2=1\n"
      "[YrStorage]\nStorage=1\nStorageCount=" + std::to_string(kControllers) + "\n";
  for (int i = 0; i < kControllers; ++i) {
    char key[16];
    snprintf(key, sizeof key, "Storage%02d", i);
    text += std::string(key) + "=" + DeviceAddress(i) + "\n";
  }
  text += "StoragePort=" + std::to_string(kStoragePort) +
          "\nCacheFlashWait=60\nCacheFlashWatchInterval=1\nWatchInterval=2\ndebugmode=6\n";
  return text;
}

RigOptions StorageSet() {
  RigOptions o;
  const test::Keys files = {{"data/config.vsk", StorageConfig()}};
  const test::Keys snmp = {{"Sleep_or_Off_actionTime", "20"}};
  o.servers = {{"srva", kControl, {}, snmp, files}, {"srvb", kLinked, {}, snmp, files}};
  o.cards = kCards;
  std::vector<test::TreeLeaf> storage;
  for (const ArrayUps& a : kArrayUps) storage.push_back(StorageLeaf(a.name, a.card, a.warm_up));
  o.tree = DefaultTree(o, storage).Ini();
  return o;
}

// ---- the storage controllers ------------------------------------------------------

// One stand-in controller, a process in the bridge namespace; its journal
// file outlives its runs (a power loss ends the process, not the journal).
// A flush takes it six status polls.
class Controller {
 public:
  Controller(Rig& rig, int index)
      : rig_(rig),
        address_(DeviceAddress(index)),
        journal_(rig.dir() + "/controller" + std::to_string(index) + ".journal"),
        output_(rig.dir() + "/controller" + std::to_string(index) + ".out") {}

  bool PowerOn() {
    if (process_.ok()) return true;
    const std::string before = test::ReadFile(output_);
    std::vector<std::string> argv = {ZENTHORA_STANDIN_PATH, "--address", address_, "--port",
                                     std::to_string(kStoragePort), "--journal", journal_,
                                     "--flush-polls", "6"};
    if (warn_at_power_on_) argv.push_back("--warning");
    process_ = rig_.SpawnInBridge(address_, argv, output_);
    const int readies = test::CountOf(before, "ready ");
    return process_.ok() &&
           test::WaitFor([&] { return test::CountOf(test::ReadFile(output_), "ready ") > readies; },
                         5000);
  }
  void PowerOff() { process_.Stop(); }
  bool powered() const { return process_.ok(); }
  // The state warning of a running controller, and at its next power-on.
  bool SetWarning(bool on) {
    return process_.ok() && kill(process_.pid(), on ? SIGUSR1 : SIGUSR2) == 0;
  }
  void WarnAtPowerOn(bool on) { warn_at_power_on_ = on; }
  const std::string& address() const { return address_; }

  // The command codes received so far, oldest first.
  std::vector<int> Codes() const {
    std::vector<int> codes;
    std::istringstream in(test::ReadFile(journal_));
    for (std::string line; std::getline(in, line);) {
      unsigned a = 0, b = 0;
      if (sscanf(line.c_str(), "%x %x", &a, &b) == 2) codes.push_back(static_cast<int>(b));
    }
    return codes;
  }

 private:
  Rig& rig_;
  std::string address_, journal_, output_;
  bool warn_at_power_on_ = false;
  BackgroundProcess process_;
};

std::string CodesText(const std::vector<int>& codes) {
  std::string text;
  for (int c : codes) {
    char hex[8];
    snprintf(hex, sizeof hex, "%02X ", c);
    text += hex;
  }
  return text;
}

// ---- the power plant ----------------------------------------------------------------

// A command a card carried out, in the order the plant saw them.
struct Command {
  int card;
  std::string what;  // "off", "sleep", "conserve", "on"
  int64_t value;
  // What each controller's journal held when the command was carried out.
  std::vector<std::vector<int>> journals;
};

// The UPS units as the test plays them: the mains at each card, the output
// each command leaves, and the controllers fed by the array's UPS units.
class Plant {
 public:
  Plant(Rig& rig, std::vector<std::unique_ptr<Controller>>& controllers)
      : rig_(rig), controllers_(controllers), mains_(kCards, true) {}

  // Mains fails at every card: on battery, long past every wait.
  bool MainsFails() {
    bool ok = true;
    for (int c = 0; c < kCards; ++c) {
      mains_[c] = false;
      RigCard& card = rig_.card(c);
      ok = card.SetNumber(kInputVoltage, 0) && card.SetNumber(kFailCause, 3) &&
           card.SetNumber(kTimeOnBattery, 6000) && card.SetNumber(kOutputStatus, kOnBattery) && ok;
    }
    return ok;
  }

  // The mains returns: the input is back, a UPS asleep until the power
  // returns comes on by itself, one that was switched off stays off.
  bool MainsReturns() {
    bool ok = true;
    for (int c = 0; c < kCards; ++c) {
      mains_[c] = true;
      RigCard& card = rig_.card(c);
      ok = card.SetNumber(kInputVoltage, 230) && card.SetNumber(kFailCause, 1) &&
           card.SetNumber(kTimeOnBattery, 0) && ok;
      const int status = Status(c);
      if (status == kOnBattery || status == kSleepingUntilPowerReturn) {
        ok = card.SetNumber(kOutputStatus, kOnLine) && ok;
      }
    }
    return ok && PowerControllers();
  }

  // Carries out what the cards were told since the last step. A command
  // acts on an output that can take it: off and sleep on an output that
  // is on, the battery saving on one that runs on battery, on on one that
  // is off or asleep; any other is taken and has no effect.
  bool Step() {
    bool ok = true;
    for (int c = 0; c < kCards; ++c) {
      const int s = Status(c);
      const bool on = s == kOnLine || s == kOnBattery;
      const int supplied = mains_[c] ? kOnLine : kOnBattery;
      ok = Carry(c, kUpsOff, "off", on ? kOff : s) && ok;
      ok = Carry(c, kUpsSleep, "sleep", on ? kTimedSleeping : s) && ok;
      const int saved = s == kOnBattery ? kSleepingUntilPowerReturn : s;
      ok = Carry(c, kConserveBattery, "conserve", saved) && ok;
      ok = Carry(c, kTurnOn, "on", on ? s : supplied) && ok;
    }
    return PowerControllers() && ok;
  }

  // Steps until one step that read every card finds no new command: all
  // the commands given so far are then in. A server's UPS commands come
  // before its shutdown command, but the step that saw the shutdown may
  // have read a card just before the last of them reached it.
  bool Settle() {
    for (int i = 0; i < 20; ++i) {
      const size_t before = commands_.size();
      unanswered_ = false;
      if (!Step()) return false;
      if (!unanswered_ && commands_.size() == before) return true;
    }
    return false;
  }

  int Status(int card) const {
    const std::optional<Value> v = rig_.card(card).Get(kOutputStatus);
    return v.has_value() ? static_cast<int>(v->number) : -1;
  }

  const std::vector<Command>& commands() const { return commands_; }
  std::vector<Command> CommandsOf(const std::string& what) const {
    std::vector<Command> out;
    for (const Command& c : commands_) {
      if (c.what == what) out.push_back(c);
    }
    return out;
  }
  std::string Dump() const {
    std::string text;
    for (const Command& c : commands_) {
      text += "card" + std::to_string(c.card) + " " + c.what + "(" + std::to_string(c.value);
      text += ")\n";
    }
    return text;
  }

 private:
  // A control object that left its idle value 1 is a command: record it,
  // carry it out on the output status, and idle the object again.
  bool Carry(int c, const std::string& oid, const char* what, int status) {
    RigCard& card = rig_.card(c);
    const std::optional<Value> v = card.Get(oid);
    if (!v.has_value()) unanswered_ = true;
    if (!v.has_value() || v->number == 1) return true;
    Command cmd{c, what, v->number, {}};
    for (const auto& controller : controllers_) cmd.journals.push_back(controller->Codes());
    commands_.push_back(cmd);
    return card.SetNumber(oid, 1) && card.SetNumber(kOutputStatus, status) &&
           (status == kOnLine || status == kOnBattery || card.SetNumber(kTimeOnBattery, 0));
  }

  // The controllers have power while any of the array's UPS units gives it.
  bool PowerControllers() {
    bool powered = false;
    for (const ArrayUps& a : kArrayUps) {
      const int s = Status(a.card);
      powered = powered || s == kOnLine || s == kOnBattery;
    }
    bool ok = true;
    for (auto& controller : controllers_) {
      if (powered) {
        ok = controller->PowerOn() && ok;
      } else {
        controller->PowerOff();
      }
    }
    return ok;
  }

  Rig& rig_;
  std::vector<std::unique_ptr<Controller>>& controllers_;
  std::vector<bool> mains_;
  std::vector<Command> commands_;
  bool unanswered_ = false;  // a card did not answer a read of the last step
};

// ---- helpers --------------------------------------------------------------------

std::string Tail(const std::string& text, size_t bytes = 12000) {
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// Syslog messages of one server that hold `what`.
int SyslogCount(RigServer& s, const std::string& what) {
  int n = 0;
  for (const test::SyslogLine& l : s.syslog()->Lines()) {
    n += l.message.find(what) != std::string::npos ? 1 : 0;
  }
  return n;
}

std::vector<int> CardsOf(const std::vector<Command>& commands) {
  std::vector<int> cards;
  for (const Command& c : commands) cards.push_back(c.card);
  return cards;
}

// The array's cards in the order the master's log names them after
// `marker` (each such line goes on with the SNMP index and "[name]").
std::vector<int> LoggedCards(const std::string& log, const std::string& marker) {
  std::vector<int> cards;
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const size_t open = log.find('[', at + marker.size());
    const size_t close = open == std::string::npos ? open : log.find(']', open);
    if (close == std::string::npos) break;
    const std::string name = log.substr(open + 1, close - open - 1);
    for (const ArrayUps& a : kArrayUps) {
      if (name == a.name) cards.push_back(a.card);
    }
  }
  return cards;
}

// The array's cards in warm-up order: ascending (on) or descending (off).
std::vector<int> WarmUpCards(bool ascending) {
  std::vector<ArrayUps> list(std::begin(kArrayUps), std::end(kArrayUps));
  std::sort(list.begin(), list.end(), [&](const ArrayUps& a, const ArrayUps& b) {
    return ascending ? a.warm_up < b.warm_up : a.warm_up > b.warm_up;
  });
  std::vector<int> cards;
  for (const ArrayUps& a : list) cards.push_back(a.card);
  return cards;
}

// The set on the rig: the servers, the cards with the plant that plays
// their UPS units, and the controllers the plant powers.
class StorageRoad : public ::testing::Test {
 protected:
  static constexpr int kWarned = 1;  // the controller that reports a warning

  StorageRoad() : StorageRoad(StorageSet()) {}
  explicit StorageRoad(RigOptions options) : rig_(std::move(options)) {
    for (int i = 0; i < kControllers; ++i) {
      controllers_.push_back(std::make_unique<Controller>(rig_, i));
    }
  }

  // Waits for `done`, playing the plant meanwhile.
  bool Until(const std::function<bool()>& done, int timeout_ms) {
    return test::WaitFor([&] { return plant_.Step() && done(); }, timeout_ms, 100);
  }
  int ArrayStatus(int status) const {
    int n = 0;
    for (const ArrayUps& u : kArrayUps) n += plant_.Status(u.card) == status;
    return n;
  }
  Controller& controller(int i) { return *controllers_.at(static_cast<size_t>(i)); }
  RigServer& master() { return rig_.server("srva"); }
  RigServer& other() { return rig_.server("srvb"); }
  // Syslog events of the master about controller i (they carry its address).
  int Events(int i) { return SyslogCount(master(), " " + controller(i).address()); }
  static std::string WarnedIndex() { return "[index=" + std::to_string(kWarned) + "]"; }
  std::string Dump() {
    std::string text = "plant:\n" + plant_.Dump();
    for (auto& c : controllers_) {
      text += "journal " + c->address() + ": " + CodesText(c->Codes()) + "\n";
    }
    return text + "srva log:\n" + Tail(master().Log()) + "\nsrvb log:\n" +
           Tail(other().Log(), 4000);
  }

  // The phases of the road.
  void BringUp();
  void MainsFailure();
  void PowerLossAndReturn();
  void WarmUp(size_t commands_before);

  Rig rig_;
  std::vector<std::unique_ptr<Controller>> controllers_;
  Plant plant_{rig_, controllers_};
};

// What the journals held when the first UPS was told to go: start, status
// polls, leave flush mode, once each, and no sleep flush.
void ExpectFlushedBefore(const Command& first_off, int controllers) {
  for (int i = 0; i < controllers; ++i) {
    const std::vector<int>& j = first_off.journals[static_cast<size_t>(i)];
    const auto start = std::find(j.begin(), j.end(), 0x80);
    ASSERT_NE(start, j.end()) << "controller " << i << ": " << CodesText(j);
    const auto poll = std::find(start, j.end(), 0xF0);
    ASSERT_NE(poll, j.end()) << "controller " << i << ": " << CodesText(j);
    EXPECT_NE(std::find(poll, j.end(), 0x90), j.end())
        << "controller " << i << ": " << CodesText(j);
    EXPECT_EQ(std::count(j.begin(), j.end(), 0x80), 1) << CodesText(j);
    EXPECT_EQ(std::count(j.begin(), j.end(), 0x90), 1) << CodesText(j);
    EXPECT_EQ(std::count(j.begin(), j.end(), 0x81), 0) << CodesText(j);
  }
}

// `lines` appear in `text` in this order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t from = 0;
  for (const std::string& line : lines) {
    const size_t at = text.find(line, from);
    ASSERT_NE(at, std::string::npos) << "[" << line << "] missing or out of order";
    from = at + line.size();
  }
}

std::string WarmUpLine(int card) {
  return " on:[" + std::string(kArrayUps[card].name) + "][WarmUpNumber=";
}

// The set runs: the master's storage monitor polls both controllers, and
// its action step runs.
void StorageRoad::BringUp() {
  ASSERT_TRUE(rig_.ok()) << rig_.error();
  ASSERT_TRUE(plant_.Step()) << "controllers did not start";
  ASSERT_TRUE(rig_.StartAll()) << rig_.error();
  ASSERT_TRUE(Until([&] {
    const std::string log = master().Log();
    return test::CountOf(log, "Zenthora first connect OK") == kControllers &&
           log.find(" I am Master or PowerFail Sub-Master. ready...") != std::string::npos;
  }, 60000)) << Dump();
}

// The mains fails: both servers shut down, the controllers flush (one of
// them reports a warning while it flushes), and only then the array's UPS
// units go off.
void StorageRoad::MainsFailure() {
  ASSERT_TRUE(plant_.MainsFails());
  bool warned = false;
  ASSERT_TRUE(Until([&] {
    const std::vector<int> codes = controller(kWarned).Codes();
    if (!warned && std::find(codes.begin(), codes.end(), 0x80) != codes.end()) {
      warned = controller(kWarned).SetWarning(true);
    }
    return ArrayStatus(kOff) == kCards && master().ShutdownCommands().size() == 1 &&
           other().ShutdownCommands().size() == 1;
  }, 150000)) << Dump();
  // The power failure's commands are counted (and the warm-up's told
  // apart from them) only once every one of them is in.
  ASSERT_TRUE(plant_.Settle()) << Dump();
  const std::vector<Command> offs = plant_.CommandsOf("off");
  ASSERT_FALSE(offs.empty());
  ExpectFlushedBefore(offs.front(), kControllers);
  // One switch-off per UPS, turnUpsOff (2), highest warm-up number first,
  // and nothing reached the cards before them. The order is the master's:
  // its commands come a second apart, and a plant step that is slow or
  // misses a read sees two of them at once, in card order.
  std::vector<int> off_cards = CardsOf(offs);
  std::sort(off_cards.begin(), off_cards.end());
  EXPECT_EQ(off_cards, std::vector<int>({0, 1, 2})) << Dump();
  for (const Command& c : offs) EXPECT_EQ(c.value, 2) << Dump();
  EXPECT_EQ(plant_.commands().front().what, "off") << Dump();
  const std::string log = master().Log();
  EXPECT_EQ(LoggedCards(log, " Zenthora UPS PowerFailOff =(SNMP)=> "), WarmUpCards(false))
      << Dump();
  // The master's log tells the same story: the warning came while the
  // flush was latched (1508), the flush ended before the first switch-off,
  // and the monitor stopped polling.
  ExpectInOrder(log, {" Zenthora state warning (disk cache) " + WarnedIndex(),
                      " <flash>Zenthora flash end...", " Zenthora UPS PowerFailOff =(SNMP)=>",
                      " Zenthora Status Porling Stop..."});
  EXPECT_EQ(test::CountOf(log, " <flash>Zenthora flash cancel OK"), kControllers);
  EXPECT_EQ(test::CountOf(log, " Zenthora CacheFlash end ["), kControllers);
  // Syslog: flush start (1506) and end (1507) for each controller, the
  // warning (1508) for one, no loss (1501).
  EXPECT_EQ(Events(0), 2);
  EXPECT_EQ(Events(kWarned), 3);
}

// The controllers lost their power with the last UPS, the servers with
// theirs (what the master wrote last is what it finds when it boots). The
// mains returns; the rig does not wire the servers to the cards: they boot
// as the mains returns. The warned controller still warns at power-on.
void StorageRoad::PowerLossAndReturn() {
  for (auto& c : controllers_) EXPECT_FALSE(c->powered());
  master().Kill();
  other().Kill();
  ASSERT_TRUE(test::WaitFor(
      [&] { return master().DaemonPids().empty() && other().DaemonPids().empty(); }, 5000));
  controller(kWarned).WarnAtPowerOn(true);
  ASSERT_TRUE(plant_.MainsReturns());
  EXPECT_EQ(ArrayStatus(kOff), kCards);
  ASSERT_TRUE(master().Restart()) << master().Log();
  ASSERT_TRUE(other().Restart()) << other().Log();
}

// The master switches the UPS units on, lowest warm-up number first, one
// at a time; then it waits while a controller reports a warning (1503)
// until the warning clears (1504).
void StorageRoad::WarmUp(size_t commands_before) {
  const auto booted = [&] {
    const std::string log = master().Log();
    return log.substr(log.rfind(kMainLoopLine));
  };
  ASSERT_TRUE(Until([&] {
    return ArrayStatus(kOnLine) == kCards &&
           booted().find("  waiting all Zenthora state OK...") != std::string::npos;
  }, 150000)) << Dump();
  EXPECT_EQ(booted().find("  all Zenthora state OK"), std::string::npos);
  ASSERT_TRUE(controller(kWarned).SetWarning(false));
  ASSERT_TRUE(Until([&] { return booted().find("  all Zenthora state OK") != std::string::npos; },
                    30000))
      << Dump();
  // A UPS is told again while the master has not yet read it on; the next
  // one only once it has.
  const std::vector<Command> ons(plant_.commands().begin() + static_cast<long>(commands_before),
                                 plant_.commands().end());
  std::vector<int> order = CardsOf(ons);
  order.erase(std::unique(order.begin(), order.end()), order.end());
  EXPECT_EQ(order, WarmUpCards(true)) << Dump();
  for (const Command& c : ons) EXPECT_EQ(c.what + std::to_string(c.value), "on2") << Dump();
  const std::string after = booted();
  std::vector<std::string> story;
  for (int card : WarmUpCards(true)) story.push_back(WarmUpLine(card));
  story.push_back(" Zenthora state restore " + WarnedIndex());
  story.push_back("  all Zenthora state OK");
  ExpectInOrder(after, story);
  // The booted master found the controllers silent (1501 each) until the
  // first UPS gave them power (1502 each); they are polled anew, and
  // nothing flushes.
  for (int i = 0; i < kControllers; ++i) {
    const std::string index = "[index=" + std::to_string(i) + "]";
    ExpectInOrder(after, {" Zenthora cannot get status..." + index,
                          WarmUpLine(WarmUpCards(true)[0]), " Zenthora connect " + index});
    const std::vector<int> codes = controller(i).Codes();
    EXPECT_EQ(codes.back(), 0xF0) << CodesText(codes);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x80), 1) << CodesText(codes);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x81), 0) << CodesText(codes);
  }
  ExpectInOrder(after, {" Zenthora state warning (normal) " + WarnedIndex(),
                        " Zenthora state restore " + WarnedIndex()});
  EXPECT_EQ(Events(0), 4);
  EXPECT_EQ(Events(kWarned), 7);
}

TEST_F(StorageRoad, MainsFailureFlushesTheArrayBeforeItsUpsGoesAndPowerReturnsInWarmUpOrder) {
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(BringUp());
  ASSERT_NO_FATAL_FAILURE(MainsFailure());
  const size_t commands_before = plant_.commands().size();
  ASSERT_NO_FATAL_FAILURE(PowerLossAndReturn());
  ASSERT_NO_FATAL_FAILURE(WarmUp(commands_before));
  // Nobody shut down twice.
  EXPECT_EQ(master().ShutdownCommands().size(), 1u);
  EXPECT_EQ(other().ShutdownCommands().size(), 1u);
  std::printf("storage road in %lld s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count()));
}

// ---- a card that refuses its switch-off ----------------------------------------------

// stor1: second in the switch-off order, second in the switch-on order.
constexpr int kRefusingCard = 0;

// The storage set with stor1's card refusing a SET of its switch-off
// object until the test lets it take one.
RigOptions RefusingCardSet() {
  RigOptions o = StorageSet();
  o.card_objects.resize(kCards);
  o.card_objects[kRefusingCard] = {{kUpsOff, Value::Integer(1), false}};
  return o;
}

class RefusingCardRoad : public StorageRoad {
 protected:
  RefusingCardRoad() : StorageRoad(RefusingCardSet()) {}
};

// The mains fails and stor1's card refuses its switch-off for longer than
// the master tries it, then takes commands again. The controllers were flushed once, before every
// command that switches a unit; the other units went off; the master and
// the other server each shut down once (the master's wait for its feeding
// ended); when the mains returns the array's power-on brings the units
// that went off back, lowest warm-up number first, and nothing flushes.
TEST_F(RefusingCardRoad, ACardThatRefusesItsSwitchOffIsLeftOnAndThePowerOnStillComes) {
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(BringUp());
  ASSERT_TRUE(plant_.MainsFails());
  const std::string refused = " Zenthora UPS Off refused, left on ";
  const std::string switch_off = " Zenthora UPS PowerFailOff =(SNMP)=> ";
  const auto shut_down = [&] {
    return master().ShutdownCommands().size() == 1 && other().ShutdownCommands().size() == 1;
  };
  // The card takes commands again once both servers have shut down, or
  // once it has refused three times as many switch-offs as the master may
  // send it, whichever comes first.
  const auto refusals = [&] {
    const std::vector<int> cards = LoggedCards(master().Log(), switch_off);
    return std::count(cards.begin(), cards.end(), kRefusingCard);
  };
  bool accepts = false;
  ASSERT_TRUE(Until([&] {
    if (!accepts && (shut_down() || refusals() >= 6)) {
      accepts = rig_.card(kRefusingCard).SetWritable(kUpsOff, true);
    }
    return accepts && plant_.Status(1) == kOff && plant_.Status(2) == kOff && shut_down();
  }, 150000)) << Dump();
  ASSERT_TRUE(plant_.Settle()) << Dump();

  const std::string log = master().Log();
  EXPECT_EQ(test::CountOf(log, refused), 1) << Dump();
  // One round over the units in the warm-up order (3, 1, 2 by card), then
  // one more for the refusing card; then it is left on.
  EXPECT_EQ(LoggedCards(log, switch_off), std::vector<int>({2, kRefusingCard, 1, kRefusingCard}))
      << Dump();
  EXPECT_EQ(LoggedCards(log, refused), std::vector<int>({kRefusingCard})) << Dump();
  ExpectInOrder(log, {" <flash>Zenthora flash end...", refused});
  std::vector<int> off_cards = CardsOf(plant_.CommandsOf("off"));
  std::sort(off_cards.begin(), off_cards.end());
  EXPECT_EQ(off_cards, std::vector<int>({1, 2})) << Dump();
  // Every command that took a unit's output away came after the flush:
  // the master's own power-fail off at its shutdown included, which the
  // refusing card, taking commands again, carried out.
  for (const Command& c : plant_.commands()) {
    if (c.what == "on") continue;
    SCOPED_TRACE("card" + std::to_string(c.card) + " " + c.what);
    ExpectFlushedBefore(c, kControllers);
  }
  const size_t commands_before = plant_.commands().size();

  // The servers lose their power; the mains returns and they boot.
  master().Kill();
  other().Kill();
  ASSERT_TRUE(test::WaitFor(
      [&] { return master().DaemonPids().empty() && other().DaemonPids().empty(); }, 5000));
  ASSERT_TRUE(plant_.MainsReturns());
  ASSERT_TRUE(master().Restart()) << master().Log();
  ASSERT_TRUE(other().Restart()) << other().Log();
  const auto booted = [&] {
    const std::string text = master().Log();
    return text.substr(text.rfind(kMainLoopLine));
  };
  ASSERT_TRUE(Until([&] {
    return ArrayStatus(kOnLine) == kCards &&
           booted().find("  all Zenthora state OK") != std::string::npos;
  }, 150000)) << Dump();
  const std::vector<Command> ons(plant_.commands().begin() + static_cast<long>(commands_before),
                                 plant_.commands().end());
  std::vector<int> order = CardsOf(ons);
  order.erase(std::unique(order.begin(), order.end()), order.end());
  EXPECT_EQ(order, std::vector<int>({1, 2})) << "the unit left on needs no switch-on\n" << Dump();
  for (const Command& c : ons) EXPECT_EQ(c.what + std::to_string(c.value), "on2") << Dump();
  for (int i = 0; i < kControllers; ++i) {
    const std::vector<int> codes = controller(i).Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x80), 1) << CodesText(codes);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x81), 0) << CodesText(codes);
  }
  EXPECT_EQ(master().ShutdownCommands().size(), 1u);
  EXPECT_EQ(other().ShutdownCommands().size(), 1u);
  std::printf("refusing-card road in %lld s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count()));
}

}  // namespace
}  // namespace tarvex::rig
