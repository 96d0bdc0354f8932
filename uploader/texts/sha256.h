// SHA-256 (FIPS 180-4) and PBKDF2 with HMAC-SHA-256 (RFC 8018), for the one secret the uploader
// keeps on disk in a form that does not give it away: a refused SIM PIN.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace gsm {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);

Digest hmacSha256(std::string_view key, std::string_view message);

// The first 32 bytes of PBKDF2-HMAC-SHA-256 of the password with the salt.
Digest pbkdf2Sha256(std::string_view password, std::string_view salt, std::uint32_t iterations);

} // namespace gsm
