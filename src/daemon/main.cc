// tarvexd: the daemon and its own control command.
#include "command_line.h"

int main(int argc, char** argv) { return tarvex::daemon::RunCommandLine(argc, argv); }
