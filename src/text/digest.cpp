/*
 * Hashes the whole input in one OpenSSL call and spells each digest byte as two hex digits.
 */
#include "text/digest.h"

#include <openssl/evp.h>

namespace corvane::text {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0x3A gives "3a", byte 0x05 gives "05".
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace corvane::text
