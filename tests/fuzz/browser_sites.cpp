// The allowed-sites file as a person or another program may leave it. The
// oracle: whatever the bytes, the table read back from its own bytes is the
// same table, and those bytes are a version-2 file.

#include <cstdint>
#include <string>

#include "agents/browser_tools/sites.h"
#include "oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace browser = corvane::agents::browser_tools;
    const auto table = browser::SitesFile::read(corvane::fuzz::text_of(data, size));
    const auto bytes = table.bytes();
    if (browser::SitesFile::read(bytes) != table) corvane::fuzz::fail("the table's own bytes read differently");
    if (!bytes.starts_with("{\n  \"v\": 2,\n  \"sites\": {")) corvane::fuzz::fail("the bytes are not a version-2 file");
    return 0;
}
