#include <gio/gio.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "app/constants.h"
#include "durable/durable.h"
#include "headless/commands.h"

extern "C" GResource* corvane_headless_extension_files_get_resource(void);

namespace corvane::headless::indicator {

namespace {

constexpr std::string_view resource_prefix = "/corvane/headless/extension/";
constexpr std::string_view host_placeholder = "{maker_web_host}";
// In the order they are written.
constexpr std::array<std::string_view, 5> files{"metadata.json", "extension.js", "model.js", "stylesheet.css",
                                                "redezidid-symbolic.svg"};

void say(std::string_view line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
}

std::optional<std::filesystem::path> data_folder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr) return std::filesystem::path{data};
    if (const char* home = std::getenv("HOME"); home != nullptr) return std::filesystem::path{home} / ".local/share";
    return std::nullopt;
}

// The file as the extension needs it: the maker's host in place of its
// placeholder.
std::optional<std::string> file_text(std::string_view name) {
    const std::string path = fmt::format("{}{}", resource_prefix, name);
    GBytes* bytes = g_resource_lookup_data(corvane_headless_extension_files_get_resource(), path.c_str(),
                                           G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text{data, size};
    g_bytes_unref(bytes);
    for (auto at = text.find(host_placeholder); at != std::string::npos;
         at = text.find(host_placeholder, at + app::constants::maker_web_host.size()))
        text.replace(at, host_placeholder.size(), app::constants::maker_web_host);
    return text;
}

bool write_files(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return false;
    for (const std::string_view name : files) {
        const auto text = file_text(name);
        if (!text || !durable::write_atomic(folder / name, *text, durable::Private::no)) return false;
    }
    return true;
}

std::string uuid() { return fmt::format("headless@{}", app::constants::maker_web_host); }

}  // namespace

int install_command() {
    const auto data = data_folder();
    if (!data || !data->is_absolute()) {
        say("Could not find your data folder.");
        return 1;
    }
    if (!write_files(*data / "gnome-shell/extensions" / uuid())) {
        say("Could not install the ReDezidid Headless indicator.");
        return 1;
    }
    say("ReDezidid Headless indicator installed for GNOME 46.");
    say("Enable ReDezidid Headless in Extensions after your next desktop login.");
    say("The headless service was not restarted or changed.");
    return 0;
}

}  // namespace corvane::headless::indicator
