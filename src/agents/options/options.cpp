#include "agents/options/options.h"

namespace corvane::agents::options {

std::string to_message(const SaveError& error) { return error.detail; }

Options Options::load(const std::filesystem::path& path) {
    // TODO(engine catalogue III): read the file.
    static_cast<void>(path);
    return {};
}

bool Options::set(std::string_view engine, const Json& config_options, std::uint64_t at) {
    static_cast<void>(engine);
    static_cast<void>(config_options);
    static_cast<void>(at);
    return false;
}

std::expected<void, SaveError> Options::save(const std::filesystem::path& path) const {
    static_cast<void>(path);
    return {};
}

std::string file_text(const Options& options) {
    static_cast<void>(options);
    return {};
}

}  // namespace corvane::agents::options
