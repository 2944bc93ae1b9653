// The brindlex applier: the driver's run with the process's arguments.
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  try {
    return brindlex::run_brindlex(brindlex::program_arguments(argc, argv));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    brindlex::report_error("calloc");
    return 1;
  }
}
