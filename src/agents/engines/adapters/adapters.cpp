#include "agents/engines/adapters/adapters.h"

#include <algorithm>
#include <charconv>

#include "json/reader.h"
#include "agents/engines/support_text/support_text.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace corvane::agents::engines {

namespace {

bool is_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

std::optional<std::string> package_member(const std::filesystem::path& file, std::string_view member) {
    auto text = read_text(file);
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto found = parsed->find(member);
    if (found == parsed->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool semver_less(const updater::SemVer& a, const updater::SemVer& b) { return updater::compare(a, b) < 0; }

}  // namespace

std::filesystem::path adapters_dir(const std::filesystem::path& data_dir) { return data_dir / "adapters"; }

std::filesystem::path join_rel(const std::filesystem::path& folder, std::string_view relative) {
    std::filesystem::path out = folder;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const auto end = relative.find('/', start);
        const auto piece = relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty()) out /= std::string{piece};
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::vector<std::string> adapter_version_dirs(const std::filesystem::path& adapters, EngineId engine) {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it{adapters / std::string{wire_name(engine)}, error};
    if (error) return names;
    for (const auto& item : it) {
        std::error_code type_error;
        if (!item.is_directory(type_error) || type_error) continue;
        const auto name = item.path().filename().native();
        if (!text::valid_utf8(name)) continue;
        names.push_back(name);
    }
    return names;
}

std::optional<std::filesystem::path> adapter_entry(const std::filesystem::path& version_dir, const EngineSpec& engine) {
    const auto* form = engine.adapter();
    if (form == nullptr) return std::nullopt;
    return join_rel(join_rel(version_dir / "node_modules", form->package), form->entry);
}

AdapterState adapter_state(const std::filesystem::path& adapters, const EngineSpec& engine) {
    const auto* form = engine.adapter();
    if (form == nullptr) return AdapterState{AdapterState::NotRequired{}};
    const std::string pinned_text{form->version};
    const auto pinned = parse_semver(pinned_text);
    const auto names = adapter_version_dirs(adapters, engine.id);
    const auto engine_dir = adapters / std::string{wire_name(engine.id)};

    std::vector<std::pair<updater::SemVer, std::string>> usable;
    for (const auto& name : names) {
        auto version = parse_semver(name);
        if (!version) continue;
        if (pinned ? semver_less(*version, *pinned) : name != pinned_text) continue;
        auto entry = adapter_entry(engine_dir / name, engine);
        if (!entry || !is_file(*entry)) continue;
        usable.emplace_back(std::move(*version), name);
    }
    if (!usable.empty()) {
        std::ranges::stable_sort(usable, semver_less, &std::pair<updater::SemVer, std::string>::first);
        const auto& best = usable.back().second;
        return AdapterState{AdapterState::Installed{best, *adapter_entry(engine_dir / best, engine)}};
    }
    std::vector<std::string> others;
    for (const auto& name : names)
        if (name != pinned_text) others.push_back(name);
    if (others.empty()) return AdapterState{AdapterState::Missing{}};
    std::ranges::sort(others);
    return AdapterState{AdapterState::Stale{others.back(), pinned_text}};
}

std::optional<std::filesystem::path> adapter_dir_for(const std::filesystem::path& adapters, const EngineSpec& engine,
                                                     const AdapterState& state) {
    if (const auto* installed = state.installed()) return adapter_dir_version(adapters, engine, installed->version);
    if (!engine.is_adapter()) return std::nullopt;
    return adapter_dir_version(adapters, engine, engine.pinned_install_version());
}

std::filesystem::path adapter_dir_version(const std::filesystem::path& adapters, const EngineSpec& engine,
                                          std::string_view version) {
    return adapters / std::string{wire_name(engine.id)} / std::string{version};
}

std::optional<updater::SemVer> parse_semver(std::string_view text) { return updater::parse_semver(text::trim(text)); }

std::string update_target(std::string_view offered, std::string_view floor) {
    const auto offered_version = parse_semver(offered);
    const auto floor_version = parse_semver(floor);
    if (!offered_version) return std::string{floor};
    if (floor_version && semver_less(*offered_version, *floor_version)) return std::string{floor};
    return std::string{offered};
}

std::optional<CliInstaller> cli_installer(const EngineSpec& engine, const shellenv::ShellEnv& env) {
    if (engine.runs_bundled_claude) return std::nullopt;
    const auto path = env.path_string();
    const auto found = [&](std::string_view program) { return shellenv::which_in(path, program).has_value(); };
    for (const auto& installer : engine.installers) {
        switch (installer.kind) {
            case CliInstaller::native:
                if (found("curl") && found("bash")) return installer.kind;
                break;
            case CliInstaller::brew:
                if (found("brew")) return installer.kind;
                break;
            case CliInstaller::npm:
                if (found("npm")) return installer.kind;
                break;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> engine_root(const EngineSpec& engine, const std::filesystem::path& path) {
    const auto cask = std::ranges::find(engine.installers, CliInstaller::brew, &Installer::kind);
    if (cask == engine.installers.end()) return std::nullopt;
    if (!path.is_absolute()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) {
        const auto name = part.native();
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        parts.push_back(name);
    }
    for (const std::vector<std::string>& prefix : {std::vector<std::string>{"opt", "homebrew"},
                                                  std::vector<std::string>{"usr", "local"}}) {
        // prefix, "Caskroom", cask, version, and at least one more.
        if (parts.size() < prefix.size() + 4) continue;
        if (!std::equal(prefix.begin(), prefix.end(), parts.begin())) continue;
        if (parts[prefix.size()] != "Caskroom" || parts[prefix.size() + 1] != cask->text) continue;
        const auto& version = parts[prefix.size() + 2];
        if (version.starts_with('.') || version.ends_with(".upgrading")) continue;
        return std::filesystem::path{"/"} / prefix[0] / prefix[1] / "Caskroom" / std::string{cask->text} / version;
    }
    return std::nullopt;
}

std::filesystem::path bundled_program(const BundledFiles& bundled, const std::filesystem::path& adapter_dir) {
    // Only a choice between programs needs a look at the folder.
    if (bundled.programs.size() > 1)
        for (const auto program : bundled.programs)
            if (auto path = adapter_dir / program; is_file(path)) return path;
    return adapter_dir / bundled.programs.front();
}

std::filesystem::path bundled_claude(const std::filesystem::path& adapter_dir) {
    return bundled_program(*spec(EngineId::claude).bundled_files, adapter_dir);
}

bool bundled_cli_present(const EngineSpec& engine, const std::filesystem::path& adapter_dir) {
    if (!engine.runs_bundled_claude || !engine.bundled_files) return true;
    return is_file(bundled_program(*engine.bundled_files, adapter_dir));
}

std::optional<std::string> bundled_cli_version(const EngineSpec& engine, const std::filesystem::path& adapter_dir) {
    if (!engine.bundled_files) return std::nullopt;
    return package_member(adapter_dir / engine.bundled_files->manifest, engine.bundled_files->version_field);
}

std::string session_cli_version(EngineId engine, const EngineReadiness& row, const std::filesystem::path& data_dir) {
    const auto& descriptor = spec(engine);
    if (!descriptor.runs_bundled_claude && row.cli) return row.cli->version;
    const auto folder = adapter_dir_for(adapters_dir(data_dir), descriptor, row.adapter);
    if (!folder) return {};
    return bundled_cli_version(descriptor, *folder).value_or("");
}

std::string parse_cli_version(std::string_view output) {
    auto line = output.substr(0, output.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string{text::trim(line)};
}

std::optional<std::pair<std::uint32_t, std::string>> parse_node_version(std::string_view output) {
    const auto trimmed = text::trim(output);
    auto rest = trimmed;
    while (rest.starts_with('v')) rest.remove_prefix(1);
    auto major_text = rest.substr(0, rest.find('.'));
    if (major_text.empty()) return std::nullopt;
    if (major_text.starts_with('+')) major_text.remove_prefix(1);
    if (major_text.empty() || !std::ranges::all_of(major_text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t major = 0;
    const auto [end, error] = std::from_chars(major_text.data(), major_text.data() + major_text.size(), major);
    if (error != std::errc{} || end != major_text.data() + major_text.size()) return std::nullopt;
    return std::pair{major, std::string{trimmed}};
}

}  // namespace corvane::agents::engines
