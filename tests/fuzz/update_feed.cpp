// The update feed and its signatures: the manifest reader, the minisign
// signature and key readers and strict Base64. The oracle: nothing verifies
// that should not. Only the genuine signature of the artifact verifies, with
// its own key id and trusted comment; what Base64 decoding accepts is the
// canonical encoding of what it gives back.

#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "oracle.h"
#include "updater/minisign.h"
#include "updater/updater.h"

namespace {

namespace minisign = corvane::updater::minisign;
using corvane::fuzz::fail;

// A key made for these seeds only, the artifact and its signature by it.
constexpr std::string_view public_key =
    "untrusted comment: minisign public key 8B1C0619B70E6F82\n"
    "RWSCbw63GQYci8W92sZLRqYNsQvsDV/VkkqtrcjRNuGffHSfPJGkkhF3\n";
constexpr std::string_view artifact = "corvane update artifact\n";
constexpr std::string_view genuine_text =
    "untrusted comment: signature from minisign secret key\n"
    "RUSCbw63GQYci+sD+S1r/WIa+oJ5r/3h/VcBotKy+KmA0MdB1fMacMbCaOlV6GYJzvvpbg/3PbzSmQEUQG5rFqzusR2/NmYsLQc=\n"
    "trusted comment: timestamp:1765000000 file:data\n"
    "GZXL4DUQsVgweeRystnuQPFI2uy+wommvjuhS0nG7I75u4wpya1VBiyqbAKmgXoE5Nt3hZ4nVSJ26xsjMPrvBA==\n";

const minisign::PublicKey key = [] {
    auto parsed = minisign::parse_public_key(public_key);
    if (!parsed) fail("the seed key does not read");
    return *parsed;
}();
const minisign::Signature genuine = [] {
    auto parsed = minisign::parse_signature(genuine_text);
    if (!parsed || !minisign::verify(key, *parsed, artifact)) fail("the seed signature does not verify");
    return *parsed;
}();

void check_signature(std::string_view text, std::string_view input) {
    const auto signature = minisign::parse_signature(text);
    if (!signature) return;
    for (const std::string_view data : {artifact, std::string_view{"corvane update artifact"}, input}) {
        if (!minisign::verify(key, *signature, data)) continue;
        if (data != artifact) fail("a signature verified other data", input);
        if (signature->key_id != genuine.key_id || signature->signature != genuine.signature ||
            signature->trusted_comment != genuine.trusted_comment ||
            signature->global_signature != genuine.global_signature || signature->algorithm != genuine.algorithm)
            fail("a signature other than the genuine one verified", input);
    }
}

void check_base64(std::string_view text) {
    const auto decoded = minisign::decode_base64(text);
    if (!decoded) return;
    std::string clean;
    for (const char c : text)
        if (c != '\n' && c != '\r') clean += c;
    std::string encoded(4 * ((decoded->size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(decoded->data()),
                                       static_cast<int>(decoded->size()));
    encoded.resize(static_cast<std::size_t>(length));
    if (encoded != clean) fail("Base64 accepted a form other than the canonical one", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    check_base64(text);
    check_signature(text, text);
    static_cast<void>(minisign::parse_public_key(text));
    for (const bool appimage : {true, false}) {
        const auto manifest = corvane::updater::parse_manifest(text, corvane::updater::platform_key(appimage));
        if (manifest && manifest->entry) check_signature(manifest->entry->signature, text);
    }
    return 0;
}
