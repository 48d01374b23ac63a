/*
 * Pins the SHA-256 helper to two known digests and to input with a NUL inside.
 */
#include "text/digest.h"

#include <gtest/gtest.h>

namespace corvane::text {
namespace {

TEST(Digest, Sha256HexIsTheStandardDigestInLowerCase) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(std::string_view{"a\0b", 3}).size(), 64u);
    // A hash that stopped at the NUL would equal that of "a".
    EXPECT_NE(sha256_hex(std::string_view{"a\0b", 3}), sha256_hex("a"));
}

}  // namespace
}  // namespace corvane::text
