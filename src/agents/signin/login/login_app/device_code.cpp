#include "agents/signin/login/login_app/app.h"

#include <initializer_list>
#include <string>

#include "text/case.h"

namespace corvane::agents::login_app {

bool device_code_disabled(std::string_view text) {
    const std::string lower = text::lower(text);
    const auto has = [&](std::initializer_list<std::string_view> words) {
        for (auto word : words)
            if (lower.find(word) != std::string::npos) return true;
        return false;
    };
    return has({"device code", "device-code", "device_code", "device auth", "device-auth"}) &&
           has({"enable device", "security settings", "disabled", "not enabled", "turned off"});
}

}  // namespace corvane::agents::login_app
