// gex_standin - stands in for the VM manager's maintenance-mode program in
// tests. Appends one record per run to the file named by GEX_STANDIN_LOG:
// "argc=N\n", then every argument after the program name as
// "<length>:<bytes>\n", so any byte of an argument survives. Exits with
// GEX_STANDIN_EXIT_<second argument> (the verb: GET, ON, OFF) when set, else
// GEX_STANDIN_EXIT, else 0. GEX_STANDIN_SLEEP_MS makes it wait first.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
  std::string record = "argc=" + std::to_string(argc - 1) + "\n";
  for (int i = 1; i < argc; ++i) {
    record += std::to_string(strlen(argv[i])) + ":" + argv[i] + "\n";
  }
  if (const char* log = getenv("GEX_STANDIN_LOG")) {
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (write(fd, record.data(), record.size()) < 0) return 99;
      close(fd);
    }
  }
  if (const char* ms = getenv("GEX_STANDIN_SLEEP_MS")) {
    const long n = atol(ms);
    timespec ts{n / 1000, (n % 1000) * 1000000};
    nanosleep(&ts, nullptr);
  }
  const char* status = nullptr;
  if (argc > 2) status = getenv((std::string("GEX_STANDIN_EXIT_") + argv[2]).c_str());
  if (status == nullptr) status = getenv("GEX_STANDIN_EXIT");
  return status != nullptr ? atoi(status) : 0;
}
