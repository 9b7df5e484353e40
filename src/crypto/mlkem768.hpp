#pragma once
// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation with the standard
// byte encodings. The deterministic entry points take their seeds as arguments (for known-
// answer tests); the others draw them from the operating system's random source.
//
// Decapsulation runs in constant time with respect to the decapsulation key and the message:
// a ciphertext that fails re-encryption yields the implicit-rejection key J(z || c) instead of
// an error, chosen by a branch-free select.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/bytes.hpp"

namespace qvx::crypto::mlkem768 {

inline constexpr std::size_t encaps_key_size = 1184;
inline constexpr std::size_t decaps_key_size = 2400;
inline constexpr std::size_t ciphertext_size = 1088;
inline constexpr std::size_t shared_secret_size = 32;
inline constexpr std::size_t seed_size = 32;

using EncapsKey = std::array<std::uint8_t, encaps_key_size>;
using Ciphertext = std::array<std::uint8_t, ciphertext_size>;
using DecapsKey = Secret<decaps_key_size>;
using SharedSecret = Secret<shared_secret_size>;
using Seed = std::span<const std::uint8_t, seed_size>;

struct KeyPair {
  EncapsKey ek;
  DecapsKey dk;
};

struct Encapsulation {
  Ciphertext ct;
  SharedSecret key;
};

// ML-KEM.KeyGen_internal(d, z).
void keygen(Seed d, Seed z, EncapsKey& ek, DecapsKey& dk);
// ML-KEM.KeyGen with fresh seeds.
KeyPair keygen();

// The encapsulation-key input check: every 12-bit coefficient of the key is below q.
bool check_encaps_key(std::span<const std::uint8_t, encaps_key_size> ek);

// The decapsulation-key input check: the embedded hash matches the embedded encapsulation key.
bool check_decaps_key(const DecapsKey& dk);

// ML-KEM.Encaps_internal(ek, m). nullopt when `ek` fails check_encaps_key.
std::optional<Encapsulation> encaps(std::span<const std::uint8_t, encaps_key_size> ek, Seed m);
// ML-KEM.Encaps with a fresh message.
std::optional<Encapsulation> encaps(std::span<const std::uint8_t, encaps_key_size> ek);

// ML-KEM.Decaps_internal(dk, c). `dk` is trusted (produced by keygen).
void decaps(const DecapsKey& dk, std::span<const std::uint8_t, ciphertext_size> ct,
            SharedSecret& key);

}  // namespace qvx::crypto::mlkem768
