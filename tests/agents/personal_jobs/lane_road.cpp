#include "agents/personal_jobs/lane_road.h"

#include <chrono>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "support/core.h"

namespace corvane::agents::personal_jobs::testing {

namespace {

std::string envelope(const Json& data) { return Json{{"status", true}, {"data", data}}.dump(); }
support::FakeReply ok(const Json& data) { return support::FakeReply{.status = 200, .body = envelope(data)}; }

Json scenario() {
    const Json model{{"id", "model"},
                     {"name", "Model"},
                     {"type", "select"},
                     {"currentValue", "grok-4"},
                     {"options", Json::array({{{"value", "grok-4"}, {"name", "Grok 4"}}})}};
    const Json answer{{"update",
                       {{"sessionUpdate", "agent_message_chunk"},
                        {"content", {{"type", "text"}, {"text", std::string{road_answer}}}}}}};
    // A new session lists the tools of every MCP server it was given.
    return Json{{"sessions", Json::array({"acp-1"})},
                {"mcp", true},
                {"sessionNew", Json::array({{{"result", {{"configOptions", Json::array({model})}}}}})},
                {"prompts", Json::array({{{"steps", Json::array({answer})}, {"stopReason", "end_turn"}}})}};
}

}  // namespace

Config road_config() {
    auto config = Config::defaults();
    config.policy = "full";
    config.allow_paid_usage = true;
    config.lanes["quick"] = LaneConfig{.enabled = true, .engine = "grok", .profile = "default", .model = "grok-4",
                                       .effort = std::nullopt};
    return config;
}

RoadPlatform::RoadPlatform()
    : tools_{support::ChildOptions{
          .argv = {support::node22().string(), (support::source_dir() / "tests/peers/mcp-platform.mjs").string(),
                   "grant-token"}}} {}

void RoadPlatform::serve(const std::string& machine_uid) {
    const auto listening = tools_.read_line(std::chrono::seconds(30));
    const auto url = listening ? Json::parse(*listening).at("url").get<std::string>() : std::string{};
    server.respond("POST", "/api/corvane/desktop/session/grant", [url](const support::RecordedRequest&) {
        return ok({{"ownership_epoch", 0},
                   {"token", "grant-token"},
                   {"group", {{"name", "g5"}}},
                   {"actions", Json::array({"read"})},
                   {"server", {{"url", url}}}});
    });
    server.respond("GET", "/api/corvane/my-agent/host", [machine_uid](const support::RecordedRequest&) {
        return ok({{"machine_uid", machine_uid}, {"host_epoch", road_epoch}});
    });
    server.respond("GET", "/api/corvane/my-agent", [](const support::RecordedRequest&) {
        return ok({{"agent", {{"home_group", 5}, {"allow_paid_usage", true}}}});
    });
    const auto nothing = [](const support::RecordedRequest&) { return ok(nullptr); };
    for (const char* path :
         {"/api/corvane/my-agent/host", "/api/corvane/desktop/my-agent/host", "/api/corvane/desktop/my-agent/renew"})
        server.respond("POST", path, nothing);
    server.respond("GET", "/api/corvane/desktop/my-agent/inbox",
                   [](const support::RecordedRequest&) { return ok({{"jobs", Json::array()}}); });
    server.respond("POST", "/api/corvane/desktop/my-agent/claim", [this](const support::RecordedRequest&) {
        std::lock_guard lock{mutex_};
        if (echoed_) return ok({{"jobs", Json::array()}});
        return ok({{"jobs",
                    {{{"lane", "quick"},
                      {"job", road_job},
                      {"revision", 3},
                      {"attempt", "00000000-0000-4000-9000-000000000001"},
                      {"host_epoch", road_epoch},
                      {"config_revision", 1},
                      {"prompt", road_prompt},
                      {"policy", "full"}}}}});
    });
    server.respond("POST", "/api/corvane/desktop/my-agent/ack", [](const support::RecordedRequest& request) {
        auto confirmed = Json::parse(request.body).at("binding");
        confirmed["state"] = "running";
        confirmed["policy"] = "full";
        confirmed["prompt"] = road_prompt;
        return ok(confirmed);
    });
    server.respond("POST", std::string{result_path}, [this](const support::RecordedRequest& request) {
        const auto body = Json::parse(request.body);
        std::lock_guard lock{mutex_};
        echoed_ = true;
        return ok({{"job", body.at("binding").at("job")},
                   {"revision", body.at("binding").at("revision")},
                   {"state", body.at("state")}});
    });
}

std::vector<Json> RoadPlatform::bodies(std::string_view path) const {
    std::vector<Json> out;
    for (const auto& request : server.requests())
        if (request.path() == path) out.push_back(Json::parse(request.body));
    return out;
}

std::vector<Json> RoadPlatform::results() const {
    std::vector<Json> out;
    for (const auto& body : bodies(result_path))
        out.push_back({{"state", body.at("state")}, {"text", body.at("text")}, {"usage", body.at("usage")}});
    return out;
}

bool RoadPlatform::echoed() const {
    std::lock_guard lock{mutex_};
    return echoed_;
}

RoadEngine::RoadEngine() : scenario_{scenario()} {}

void RoadEngine::install(const std::filesystem::path& home, const std::filesystem::path& bin) const {
    std::filesystem::create_directories(home / ".grok");
    std::ofstream{home / ".grok" / "auth.json"} << "{}";
    std::string exec = "exec";
    for (const auto& word : scenario_.argv()) exec += " '" + word + "'";
    support::write_script(bin / "grok", "[ \"$1\" = version ] && { echo 'grok 1.2.0'; exit 0; }\n"
                                        "[ \"$1\" = agent ] && " + exec + "\nexit 1\n");
    support::write_script(bin / "node", "echo v22.3.0\n");
}

std::size_t RoadEngine::prompts_seen() const {
    std::size_t count = 0;
    for (const auto& line : scenario_.transcript())
        if (line.value("received", "") == "session/prompt" && line.dump().find(road_prompt) != std::string::npos)
            ++count;
    return count;
}

}  // namespace corvane::agents::personal_jobs::testing
