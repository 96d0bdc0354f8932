/*
 * Hashes a message by padding a copy of it to whole 64-byte blocks and folding these, one after
 * another, into eight 32-bit words with compress; digestOf then writes the words out as bytes.
 * HMAC is one such hash inside another, each led by a key block from paddedKey. PBKDF2 makes its
 * first HMAC that general way, since the salt may have any length, and the later ones from two
 * saved states, as their message is just a 32-byte digest. No state outlives a call.
 */
#include "texts/sha256.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <tuple>

namespace gsm {

namespace {

constexpr std::array<std::uint32_t, 64> roundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::size_t blockSize = 64;

using State = std::array<std::uint32_t, 8>;
using Block = std::array<std::uint8_t, blockSize>;

constexpr State initialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// bits must be 1 to 31: at 0 the left shift would be by 32, undefined for a 32-bit value.
std::uint32_t rotateRight(std::uint32_t value, int bits) {
    return (value >> bits) | (value << (32 - bits));
}

// Updates state in place, so blocks must come in message order; block must point at 64 readable
// bytes.
void compress(State& state, const std::uint8_t* block) {
    std::array<std::uint32_t, 64> w{};
    // Big-endian on any host: bytes 61 62 63 80 give 0x61626380.
    for (std::size_t i = 0; i < 16; ++i)
        w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
               std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
    for (std::size_t i = 16; i < 64; ++i) {
        const std::uint32_t s0 =
            rotateRight(w[i - 15], 7) ^ rotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 =
            rotateRight(w[i - 2], 17) ^ rotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    State v = state;
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint32_t s1 =
            rotateRight(v[4], 6) ^ rotateRight(v[4], 11) ^ rotateRight(v[4], 25);
        const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const std::uint32_t t1 = v[7] + s1 + choice + roundConstants[i] + w[i];
        const std::uint32_t s0 =
            rotateRight(v[0], 2) ^ rotateRight(v[0], 13) ^ rotateRight(v[0], 22);
        const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        // The whole list is computed from the old v before it is assigned, so no word is
        // overwritten while still needed.
        v = {t1 + s0 + majority, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    // Without adding the state from before the rounds, they could be run backwards from the
    // result.
    for (std::size_t i = 0; i < 8; ++i)
        state[i] += v[i];
}

std::string_view asText(const Digest& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

Digest digestOf(const State& state) {
    Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

// The key's two padded blocks absorbed once, so that each HMAC of a digest costs two
// compressions: PBKDF2's rounds are the whole cost of checking the PIN guard.
struct KeyedStates {
    State inner = initialState;
    State outer = initialState;
};

constexpr std::uint8_t innerPad = 0x36;
constexpr std::uint8_t outerPad = 0x5c;

// HMAC's key block (the key, hashed when longer than a block, padded with zeros), each byte
// XORed with pad.
Block paddedKey(std::string_view key, std::uint8_t pad) {
    Block block{};
    // A key of 64 bytes is used as it is, one of 65 becomes its 32-byte digest; an empty key
    // leaves only pad bytes.
    if (key.size() > blockSize) {
        const Digest digest = sha256(key);
        std::copy(digest.begin(), digest.end(), block.begin());
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }
    for (std::uint8_t& byte : block)
        byte = static_cast<std::uint8_t>(byte ^ pad);
    return block;
}

std::string blockText(const Block& block) {
    // The size is given because a block may hold zeros: a '6' in the key XORed with 0x36 is one.
    return {reinterpret_cast<const char*>(block.data()), block.size()};
}

KeyedStates keyedStates(std::string_view key) {
    KeyedStates states;
    compress(states.inner, paddedKey(key, innerPad).data());
    compress(states.outer, paddedKey(key, outerPad).data());
    return states;
}

// SHA-256 of one absorbed block followed by a digest: the digest, its padding and a length of
// 96 bytes fill the last block.
Digest digestAfterBlock(State state, const Digest& message) {
    Block last{};
    std::copy(message.begin(), message.end(), last.begin());
    last[message.size()] = 0x80;
    // (64 + 32) * 8 is 768, or 0x0300: two bytes hold it, and the six above them stay zero.
    constexpr std::uint64_t bits = (blockSize + std::tuple_size<Digest>::value) * 8;
    last[blockSize - 2] = static_cast<std::uint8_t>(bits >> 8);
    last[blockSize - 1] = static_cast<std::uint8_t>(bits);
    // Changes only this function's copy, so the caller's saved state serves the next round too.
    compress(state, last.data());
    return digestOf(state);
}

} // namespace

Digest sha256(std::string_view data) {
    State state = initialState;
    std::string padded(data);
    padded.push_back('\x80');
    // Leaves 8 bytes for the length: 55 bytes of data still fit one block, 56 take a second.
    while (padded.size() % blockSize != blockSize - 8)
        padded.push_back('\0');
    const std::uint64_t bits = std::uint64_t{data.size()} * 8;
    for (int shift = 56; shift >= 0; shift -= 8)
        padded.push_back(static_cast<char>(bits >> shift));
    for (std::size_t pos = 0; pos < padded.size(); pos += blockSize)
        compress(state, reinterpret_cast<const std::uint8_t*>(padded.data() + pos));
    return digestOf(state);
}

Digest hmacSha256(std::string_view key, std::string_view message) {
    const std::string inner = blockText(paddedKey(key, innerPad)) + std::string(message);
    return sha256(blockText(paddedKey(key, outerPad)) + std::string(asText(sha256(inner))));
}

Digest pbkdf2Sha256(std::string_view password, std::string_view salt, std::uint32_t iterations) {
    const KeyedStates states = keyedStates(password);
    // The block number 1, big-endian; without the length 4 the literal would end at its first
    // zero.
    Digest u = hmacSha256(password, std::string(salt) + std::string("\0\0\0\1", 4));
    Digest result = u;
    // u is already the first iteration, so an iterations of 0 gives the same result as 1.
    for (std::uint32_t round = 1; round < iterations; ++round) {
        u = digestAfterBlock(states.outer, digestAfterBlock(states.inner, u));
        for (std::size_t i = 0; i < result.size(); ++i)
            result[i] ^= u[i];
    }
    return result;
}

} // namespace gsm
