/*
 * Turns minisign key and signature texts into fixed-size byte arrays and checks data against them
 * with OpenSSL. Both parsers first bring their input to its plain line form, then decode the
 * Base64 lines strictly and copy the bytes out by offset. The two verify functions differ in where
 * the data comes from; both end in verify_message, which gets either the data itself or its raw
 * BLAKE2b digest. Nothing is kept between calls, and a failed step is returned as an Error.
 */
#include "updater/minisign.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "text/trim.h"

namespace corvane::updater::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// 64 KiB per read, so hashing a file takes the same small buffer whatever the file's size.
constexpr std::size_t read_piece = 1 << 16;

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct EncodeCtxDeleter {
    void operator()(EVP_ENCODE_CTX* ctx) const { EVP_ENCODE_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// The views point into text, which must outlive the result. Empty lines at the end are dropped and
// inner ones kept, so "a\r\n\nb\n\n" gives "a", "" and "b", and the callers' line counts ignore
// trailing newlines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text::trim_end(text.substr(0, end), "\r"));
        // Without this break the loop would not end: npos + 1 wraps to 0, and nothing would be
        // removed from text.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// The signature pointer must have 64 readable bytes. A failed setup step gives false just like a
// mismatch, so an error cannot pass as a match.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey{
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size())};
    if (!pkey) return false;
    MdCtx ctx{EVP_MD_CTX_new()};
    // Ed25519 does its own hashing, so no digest type is given and the message has to go in as a
    // whole in one call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // A mismatch gives 0 and other errors may give a negative value, so the result is compared
    // with 1 and not used as a truth value.
    return EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// BLAKE2b-512 fed piece by piece.
class Blake2b {
public:
    Blake2b() : ctx_{EVP_MD_CTX_new()} {
        ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr) == 1;
    }
    void update(const void* data, std::size_t size) {
        ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1;
    }
    // Gives the raw digest bytes, 64 of them, not hex. The context is used up afterwards, so an
    // object serves for one hash.
    [[nodiscard]] std::optional<std::string> finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(digest), size);
    }

private:
    MdCtx ctx_;
    // Once a step fails this stays false: later updates are skipped and finish returns nothing, so
    // callers need to check only at the end.
    bool ok_ = false;
};

// The key id is compared first so that a foreign key is reported as wrong_key instead of invalid.
// It only picks the error; acceptance rests on both signatures below.
std::expected<void, Error> verify_message(const PublicKey& key, const Signature& signature, std::string_view message) {
    if (signature.key_id != key.key_id) return std::unexpected(Error::wrong_key);
    if (!ed25519_verify(key.key, signature.signature.data(), message)) return std::unexpected(Error::invalid);
    // The global signature covers the 64 signature bytes followed directly by the comment text
    // without its prefix, so a 10-byte comment makes a 74-byte message.
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global += signature.trusted_comment;
    if (!ed25519_verify(key.key, signature.global_signature.data(), global))
        return std::unexpected(Error::invalid_global);
    return {};
}

}  // namespace

std::string_view to_message(Error error) {
    switch (error) {
    case Error::bad_public_key: return "the public key is not a minisign public key";
    case Error::bad_signature: return "the signature is not a minisign signature";
    case Error::wrong_key: return "the signature was made with another key";
    case Error::invalid: return "the signature does not match the file";
    case Error::invalid_global: return "the signature's trusted comment does not match";
    case Error::unreadable: return "the signed file could not be read";
    }
    return "unknown signature failure";
}

std::expected<std::string, Error> decode_base64(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\n' && c != '\r') clean += c;
    if (clean.empty() || clean.size() % 4 != 0) return std::unexpected(Error::bad_signature);
    // OpenSSL's decoder skips blanks and stops at a '-' (its PEM end marker);
    // strict means each character is Base64, padding only at the end, and no
    // stray bits before it.
    const std::size_t data_end = clean.find_last_not_of('=') + 1;
    // For input made only of '=', find_last_not_of gives npos, data_end wraps to 0 and the padding
    // is the whole size, at least 4. That is refused next, so data_end - 1 below stays in range.
    const std::size_t padding = clean.size() - data_end;
    if (padding > 2) return std::unexpected(Error::bad_signature);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < data_end; ++i)
        if (alphabet.find(clean[i]) == std::string_view::npos) return std::unexpected(Error::bad_signature);
    if (padding > 0) {
        // One '=' leaves 2 unused bits in the last character, two leave 4, and they must be zero.
        // "TQ==" passes since Q is 16 (binary 010000); "TR==" is refused since R is 17.
        const auto last = alphabet.find(clean[data_end - 1]);
        if ((last & (padding == 1 ? 0x03 : 0x0f)) != 0) return std::unexpected(Error::bad_signature);
    }
    std::unique_ptr<EVP_ENCODE_CTX, EncodeCtxDeleter> ctx{EVP_ENCODE_CTX_new()};
    if (!ctx) return std::unexpected(Error::bad_signature);
    EVP_DecodeInit(ctx.get());
    std::string out(clean.size() / 4 * 3 + 3, '\0');
    int written = 0;
    auto* dest = reinterpret_cast<unsigned char*>(out.data());
    // 0 and 1 both mean success here, 0 once padding has closed the data, so only a negative
    // result is an error.
    if (EVP_DecodeUpdate(ctx.get(), dest, &written, reinterpret_cast<const unsigned char*>(clean.data()),
                         static_cast<int>(clean.size())) < 0)
        return std::unexpected(Error::bad_signature);
    int tail = 0;
    if (EVP_DecodeFinal(ctx.get(), dest + written, &tail) != 1) return std::unexpected(Error::bad_signature);
    out.resize(static_cast<std::size_t>(written + tail));
    // Each group of four gives three bytes, less the padding: 100 characters with one '=' must
    // give 74 bytes.
    if (out.size() != clean.size() / 4 * 3 - padding) return std::unexpected(Error::bad_signature);
    return out;
}

std::expected<PublicKey, Error> parse_public_key(std::string_view text) {
    std::string file_text{text};
    if (!text.starts_with(untrusted_prefix)) {
        auto decoded = decode_base64(text);
        if (!decoded) return std::unexpected(Error::bad_public_key);
        // Either the Base64 of the whole key file, or the key line itself.
        if (decoded->starts_with(untrusted_prefix)) {
            file_text = std::move(*decoded);
        } else {
            // A bare key line gets an empty comment line in front, so that all input forms go
            // through the same two-line check.
            file_text.assign(untrusted_prefix);
            file_text += '\n';
            file_text.append(text);
        }
    }
    const auto lines = lines_of(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) return std::unexpected(Error::bad_public_key);
    auto raw = decode_base64(text::trim_end(lines[1], " \t"));
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key; the copies below
    // rely on this size.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::unexpected(Error::bad_public_key);
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<Signature, Error> parse_signature(std::string_view text) {
    std::string file_text{text};
    if (!text.starts_with(untrusted_prefix)) {
        auto decoded = decode_base64(text);
        if (!decoded || !decoded->starts_with(untrusted_prefix)) return std::unexpected(Error::bad_signature);
        file_text = std::move(*decoded);
    }
    const auto lines = lines_of(file_text);
    // The order is fixed: untrusted comment, signature, trusted comment, global signature.
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return std::unexpected(Error::bad_signature);
    auto raw = decode_base64(text::trim_end(lines[1], " \t"));
    auto global = decode_base64(text::trim_end(lines[3], " \t"));
    // The first block is 2 algorithm bytes, 8 of key id and 64 of signature. Checking both sizes
    // here keeps the copies below in bounds.
    if (!raw || raw->size() != 74 || !global || global->size() != 64) return std::unexpected(Error::bad_signature);
    Signature signature;
    const std::string_view algorithm = std::string_view{*raw}.substr(0, 2);
    if (algorithm == "ED") {
        signature.algorithm = Signature::Algorithm::prehashed;
    } else if (algorithm == "Ed") {
        signature.algorithm = Signature::Algorithm::ed25519;
    } else {
        return std::unexpected(Error::bad_signature);
    }
    std::memcpy(signature.key_id.data(), raw->data() + 2, 8);
    std::memcpy(signature.signature.data(), raw->data() + 10, 64);
    // Blanks at the end are kept, unlike on the Base64 lines, because these bytes are part of the
    // globally signed message.
    signature.trusted_comment = std::string{lines[2].substr(trusted_prefix.size())};
    std::memcpy(signature.global_signature.data(), global->data(), 64);
    return signature;
}

std::expected<void, Error> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    if (signature.algorithm == Signature::Algorithm::ed25519) return verify_message(key, signature, data);
    Blake2b hash;
    hash.update(data.data(), data.size());
    const auto digest = hash.finish();
    if (!digest) return std::unexpected(Error::invalid);
    return verify_message(key, signature, *digest);
}

std::expected<void, Error> verify_file(const PublicKey& key, const Signature& signature,
                                       const std::filesystem::path& file) {
    std::ifstream in{file, std::ios::binary};
    if (!in) return std::unexpected(Error::unreadable);
    if (signature.algorithm == Signature::Algorithm::ed25519) {
        std::string data{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
        if (in.bad()) return std::unexpected(Error::unreadable);
        return verify_message(key, signature, data);
    }
    Blake2b hash;
    std::vector<char> piece(read_piece);
    // The last read usually comes up short and sets the fail state, yet gcount still counts its
    // bytes, so they are hashed before the stream is tested again. A file of 100000 bytes is
    // hashed as 65536 and then 34464.
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        hash.update(piece.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end sets only eof and fail; bad means a real read error, after which the digest
    // would cover just part of the file.
    if (in.bad()) return std::unexpected(Error::unreadable);
    const auto digest = hash.finish();
    if (!digest) return std::unexpected(Error::invalid);
    return verify_message(key, signature, *digest);
}

}  // namespace corvane::updater::minisign
