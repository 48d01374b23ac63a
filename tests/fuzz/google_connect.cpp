// A connection's tool texts read for the account's address. The oracle:
// an address found is trimmed, has an "@" past its first byte with a "."
// after it, at most 254 bytes and no white space or control character, and
// is the trimmed text of a profile value or a calendar id; a calendar id in
// Google's shared calendar domain is never taken.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/google/connect.h"
#include "json/reader.h"
#include "oracle.h"

namespace {

namespace google = corvane::agents::google;
using corvane::fuzz::fail;

void check_address(const std::optional<std::string>& address, std::string_view input) {
    if (!address) return;
    const auto at = address->find('@');
    if (at == std::string::npos || at == 0 || address->find('.', at + 1) == std::string::npos)
        fail("an address without its at sign and dot", input);
    if (address->size() > 254) fail("an address longer than 254 bytes", input);
    for (const char c : *address)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) fail("an address with a space or control", input);
    if (google::plausible_email(*address) != address) fail("an address that is not its own plausible form", input);
}

bool holds_value(const corvane::json::Value& root, const std::string& address) {
    if (!root.is_object() || !root.contains("emailAddresses") || !root["emailAddresses"].is_array()) return false;
    for (const auto& element : root["emailAddresses"]) {
        if (!element.is_object() || !element.contains("value") || !element["value"].is_string()) continue;
        if (google::plausible_email(element["value"].get<std::string>()) == address) return true;
    }
    return false;
}

bool holds_id(const corvane::json::Value& root, const std::string& address) {
    if (!root.is_array()) return false;
    for (const auto& element : root) {
        if (!element.is_object() || !element.contains("id") || !element["id"].is_string()) continue;
        const auto id = element["id"].get<std::string>();
        if (!id.ends_with(google::calendar_domain) && google::plausible_email(id) == address) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    check_address(google::plausible_email(input), input);
    const auto profile = google::email_from_profile(input);
    const auto calendars = google::email_from_calendars(input);
    check_address(profile, input);
    check_address(calendars, input);
    const auto root = corvane::json::parse(input);
    if ((profile || calendars) && !root) fail("an address from a text that is not JSON", input);
    if (profile && !holds_value(*root, *profile)) fail("a profile address that no value gives", input);
    if (calendars && !holds_id(*root, *calendars)) fail("a calendar address that no id gives", input);
    return 0;
}
