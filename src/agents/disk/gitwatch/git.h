#pragma once

// The commits a session's turn made and the git it reads them with, which
// the session's records carry; below the session so that its port can hold
// them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/signin/local_secrets/scrubbed.h"

namespace corvane::agents::gitwatch {

struct Commit {
    std::string sha;
    std::string short_sha;  // written as "short"
    local_secrets::Scrubbed subject;  // the agent's words: scrubbed as they are read
    std::string at;
    friend bool operator==(const Commit&, const Commit&) = default;
};
[[nodiscard]] nlohmann::ordered_json to_json(const Commit& commit);
// One read of a turn's log: at most the first 20 commits, newest first, and
// how many commit lines the first 500 lines held.
struct NewCommits {
    std::uint64_t count = 0;
    std::vector<Commit> commits;
    friend bool operator==(const NewCommits&, const NewCommits&) = default;
};
// What a session runs git with, resolved once at its start: its adapter's
// environment cut to the variables git needs, and the git on that PATH.
// Every run is read-only and bounded; any failure reads as nothing.
struct Git {
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::filesystem::path> program;  // none: no git reads at all

    [[nodiscard]] static Git resolve(const std::vector<std::pair<std::string, std::string>>& environment);
    // git -C `folder` `args` in `folder`, with exactly `env`: its standard
    // output, only when it exited 0 within `limit`.
    [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> run(
        std::filesystem::path folder, std::vector<std::string> args,
        std::chrono::nanoseconds limit = std::chrono::seconds(5)) const;
    [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> head(std::filesystem::path folder) const;
    // The commits of session `sid` in `folder` since `base`.
    [[nodiscard]] boost::asio::awaitable<NewCommits> commits_since(std::filesystem::path folder, std::string base,
                                                                   std::string sid) const;
};

}  // namespace corvane::agents::gitwatch
