/*
 * Unpacks a GNOME Shell extension, built into the program as GResource data, into the person's
 * extensions folder, and separately tells whether the Shell will load it. Both entry points derive
 * the folder from data_folder and uuid, and both get the Shell's major version through the lookups
 * in a ShellView. install_command refuses a Shell below 45 before it writes anything, but reports
 * any other version mismatch only after the files are in place. load_problem changes nothing and
 * stays silent when no extension is installed or no version can be learned.
 */
#include <gio/gio.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "agents/disk/sweep/outside_run/outside_run.h"
#include "app/constants/constants.h"
#include "durable/durable.h"
#include "headless/commands.h"
#include "rt/blocking_call.h"
#include "sys/bus.h"

extern "C" GResource* corvane_headless_extension_files_get_resource(void);

namespace corvane::headless::indicator {

namespace {

constexpr std::string_view resource_prefix = "/corvane/headless/extension/";
constexpr std::string_view host_placeholder = "{maker_web_host}";
// In the order they are written.
constexpr std::array<std::string_view, 5> files{"metadata.json", "extension.js", "model.js", "stylesheet.css",
                                                "redezidid-symbolic.svg"};

// The Shell its metadata names; a later one loads it only with its version
// check off. The extension is an ES module, which Shells before 45 cannot
// load at all.
constexpr int made_for = 46;
constexpr int first_with_modules = 45;
// Asking the Shell is a courtesy to the person: it must not hold up the install.
constexpr std::chrono::milliseconds shell_limit{3000};

void say(std::string_view line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
}

std::optional<std::filesystem::path> data_folder() {
    // The value is taken as it stands; both callers refuse a relative path, which would otherwise
    // put the extension under the current working directory.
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
    // The lookup returns a reference of its own, so the bytes are copied into a string before that
    // reference is given back below.
    if (bytes == nullptr) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text{data, size};
    g_bytes_unref(bytes);
    // Each search resumes behind the host just inserted, so inserted text is never searched again
    // and the loop ends whatever the host contains.
    for (auto at = text.find(host_placeholder); at != std::string::npos;
         at = text.find(host_placeholder, at + app::constants::maker_web_host.size()))
        text.replace(at, host_placeholder.size(), app::constants::maker_web_host);
    return text;
}

// Stops at the first file that fails and leaves the earlier ones in place; a later install writes
// all of them again.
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

// GNOME Shell expects an extension's folder name to equal the uuid in its metadata.json, so this
// text and that file must agree.
std::string uuid() { return fmt::format("headless@{}", app::constants::maker_web_host); }

// The major number a version text such as "43.9" begins with.
std::optional<int> major_of(std::string_view version) {
    int major = 0;
    // Parsing stops at the first character that is not a digit, so "43.9" gives 43. Text that
    // starts with anything else, a number too large for int, and zero or less all give none.
    const auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), major);
    if (error != std::errc{} || end == version.data() || major <= 0) return std::nullopt;
    return major;
}

// The Shell the person is logged in to, as it reports itself on the bus.
std::optional<std::string> running_shell() {
    // The limit applies to the connection and to the call separately, so the two waits together
    // can take longer than one limit.
    auto bus = sys::bus::connect(shell_limit);
    if (!bus) return std::nullopt;
    rt::note_blocking("g_dbus_connection_call_sync");
    // NO_AUTO_START keeps the question from launching a Shell where none runs. A reply of another
    // type than "(v)" comes back as null, like any failed call.
    GVariant* reply = g_dbus_connection_call_sync(
        bus->get(), "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.gnome.Shell", "ShellVersion"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        sys::bus::timeout_ms(shell_limit), nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    const sys::bus::Variant held{reply};
    GVariant* value = nullptr;
    // Unpacking "v" hands out a new reference besides the one on the reply, so the inner value
    // needs its own holder.
    g_variant_get(reply, "(v)", &value);
    const sys::bus::Variant boxed{value};
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return std::nullopt;
    return std::string{g_variant_get_string(value, nullptr)};
}

// What the installed Shell prints for `gnome-shell --version`.
std::optional<std::string> installed_shell() {
    auto output = agents::outside_run::output_within({.program = "gnome-shell", .args = {"--version"}}, shell_limit);
    if (!output) return std::nullopt;
    return std::move(output->out);
}

// The running Shell decides; without one, the installed Shell
// ("GNOME Shell 43.9").
std::optional<int> shell_major(const ShellView& shell) {
    // A missing lookup, no answer and an answer without a usable number all fall through to the
    // installed Shell.
    if (shell.running)
        if (const auto running = shell.running())
            if (const auto major = major_of(*running)) return major;
    const auto installed = shell.installed ? shell.installed() : std::nullopt;
    if (!installed) return std::nullopt;
    constexpr std::string_view name = "GNOME Shell ";
    const auto at = installed->find(name);
    if (at == std::string::npos) return std::nullopt;
    // "GNOME Shell 43.9" leaves "43.9" after the name, which major_of turns into 43.
    return major_of(std::string_view{*installed}.substr(at + name.size()));
}

std::string too_old(int shell) {
    return fmt::format("GNOME Shell {} cannot load the ReDezidid Headless indicator, which needs GNOME Shell {}.", shell,
                       made_for);
}

std::string out_of_date(int shell) {
    return fmt::format("GNOME Shell {} does not load extensions made for GNOME {}. To load the ReDezidid Headless "
                       "indicator anyway, turn the Shell's version check off: gsettings set org.gnome.shell "
                       "disable-extension-version-validation true",
                       shell, made_for);
}

std::optional<std::string> problem_in(std::optional<int> shell) {
    // An unknown version counts as no problem. Of the known ones, 44 is too old, 46 is fine, and
    // both 45 and 47 get the hint about the version check.
    if (!shell || *shell == made_for) return std::nullopt;
    return *shell < first_with_modules ? too_old(*shell) : out_of_date(*shell);
}

}  // namespace

// Only hands over the two functions; gnome-shell is started for its version only if the bus gave
// no usable one.
ShellView computer_shell() { return ShellView{.running = running_shell, .installed = installed_shell}; }

std::optional<std::string> load_problem(const ShellView& shell) {
    const auto data = data_folder();
    if (!data || !data->is_absolute()) return std::nullopt;
    std::error_code error;
    // extension.js stands for the whole installation. With the error argument a failed lookup
    // counts as not installed instead of throwing.
    if (!std::filesystem::exists(*data / "gnome-shell/extensions" / uuid() / "extension.js", error)) return std::nullopt;
    return problem_in(shell_major(shell));
}

int install_command(const ShellView& view) {
    const auto data = data_folder();
    if (!data || !data->is_absolute()) {
        say("Could not find your data folder.");
        return 1;
    }
    const auto shell = shell_major(view);
    if (shell && *shell < first_with_modules) {
        say(too_old(*shell) + " Nothing was installed.");
        say("The headless service runs without it; its agents show in ReDezidid's headless settings.");
        return 1;
    }
    if (!write_files(*data / "gnome-shell/extensions" / uuid())) {
        say("Could not install the ReDezidid Headless indicator.");
        return 1;
    }
    say("ReDezidid Headless indicator installed for GNOME 46.");
    // A mismatch is only advice here: the files are installed and the command still returns 0.
    if (auto problem = problem_in(shell)) say(*problem);
    say("Enable ReDezidid Headless in Extensions after your next desktop login.");
    say("The headless service was not restarted or changed.");
    return 0;
}

}  // namespace corvane::headless::indicator
