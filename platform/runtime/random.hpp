#pragma once
// The system's random source and what is drawn from it.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace runtime {

// Fills out completely from the kernel's random call (getrandom), falling
// back to /dev/urandom when the call is missing, refused or short. Waits
// without limit for the kernel's pool; the first read of the process that
// has waited 60 seconds writes one warning line to standard error. The error
// is the system's own text.
std::expected<void, std::string> readRandom(std::span<std::uint8_t> out);

using Uuid = std::array<std::uint8_t, 16>;

// A version-4 UUID (RFC 4122 variant) from readRandom.
std::expected<Uuid, std::string> newUuid();

}  // namespace runtime
