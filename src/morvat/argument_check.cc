// argument_check.cc - the argument vector is checked against cmd_argc
// before any entry is read: a front end that passes a short vector must get
// the invalid-argument answer, not a read past its end.
#include "argument_check.h"

#include <cstring>

namespace tarvex::morvat {

const char* ArgAt(int argc, char** argv, int i) {
  if (argv == nullptr || i < 0 || i >= argc) return nullptr;
  return argv[i];
}

ArgSelection SelectCommand(int argc, char** argv) {
  ArgSelection selection;
  const char* verb_text = ArgAt(argc, argv, 1);
  if (verb_text == nullptr) return selection;
  selection.verb = ParseVerb(verb_text);
  if (selection.verb == Verb::kUnknown) {
    selection.status = ArgStatus::kInvalidCommand;
    return selection;
  }
  const char* name = ArgAt(argc, argv, 2);
  if (name == nullptr) return selection;
  selection.command = FindCommand(selection.verb, name);
  if (selection.command == nullptr) {
    selection.status = ArgStatus::kInvalidCommand;
    return selection;
  }
  for (int i = 3; i < selection.command->min_argc; ++i) {
    if (ArgAt(argc, argv, i) == nullptr) return selection;
  }
  selection.status = ArgStatus::kOk;
  return selection;
}

BoundedText Bounded(const char* text) {
  BoundedText out;
  if (text == nullptr) text = "(null)";
  size_t len = strnlen(text, kMaxText);
  memcpy(out.text, text, len);
  out.text[len] = '\0';
  return out;
}

}  // namespace tarvex::morvat
