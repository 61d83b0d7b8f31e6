// command_table.h - the fixed commands of the command library: which UPS
// card objects each one reads or writes, under which print names and types.
// Owns: constant data only.
// Threads: any.
// Errors: FindCommand returns nullptr for an unknown verb/command pair.
#pragma once

#include <span>
#include <string_view>

namespace tarvex::morvat {

struct CommandObject {
  const char* print_name;  // what the returned value is printed under
  const char* oid;         // scalar instance under the UPS card MIB (ends ".0")
  char type;               // net-snmp type letter of snmp_add_var
};

struct Command {
  const char* verb;  // "-GET" or "-SET"
  const char* name;  // "-UPS_POW_STATUS", "-UPS_OFF", ...
  std::span<const CommandObject> objects;
  // The value every object of a SET is given; nullptr: object k takes the
  // command-line entry kFirstValueArg + k.
  const char* fixed_value;
  int min_argc;  // entries the argument vector must hold (argv[0] included)
};

inline constexpr int kFirstValueArg = 5;
inline constexpr int kMinArgc = 5;

enum class Verb { kGet, kSet, kUnknown };

Verb ParseVerb(std::string_view text);
const Command* FindCommand(Verb verb, std::string_view name);
std::span<const Command> AllCommands();

}  // namespace tarvex::morvat
