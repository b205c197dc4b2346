#pragma once

namespace kesu {
// Builds the application and runs its event loop; returns the exit status.
int run();
}  // namespace kesu
