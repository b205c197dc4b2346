#pragma once
// A short stable digest of the inventory's slow-changing readings: a verdict
// is measured again only when it changes (or the model does).
#include <cstdint>
#include <string>
#include <string_view>

#include "probe/sysinfo.h"

namespace kesu {

// FNV-1a, 64 bit.
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t state = 0xcbf29ce484222325ull);

// The reading's text form, e.g. `Estimated { value: "6.1.0", why: "w" }`.
std::string reading_text(const Reading<std::string>& r);
std::string reading_text(const Reading<std::uint32_t>& r);
std::string reading_text(const Reading<std::uint64_t>& r);
std::string reading_text(const Reading<std::vector<std::string>>& r);

// 16 lower-case hexadecimal digits.
std::string hardware_fingerprint(const MachineInventory& inv);

}  // namespace kesu
