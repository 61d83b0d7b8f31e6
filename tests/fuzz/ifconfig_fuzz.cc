// ifconfig_fuzz.cc - libFuzzer harness of the parser of the saved
// `ifconfig` output (data/.ifconfig) and of the two answers built from it.
//
// GetIpconfigInfo refreshes the file by running ifconfig first, so the
// harness takes the steps after that refresh: the file read back, the
// parse, the list form into a buffer of the caller's size and the fixed
// eth0 form. Input: two bytes of buffer size (1-1024 for the list, at least
// 48 for the fixed form), then the file's bytes (either format).
// Checks: every interface has a name without blanks, no text holds a line
// feed; the list form fits its buffer with the 20-byte margin, is a run of
// "TAG=value," items and is marked full whenever an item was left out; the
// fixed form writes nothing past its 48 bytes and leaves byte 47 zero.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "ifconfig_info.h"
#include "install_root.h"

namespace {

using namespace tarvex::daemon;

bool HasLineEnd(const std::string& s) { return s.find('\n') != std::string::npos; }

size_t Items(const std::vector<InterfaceInfo>& list) {
  size_t n = 0;
  for (const InterfaceInfo& i : list) n += !i.mac.empty() + !i.ip.empty() + !i.mask.empty();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::fuzz::UsePrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int list_size = 1 + ((data[0] | data[1] << 8) & 1023);
  const int fixed_size = 48 + (data[1] >> 2);
  const std::string path = tarvex::DataPath(kIfconfigFile);
  if (!WriteWholeFile(path, std::string(reinterpret_cast<const char*>(data) + 2, size - 2))) {
    abort();
  }
  std::string text;
  if (!ReadWholeFile(path, &text) || text.size() != size - 2) abort();

  const std::vector<InterfaceInfo> list = ParseIfconfig(text);
  for (const InterfaceInfo& i : list) {
    if (i.name.find_first_of(" \t") != std::string::npos) abort();
    if (HasLineEnd(i.name) || HasLineEnd(i.mac) || HasLineEnd(i.ip) || HasLineEnd(i.mask)) abort();
  }

  bool full = false;
  const std::string listed = FormatInterfaceList(list, list_size, &full);
  if (!listed.empty() && static_cast<int>(listed.size()) + 20 > list_size - 1) abort();
  // Values are words of the file; one that holds a comma cannot be told
  // apart in the list form, so the count is checked without them.
  bool comma_in_value = false;
  for (const InterfaceInfo& i : list) {
    comma_in_value = comma_in_value || (i.mac + i.ip + i.mask).find(',') != std::string::npos;
  }
  size_t items = 0;
  for (size_t at = 0; !comma_in_value && at < listed.size(); ++items) {
    const size_t comma = listed.find(',', at);
    if (comma == std::string::npos) abort();
    const std::string_view item(listed.data() + at, comma - at);
    if (item.rfind("MAC=", 0) != 0 && item.rfind("IP=", 0) != 0 && item.rfind("MASK=", 0) != 0) {
      abort();
    }
    at = comma + 1;
  }
  if (!comma_in_value && !full && items != Items(list)) abort();
  // The caller's copy into its buffer.
  auto out = std::make_unique<char[]>(static_cast<size_t>(list_size));
  snprintf(out.get(), static_cast<size_t>(list_size), "%s", listed.c_str());

  auto fixed = std::make_unique<char[]>(static_cast<size_t>(fixed_size));
  memset(fixed.get(), 0, static_cast<size_t>(fixed_size));
  if (FormatFixedForm(list, fixed.get(), fixed_size)) {
    if (fixed[47] != '\0') abort();
    for (int i = 48; i < fixed_size; ++i) {
      if (fixed[i] != '\0') abort();
    }
  }
  return 0;
}
