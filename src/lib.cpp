#include "lib.h"

namespace kesu {
int run() { return 1; }
}  // namespace kesu
