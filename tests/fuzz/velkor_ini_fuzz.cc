// velkor_ini_fuzz.cc - the INI harness (ini_fuzz.cc) built with the UPS
// library's code, so under the libraries' key rule.
#include "ini_fuzz.cc"
