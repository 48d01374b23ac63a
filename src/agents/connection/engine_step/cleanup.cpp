#include "agents/connection/engine_step/cleanup.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace corvane::agents::engine_step {

namespace fs = std::filesystem;

namespace {

void remove_if_empty(const fs::path& folder) {
    std::error_code error;
    if (fs::is_directory(folder, error) && fs::is_empty(folder, error)) fs::remove(folder, error);
}

}  // namespace

std::optional<fs::path> transcript_path(const fs::path& claude_dir, const fs::path& folder, std::string_view session_id) {
    auto name = claude_cache_name(folder.string());
    if (!name) return std::nullopt;
    return claude_dir / "projects" / *name / fmt::format("{}.jsonl", session_id);
}

void remove_server_logs(const fs::path& log_folder, const std::vector<fs::path>& folders) {
    const auto server = claude_cache_name(server_name).value_or(std::string{server_name});
    for (const auto& folder : folders) {
        const auto name = claude_cache_name(folder.string());
        if (!name) continue;
        std::error_code error;
        const auto project = log_folder / *name;
        fs::remove_all(project / fmt::format("mcp-logs-{}", server), error);
        remove_if_empty(project);
    }
}

void remove_empty_folders(const fs::path& transcript) {
    const auto folder = transcript.parent_path();
    remove_if_empty(folder / "memory");
    remove_if_empty(folder / transcript.stem());
    remove_if_empty(folder);
}

void sweep(const fs::path& steps_folder, const std::optional<fs::path>& claude_dir,
           std::chrono::system_clock::time_point now) {
    std::error_code error;
    for (fs::directory_iterator it{steps_folder, error}, end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (!step_id(name)) continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        const auto modified = std::chrono::system_clock::time_point{std::chrono::seconds{info.st_mtim.tv_sec}};
        if (modified > now || now - modified < sweep_age) continue;
        std::error_code removal;
        fs::remove_all(it->path(), removal);
    }
    if (!claude_dir) return;
    std::error_code canonical_error;
    const auto root = fs::canonical(steps_folder, canonical_error);
    if (canonical_error) return;
    auto prefix = claude_cache_name((root / "x").string());
    if (!prefix) return;
    while (!prefix->empty() && prefix->back() == 'x') prefix->pop_back();
    std::error_code listing;
    for (fs::directory_iterator it{*claude_dir / "projects", listing}, end; !listing && it != end;
         it.increment(listing)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with(*prefix)) continue;
        const auto rest = name.substr(prefix->size());
        if (!step_id(rest)) continue;
        std::error_code exists_error;
        if (fs::exists(root / rest, exists_error) || exists_error) continue;
        std::error_code files_error;
        for (fs::directory_iterator file{it->path(), files_error}, done; !files_error && file != done;
             file.increment(files_error)) {
            if (file->path().extension() != ".jsonl") continue;
            std::error_code removal;
            if (file->is_regular_file(removal)) fs::remove(file->path(), removal);
        }
        remove_if_empty(it->path() / "memory");
        remove_if_empty(it->path());
    }
}

std::expected<Scratch, std::error_code> Scratch::make(const fs::path& parent, const std::string& key) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return std::unexpected(error);
    const auto path = parent / key;
    if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(std::error_code{errno, std::generic_category()});
    Scratch scratch{path, key};
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) return std::unexpected(error);
    auto canonical = fs::canonical(path, error);
    if (error) return std::unexpected(error);
    scratch.path_ = std::move(canonical);
    return scratch;
}

Scratch::Scratch(Scratch&& other) noexcept
    : path_{std::move(other.path_)},
      key_{std::move(other.key_)},
      host_{std::move(other.host_)},
      owned_{std::exchange(other.owned_, false)} {}

Scratch::~Scratch() {
    if (!owned_) return;
    if (auto host = std::exchange(host_, nullptr)) host->close(key_);
    std::error_code error;
    fs::remove_all(path_, error);
}

std::expected<Json, std::string> Scratch::serve(std::shared_ptr<StepHost> host, const std::vector<Tool>& tools,
                                                MsgSender sender) {
    host_ = std::move(host);
    return host_->open(key_, tools, std::move(sender));
}

}  // namespace corvane::agents::engine_step
