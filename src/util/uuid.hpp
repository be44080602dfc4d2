// Version-4 UUIDs from the system's random bytes.
#pragma once

#include <string>

namespace nightloom {

/// A random (version 4, variant 1) UUID in its lower-case 8-4-4-4-12 text form.
[[nodiscard]] std::string new_uuid_v4();

/// Fills `out` with `n` bytes from the kernel's random source; false if none could be read.
[[nodiscard]] bool system_random_bytes(void* out, std::size_t n);

}  // namespace nightloom
