// The npm registry's "latest" document as the version report reads it.
// The oracle: a version comes back only from an object whose `version`
// member is that text, shorter than 80 bytes; every other body gives one of
// the two sentences; and the comparison never throws.

#include <nlohmann/json.hpp>

#include "agents/provisioning/versions/versions.h"
#include "oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    namespace versions = corvane::agents::versions;
    using corvane::fuzz::fail;
    const auto text = corvane::fuzz::text_of(data, size);
    const auto read = versions::version_of(text);
    if (read) {
        const auto value = nlohmann::json::parse(text, nullptr, false);
        if (value.is_discarded() || !value.is_object() || value.value("version", std::string{"\x01"}) != *read ||
            read->size() >= 80)
            fail("a version not read from the document's member", text);
    } else if (read.error() != "Invalid release metadata." && read.error() != "The release has no version.") {
        fail("an unknown sentence", read.error());
    }
    const auto part = versions::compare("CLI", std::string{"1.2.3"}, read);
    if (part.error && part.update_available) fail("an update shown beside an error", text);
    if (part.latest && !versions::parsed(*part.latest)) fail("a latest version that does not read", text);
    return 0;
}
