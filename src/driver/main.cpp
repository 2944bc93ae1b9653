// The brindlex applier: the driver's run with the process's arguments.
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return brindlex::run_brindlex(std::move(args));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    brindlex::report_error("calloc");
    return 1;
  }
}
