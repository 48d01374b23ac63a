#include "watchdog/linux.h"

#include <fmt/format.h>

namespace corvane::watchdog::linux {

namespace {

// Decodes one UTF-8 sequence at `at`; an invalid byte reads as itself, which
// keeps the control test on the bytes below 0x80 exact.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    char32_t value = byte;
    if (byte >= 0xC0 && byte < 0xE0) {
        length = 2;
        value = byte & 0x1F;
    } else if (byte >= 0xE0 && byte < 0xF0) {
        length = 3;
        value = byte & 0x0F;
    } else if (byte >= 0xF0 && byte < 0xF8) {
        length = 4;
        value = byte & 0x07;
    }
    if (length == 1 || at + length > text.size()) {
        ++at;
        return byte;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto continuation = static_cast<unsigned char>(text[at + i]);
        if ((continuation & 0xC0) != 0x80) {
            ++at;
            return byte;
        }
        value = (value << 6) | (continuation & 0x3F);
    }
    at += length;
    return value;
}

bool holds_control(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = next_code_point(text, at);
        if (c <= 31 || (c >= 127 && c <= 159)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> app_path(const std::optional<std::string>& appimage, const std::string& executable) {
    if (appimage && !appimage->empty()) return *appimage;
    if (executable.empty() || !executable.starts_with('/')) return std::nullopt;
    if (executable.find("/.mount_") != std::string::npos || executable.find("/appimage_extracted_") != std::string::npos)
        return std::nullopt;
    return executable;
}

std::expected<std::string, std::string> exec_word(std::string_view path) {
    if (!path.starts_with('/')) return std::unexpected(std::string{"the app path is not absolute"});
    if (holds_control(path)) return std::unexpected(std::string{"the app path holds a control character"});
    std::string word{"\""};
    for (const char c : path) {
        switch (c) {
            case '%': word += "%%"; break;
            case '\\': word += "\\\\"; break;
            case '"': word += "\\\""; break;
            case '$': word += "$$"; break;
            default: word += c;
        }
    }
    word += '"';
    return word;
}

std::expected<std::string, std::string> unit_text(std::string_view path) {
    auto word = exec_word(path);
    if (!word) return std::unexpected(word.error());
    return fmt::format(
        "[Unit]\n"
        "Description=My Corvane (Dedicated Agent Machine)\n"
        "PartOf=graphical-session.target\n"
        "After=graphical-session.target\n"
        "StartLimitIntervalSec=600\n"
        "StartLimitBurst=3\n"
        "\n"
        "[Service]\n"
        "Environment=APPIMAGE_EXTRACT_AND_RUN=1 {}=1\n"
        "ExecStart={}\n"
        "Restart=on-failure\n"
        "RestartSec=5\n"
        "RestartForceExitStatus={}\n"
        "OOMPolicy=continue\n"
        "MemoryLow=1G\n"
        "\n"
        "[Install]\n"
        "WantedBy=graphical-session.target\n",
        supervision_variable, *word, supervised_restart_code);
}

Status assess(const Facts& facts) {
    Status status;
    if (!facts.manager_reachable) {
        status.reason = "no_user_manager";
        return status;
    }
    if (!facts.graphical_session_loaded || !facts.display_in_environment) {
        status.reason = "no_graphical_session";
        return status;
    }
    status.ok = true;
    status.start_limit_hit = facts.active_state == "failed" &&
                             (facts.result == "start-limit-hit" || (facts.restarts && *facts.restarts >= 2));
    if (status.start_limit_hit) {
        const bool fresh = !facts.state_change || (facts.now > *facts.state_change ? facts.now - *facts.state_change : 0) <
                                                      start_limit_window_us;
        if (fresh) status.reason = "start_limit";
    }
    status.installed = facts.unit_file_state == "enabled";
    status.active = facts.active_state == "active" || facts.active_state == "reloading";
    return status;
}

}  // namespace corvane::watchdog::linux
