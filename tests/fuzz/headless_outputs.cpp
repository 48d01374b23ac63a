// What headless mode reads from other programs and the platform: the
// number Xvfb writes, the sign-in replies, the names the platform gives
// agents, and what `gh` prints. The oracle: a display number is the digits
// of the first line; a start either names the first missing member or gives
// codes with an interval of at least 1 and at most a day, a poll's new
// interval lies in the same range and approval always carries both tokens;
// a cleaned name is valid UTF-8 without control characters and within its
// length; gh's version is one token, and a device code it prints is
// XXXX-XXXX on GitHub's device-login page.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "headless/display.h"
#include "headless/github.h"
#include "headless/indicator.h"
#include "headless/signin.h"
#include "json/reader.h"
#include "oracle.h"

namespace {

namespace headless = corvane::headless;
namespace signin = corvane::headless::signin;
using corvane::fuzz::fail;

constexpr std::uint64_t day_secs = 86'400;

void check_sign_in(std::string_view text) {
    auto parsed = corvane::json::parse(text);
    const nlohmann::ordered_json reply = parsed ? std::move(*parsed) : nlohmann::ordered_json{};
    if (auto started = signin::parse_start(reply)) {
        if (started->interval < 1 || started->interval > day_secs || started->expires_in > day_secs)
            fail("a start interval out of range", text);
    } else if (!started.error().starts_with("sign-in start answered without ")) {
        fail("a start error of another kind", started.error());
    }
    for (const int status : {200, 400, 503}) {
        const auto outcome = signin::classify(status, reply);
        const auto* slow = std::get_if<signin::SlowDown>(&outcome);
        if (slow != nullptr && (slow->interval < 1 || slow->interval > day_secs))
            fail("a slow-down interval out of range", text);
        if (const auto* approved = std::get_if<signin::Approved>(&outcome)) {
            const auto& package = approved->package;
            if (!package.is_object() || !package.contains("access_token") || !package["access_token"].is_string() ||
                !package.contains("refresh_token") || !package["refresh_token"].is_string())
                fail("an approval without both tokens", text);
        }
    }
}

void check_name(std::string_view text) {
    const std::string name = headless::indicator::clean_name(text, 7);
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
        fail("a name that is not UTF-8", text);
    if (g_utf8_strlen(name.data(), static_cast<gssize>(name.size())) >
        static_cast<glong>(headless::indicator::name_chars))
        fail("a name over its length", text);
    for (const char* at = name.data(); at < name.data() + name.size(); at = g_utf8_next_char(at)) {
        const gunichar c = g_utf8_get_char(at);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) fail("a control character in a name", text);
    }
}

void check_display(std::string_view text) {
    const auto number = headless::display::display_number(text);
    if (!number) return;
    const auto line = text.substr(0, text.find('\n'));
    if (line.find(std::to_string(*number)) == std::string_view::npos)
        fail("a number the first line does not hold", text);
}

void check_gh(std::string_view text) {
    if (const auto version = headless::github::version(text))
        if (version->empty() || version->find_first_of(" \t\r\n") != std::string::npos)
            fail("a version that is not one token", text);
    static_cast<void>(headless::github::signed_out(text));
    if (const auto login = headless::github::device_code(text)) {
        const std::string code = login->user_code.value_or("");
        bool shaped = code.size() == 9 && code[4] == '-';
        for (std::size_t i = 0; shaped && i < code.size(); ++i)
            if (i != 4) shaped = (code[i] >= 'A' && code[i] <= 'Z') || (code[i] >= '0' && code[i] <= '9');
        if (login->state != headless::github::Login::State::device_code || !shaped || login->verification_url != headless::github::device_login_page)
            fail("a device code of another shape", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto text = corvane::fuzz::text_of(data, size);
    check_display(text);
    check_sign_in(text);
    check_name(text);
    check_gh(text);
    return 0;
}
