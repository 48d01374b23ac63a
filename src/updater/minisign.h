#pragma once

// Minisign public keys and signatures, and their verification (Ed25519 over
// the data, or over its BLAKE2b-512 hash for prehashed signatures, plus the
// global signature over the signature and its trusted comment).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    enum class Algorithm { ed25519, prehashed };  // "Ed" and "ED"
    Algorithm algorithm = Algorithm::prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment{};  // without the "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

enum class Error {
    bad_public_key,  // not a minisign public key
    bad_signature,   // not a minisign signature
    wrong_key,       // signed with another key than ours
    invalid,         // the signature does not match the data
    invalid_global,  // the trusted comment or the signature was altered
    unreadable,      // the signed file could not be read
};
[[nodiscard]] std::string_view to_message(Error error);

// The key file's text, its Base64 (how the program holds its built-in key),
// or the key's own Base64 line.
[[nodiscard]] std::expected<PublicKey, Error> parse_public_key(std::string_view text);
// The .minisig file's text or its Base64.
[[nodiscard]] std::expected<Signature, Error> parse_signature(std::string_view text);

[[nodiscard]] std::expected<void, Error> verify(const PublicKey& key, const Signature& signature, std::string_view data);
// Prehashed signatures are checked while the file is read in pieces; the
// older whole-data form reads the file into memory.
[[nodiscard]] std::expected<void, Error> verify_file(const PublicKey& key, const Signature& signature,
                                                     const std::filesystem::path& file);

// Strict Base64 (padding required, line breaks allowed); none on bad input.
[[nodiscard]] std::expected<std::string, Error> decode_base64(std::string_view text);

}  // namespace corvane::updater::minisign
