// morvat_cli - the test front end of the command library: hands its own
// argument vector to YrSnmpCmd, which prints the values on standard error,
// and reports the call's result on standard output and in the exit status.
//   morvat_cli -GET -UPS_POW_STATUS 127.0.0.1:16161 public
#include <cstdio>

#include "morvat.h"

int main(int argc, char** argv) {
  const int result = YrSnmpCmd(argc, argv);
  printf("YrSnmpCmd: %d\n", result);
  return result;
}
