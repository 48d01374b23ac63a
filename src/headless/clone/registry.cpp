#include "headless/clone/registry.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/disk/repos/repos_state.h"
#include "auth/state.h"
#include "durable/durable.h"
#include "framework/app.h"
#include "json/fields.h"
#include "json/reader.h"
#include "log/log.h"
#include "text/utf8.h"

namespace corvane::headless::clone {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view registry_log = "corvane::headless::clone";

void warn_unsaved(std::string_view why) {
    log::warn(registry_log, "headless copy: the copies record could not be saved: {}", why);
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

std::expected<fs::path, json::Error> read_path(const json::Value& value) {
    auto text = json::read<std::string>(value);
    if (!text) return std::unexpected(std::move(text.error()));
    return fs::path{std::move(*text)};
}
json::Value path_json(const fs::path& path) { return path.string(); }

constexpr json::Fields entry_fields{
    json::field<&Entry::origin>("origin"),
    json::unsigned_number_field<&Entry::owner>("owner"),
    json::field<&Entry::repository>("repository"),
    json::value_field<&Entry::path, read_path, path_json>("path"),
};

std::expected<std::vector<Entry>, json::Error> read_copies(const json::Value& value) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<Entry> out;
    for (const auto& item : value) {
        auto entry = entry_fields.read<Entry>(item, "struct Entry");
        if (!entry) return std::unexpected(std::move(entry.error()));
        out.push_back(std::move(*entry));
    }
    return out;
}
json::Value copies_json(const std::vector<Entry>& copies) {
    auto out = json::Value::array();
    for (const auto& entry : copies) out.push_back(entry_fields.write(entry));
    return out;
}

constexpr json::Fields registry_fields{
    json::value_field<&Registry::copies, read_copies, copies_json>("copies", json::Presence::defaulted),
};

// Read-change-write of the file is one at a time in the process.
std::mutex& record_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::optional<Registry> Registry::parse(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) return std::nullopt;
    auto registry = registry_fields.read<Registry>(*parsed, "struct Registry");
    if (!registry) return std::nullopt;
    return std::move(*registry);
}

Registry::Read Registry::read(const fs::path& path) {
    auto bytes = durable::read(path);
    if (!bytes) {
        const bool missing = bytes.error().kind == durable::ErrorKind::not_found;
        return Read{.registry = {}, .found = missing ? Found::missing : Found::unreadable};
    }
    auto registry = parse(*bytes);
    if (!registry) return Read{.registry = {}, .found = Found::unreadable};
    return Read{.registry = std::move(*registry), .found = Found::read};
}

Registry Registry::load(const fs::path& path) { return read(path).registry; }

std::string Registry::serialized() const { return registry_fields.write(*this).dump(); }

std::vector<Entry> Registry::held(std::string_view origin, std::uint64_t owner) const {
    std::vector<Entry> out;
    for (const auto& entry : copies)
        if (entry.origin == origin && entry.owner == owner && is_folder(entry.path)) out.push_back(entry);
    return out;
}

std::optional<fs::path> registry_path(framework::App& app) {
    const auto* folders = app.try_state<agents::repos::ReposState>();
    if (folders == nullptr || folders->data_dir().empty()) return std::nullopt;
    return folders->data_dir() / "headless" / registry_file;
}

void record(framework::App& app, const auth::AuthContext& context, const Repository& repository,
            const fs::path& folder) {
    if (auto file = registry_path(app)) record_at(*file, context, repository, folder);
}

void record_at(const fs::path& file, const auth::AuthContext& context, const Repository& repository,
               const fs::path& folder) {
    if (!context.user_id) return;
    // JSON holds only UTF-8: such a folder is left out rather than writing
    // a file that would not read back.
    if (!text::valid_utf8(folder.native(), {.nul = text::Nul::text})) {
        warn_unsaved("the folder's path is not UTF-8");
        return;
    }
    const std::lock_guard lock{record_mutex()};
    auto loaded = Registry::read(file);
    Entry added{.origin = context.api_base,
                .owner = *context.user_id,
                .repository = fmt::format("{}/{}", repository.owner, repository.name),
                .path = folder};
    std::erase_if(loaded.registry.copies, [&](const Entry& entry) {
        return !is_folder(entry.path) ||
               (entry.origin == added.origin && entry.owner == added.owner && entry.repository == added.repository);
    });
    loaded.registry.copies.push_back(std::move(added));

    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error) {
        warn_unsaved(error.message());
        return;
    }
    // The copies a file held that cannot be read stay on disk for a person.
    if (loaded.found == Registry::Found::unreadable) {
        fs::path kept = file;
        kept += unreadable_suffix;
        fs::rename(file, kept, error);
        if (error) {
            warn_unsaved(fmt::format("the unreadable record could not be set aside: {}", error.message()));
            return;
        }
        log::warn(registry_log, "headless copy: the copies record was unreadable; kept it as {}", kept.string());
    }
    if (auto written = durable::write_atomic(file, loaded.registry.serialized(), durable::Private::yes); !written)
        warn_unsaved(durable::to_message(written.error()));
}

}  // namespace corvane::headless::clone
