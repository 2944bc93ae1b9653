#include "driver/applier_mark.h"

namespace brindlex {

void keep_applier_mark() {
  // A store the compiler must make: the text's address, and so the text,
  // stay in the program.
  const char* volatile mark = kApplierMark;
  (void)mark;
}

}  // namespace brindlex
