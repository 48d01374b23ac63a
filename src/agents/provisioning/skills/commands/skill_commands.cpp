/*
 * Answers two page requests about project skills, both as JSON. Each first runs the same tests on
 * the engine name and the folder, then hands the resulting root and skills folder to the skills
 * functions. The install fetches the pack, writes it and then reads the folders again, so both
 * requests end in the same kind of report. The first error at any step becomes the reply.
 */
#include "agents/provisioning/skills/commands/skill_commands.h"

#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agents/commands/launch/checks/start_checks.h"
#include "agents/provisioning/skills/skills.h"
#include "framework/app.h"
#include "log/log.h"

namespace corvane::agents::commands {

namespace {

// `skills_dir` is a view, so the engine row's text has to outlive this value; `root` is owned.
struct Checked {
    engines::EngineId engine;
    std::filesystem::path root;
    std::string_view skills_dir;
};

// The engine is settled before the folder is looked up, so an unknown engine is what gets reported
// when both are wrong. An engine without a skills folder is refused here, which lets both callers
// use `skills_dir` without testing it.
std::expected<Checked, std::string> checked(framework::App& app, std::string_view cwd, std::string_view engine) {
    const auto id = engines::parse_engine(engine);
    if (!id) return std::unexpected(fmt::format("unknown engine {}", engine));
    auto root = recorded_dir(app.state<repos::ReposState>(), cwd);
    if (!root) return std::unexpected(std::move(root.error()));
    const auto& spec = engines::spec(*id);
    if (!spec.skills_dir) return std::unexpected(fmt::format("{} does not read project skills", spec.label));
    return Checked{*id, std::move(*root), *spec.skills_dir};
}

}  // namespace

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_skills_check(
    framework::App& app, std::string cwd, std::string engine, std::vector<std::string> names) {
    auto found = checked(app, cwd, engine);
    if (!found) co_return std::unexpected(std::move(found.error()));
    auto report = skills::check(found->root, found->skills_dir, names);
    if (!report) co_return std::unexpected(std::move(report.error()));
    co_return skills::to_json(*report);
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> agent_skills_install(framework::App& app,
                                                                                               std::string cwd,
                                                                                               std::string engine) {
    auto found = checked(app, cwd, engine);
    if (!found) co_return std::unexpected(std::move(found.error()));
    auto entries = co_await skills::fetch_pack(app, found->engine);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    auto written = skills::install_pack(found->root, found->skills_dir, *entries);
    if (!written) co_return std::unexpected(std::move(written.error()));
    log::info("corvane::agents::skills", "agents: installed {} Corvane skill(s)", *written);
    std::vector<std::string> names;
    for (const auto& entry : *entries) names.push_back(entry.name);
    // The reply is built from what is on disk now, not from the pack. An error here comes after
    // the files are in place and does not take them back.
    auto report = skills::check(found->root, found->skills_dir, names);
    if (!report) co_return std::unexpected(std::move(report.error()));
    co_return skills::to_json(*report);
}

}  // namespace corvane::agents::commands
