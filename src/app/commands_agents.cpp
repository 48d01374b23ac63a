/*
 * Carries page commands about engines, profiles, bindings, repositories, skills and startup to the
 * agents code and brings the replies back. Each handler is a coroutine that takes its call by
 * value, reads the arguments it needs, stops at the first failure, and then awaits a single agents
 * call. An error text from that call becomes a Failure unchanged. Replies that are already JSON
 * values pass through answered, while the others are converted in the handler itself. The handlers
 * share no state here; agents_table ties them to their command names.
 */
#include <string>
#include <utility>

#include "agents/accounts/commands/account_commands.h"
#include "agents/accounts/commands/bindings.h"
#include "agents/accounts/commands/engine_commands.h"
#include "agents/accounts/commands/folders.h"
#include "agents/accounts/commands/picker.h"
#include "agents/accounts/commands/login_entry.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/accounts/provider_setup/provider_setup.h"
#include "agents/provisioning/skills/skills.h"
#include "agents/provisioning/skills/commands/skill_commands.h"
#include "agents/supervisor/startup_commands.h"
#include "agents/provisioning/upgrade/upgrade.h"
#include "agents/provisioning/upgrade/commands/engine_update.h"
#include "agents/provisioning/versions/versions.h"
#include "app/bindings.h"
#include "app/router.h"
#include "log/log.h"

namespace corvane::app::commands {

namespace {

// Unlike the handlers that end in answered, this one gets its reply as JSON text and has to parse
// it before it can answer.
boost::asio::awaitable<Answer> agent_provider_setup(framework::App& app, CommandCall call) {
    auto provider = call.required<std::string>("provider");
    if (!provider) co_return std::unexpected(provider.error());
    auto label = call.required<std::string>("label");
    if (!label) co_return std::unexpected(label.error());
    auto key = call.required<std::string>("apiKey");
    if (!key) co_return std::unexpected(key.error());
    // The three strings are given by position, so their order here must follow the order of
    // Request's members. They are moved, which leaves provider, label and key unusable from here
    // on.
    agents::provider_setup::Request request{std::move(*provider), std::move(*label), std::move(*key)};
    auto reply = co_await agents::provider_setup::agent_provider_setup(app, std::move(request));
    if (!reply) co_return std::unexpected(Failure{std::move(reply.error())});
    // The setup call has already reported success at this point. Text that does not parse still
    // rejects the command, with the parser's message, but does not undo what the call did.
    auto value = json::parse(*reply);
    if (!value) co_return std::unexpected(Failure{value.error().message});
    co_return std::move(*value);
}

// Only engine is required. The other four arguments are passed on as optionals, so the login code
// can tell an absent value from a given one.
boost::asio::awaitable<Answer> agent_engine_login(framework::App& app, CommandCall call) {
    auto engine = call.required<std::string>("engine");
    if (!engine) co_return std::unexpected(engine.error());
    auto profile = call.optional<std::string>("profile");
    if (!profile) co_return std::unexpected(profile.error());
    auto mode = call.optional<std::string>("mode");
    if (!mode) co_return std::unexpected(mode.error());
    auto email = call.optional<std::string>("email");
    if (!email) co_return std::unexpected(email.error());
    auto reauthenticate = call.optional<bool>("reauthenticate");
    if (!reauthenticate) co_return std::unexpected(reauthenticate.error());
    // Checked after the arguments, so an unreadable argument is reported ahead of a missing state,
    // and before the login call, which is not made when a state is missing.
    if (auto missing = missing_session_state(app, call)) co_return std::unexpected(std::move(*missing));
    // Named before the co_await: GCC 12 destroys an aggregate temporary there twice.
    agents::commands::LoginRequest request{.engine = std::move(*engine),
                                           .profile = std::move(*profile),
                                           .mode = std::move(*mode),
                                           .email = std::move(*email),
                                           .reauthenticate = *reauthenticate};
    // Only the error is used from this result; a success answers the page with null.
    auto started = co_await agents::commands::agent_engine_login(app, std::move(request));
    if (!started) co_return std::unexpected(Failure{std::move(started.error())});
    co_return json::Value{};
}

// Shared ending for agents calls that reply with a JSON value or an error text. It takes the reply
// by value so that both the value and the text can be moved out.
Answer answered(std::expected<json::Value, std::string> reply) {
    if (!reply) return std::unexpected(Failure{std::move(reply.error())});
    return std::move(*reply);
}

// Works in two passes: the first checks the arguments against the table row and drops the values,
// the second reads them again with their C++ types. The first is needed because the typed read of
// fallbacks takes items of whatever kind. Given fallbacks [5] and a text as ownershipEpoch, the
// first pass names fallbacks, which comes earlier in the table; the second alone would name
// ownershipEpoch.
boost::asio::awaitable<Answer> agent_binding_set(framework::App& app, CommandCall call) {
    // In the table's order first, so the first unreadable argument is the one named.
    if (const auto* command = router::find_command(call.command()))
        for (const auto& argument : command->arguments())
            if (auto value = call.read(argument); !value) co_return std::unexpected(value.error());
    auto group = call.required<std::uint64_t>("group");
    if (!group) co_return std::unexpected(group.error());
    auto agent = call.required<std::uint64_t>("agent");
    if (!agent) co_return std::unexpected(agent.error());
    auto engine = call.required<std::string>("engine");
    if (!engine) co_return std::unexpected(engine.error());
    auto profile = call.required<std::string>("profile");
    if (!profile) co_return std::unexpected(profile.error());
    // Kept as raw JSON values for now, because the items are read one by one by read_fallback
    // further down.
    auto items = call.optional<std::vector<json::Value>>("fallbacks");
    if (!items) co_return std::unexpected(items.error());
    auto epoch = call.optional<std::uint64_t>("ownershipEpoch");
    if (!epoch) co_return std::unexpected(epoch.error());
    auto models = call.optional<std::vector<std::string>>("capacityModels");
    if (!models) co_return std::unexpected(models.error());
    // Absent and empty are kept apart: without the argument this stays none, while an empty list
    // gives a vector with no entries. That is why emplace runs before the loop and not on the
    // first item.
    std::optional<std::vector<agents::profiles::FallbackAccount>> fallbacks;
    if (*items) {
        fallbacks.emplace();
        for (const auto& item : **items) {
            // read_fallback takes JSON text, so the item is written out again first. One bad item
            // rejects the whole command before the agents call, so no part of the list is applied.
            // The message names fallbacks but not the position of the item.
            auto backup = agents::profiles::read_fallback(item.dump());
            if (!backup)
                co_return std::unexpected(
                    Failure{router::invalid_argument_message(call.command(), "fallbacks", backup.error())});
            fallbacks->push_back(std::move(*backup));
        }
    }
    // An absent or null ownershipEpoch becomes 0, so from here on it cannot be told from a 0 that
    // was sent. The models and fallbacks stay optional. Designated initializers must follow the
    // order in which the members are declared, which is why ownership_epoch comes earlier here
    // than in the table.
    agents::commands::BindingRequest request{.group = *group,
                                             .agent = *agent,
                                             .ownership_epoch = epoch->value_or(0),
                                             .engine = std::move(*engine),
                                             .profile = std::move(*profile),
                                             .fallbacks = std::move(fallbacks),
                                             .capacity_models = std::move(*models)};
    auto reply = co_await agents::commands::agent_binding_set(app, std::move(request));
    co_return answered(std::move(reply));
}

// The group is required here, while agent_repos accepts a call without one.
boost::asio::awaitable<Answer> agent_binding_list(framework::App& app, CommandCall call) {
    auto group = call.required<std::uint64_t>("group");
    if (!group) co_return std::unexpected(group.error());
    auto reply = co_await agents::commands::agent_binding_list(app, *group);
    co_return answered(std::move(reply));
}

boost::asio::awaitable<Answer> agent_repos(framework::App& app, CommandCall call) {
    auto group = call.optional<std::uint64_t>("group");
    if (!group) co_return std::unexpected(group.error());
    // The optional is handed over as it is, so an absent group arrives as none and not as group 0.
    auto reply = co_await agents::commands::agent_repos(app, *group);
    co_return answered(std::move(reply));
}

// Arguments are read in the table's order, key, path, op, so when several are bad the first of
// them is the one reported.
boost::asio::awaitable<Answer> agent_repo_set(framework::App& app, CommandCall call) {
    auto key = call.required<std::string>("key");
    if (!key) co_return std::unexpected(key.error());
    auto path = call.required_path("path");
    if (!path) co_return std::unexpected(path.error());
    auto op = call.optional<std::string>("op");
    if (!op) co_return std::unexpected(op.error());
    // The path goes on as a string, converted back from the file-system type. An absent op is
    // passed as none, with no default chosen here.
    auto reply = co_await agents::commands::agent_repo_set(app, std::move(*key), path->string(), std::move(*op));
    co_return answered(std::move(reply));
}

// All four arguments are optional, so a call with an empty object is valid and reaches the picker
// with nothing but the window label set.
boost::asio::awaitable<Answer> agent_repo_pick(framework::App& app, CommandCall call) {
    auto key = call.optional<std::string>("key");
    if (!key) co_return std::unexpected(key.error());
    auto op = call.optional<std::string>("op");
    if (!op) co_return std::unexpected(op.error());
    auto repository = call.optional<std::string>("repository");
    if (!repository) co_return std::unexpected(repository.error());
    auto from = call.optional_path("from");
    if (!from) co_return std::unexpected(from.error());
    // The window label comes from the call and not from the page's arguments. The conversion of
    // from keeps absent and empty apart: no argument gives none, while an empty string gives an
    // empty string.
    agents::commands::RepoPick pick{.window = call.window_label(),
                                    .key = std::move(*key),
                                    .op = std::move(*op),
                                    .repository = std::move(*repository),
                                    .from = *from ? std::optional<std::string>{(*from)->string()} : std::nullopt};
    auto reply = co_await agents::commands::agent_repo_pick(app, std::move(pick));
    co_return answered(std::move(reply));
}

boost::asio::awaitable<Answer> agent_pick_files(framework::App& app, CommandCall call) {
    auto kind = call.required<std::string>("kind");
    if (!kind) co_return std::unexpected(kind.error());
    // The label of the calling window goes along with the kind. The kind is not compared with a
    // list here; whatever text was sent is passed on.
    auto reply = co_await agents::commands::agent_pick_files(app, call.window_label(), std::move(*kind));
    co_return answered(std::move(reply));
}

boost::asio::awaitable<Answer> agent_engines(framework::App& app, CommandCall call) {
    auto force = call.optional<bool>("force");
    if (!force) co_return std::unexpected(force.error());
    auto usage_only = call.optional<bool>("usageOnly");
    if (!usage_only) co_return std::unexpected(usage_only.error());
    auto engine = call.optional<std::string>("engine");
    if (!engine) co_return std::unexpected(engine.error());
    auto profile = call.optional<std::string>("profile");
    if (!profile) co_return std::unexpected(profile.error());
    // The two flags lose their optional layer, with absent meaning false, while engine and profile
    // keep theirs. A call with only force set to true gives force true, usage_only false, and none
    // for the other two.
    agents::commands::EnginesAsk ask{.force = force->value_or(false),
                                     .usage_only = usage_only->value_or(false),
                                     .engine = std::move(*engine),
                                     .profile = std::move(*profile)};
    auto reply = co_await agents::commands::agent_engines(app, std::move(ask));
    co_return answered(std::move(reply));
}

boost::asio::awaitable<Answer> agent_engine_install(framework::App& app, CommandCall call) {
    auto engine = call.required<std::string>("engine");
    if (!engine) co_return std::unexpected(engine.error());
    // The engine name is passed on as text, without the parse_engine step that
    // agent_engine_versions makes.
    auto reply = co_await agents::commands::agent_engine_install(app, std::move(*engine));
    co_return answered(std::move(reply));
}

// Success yields a typed update and not a JSON value, so this handler converts it itself where
// others use answered.
boost::asio::awaitable<Answer> agent_engine_update(framework::App& app, CommandCall call) {
    auto engine = call.required<std::string>("engine");
    if (!engine) co_return std::unexpected(engine.error());
    auto update = co_await agents::commands::agent_engine_update(app, std::move(*engine));
    if (!update) co_return std::unexpected(Failure{std::move(update.error())});
    // Parentheses matter here: braces could wrap the JSON in an array, as noted at CommandCall's
    // constructor.
    co_return json::Value(agents::upgrade::to_json(*update));
}

// The engine is only read, not moved from, because both log lines need its text after the await.
boost::asio::awaitable<Answer> agent_engine_versions(framework::App& app, CommandCall call) {
    auto engine = call.required<std::string>("engine");
    if (!engine) co_return std::unexpected(engine.error());
    // The name is turned into an engine id before the check. A name that does not parse is
    // rejected at once, with no version check and no log line.
    const auto id = agents::engines::parse_engine(*engine);
    if (!id) co_return std::unexpected(Failure{"Unknown engine"});
    auto versions = co_await agents::versions::check(app, *id);
    constexpr std::string_view target = "corvane::agents::versions";
    if (!versions) {
        // The log line has to come before the return, which moves the error text out.
        log::warn(target, "agents: version check {} failed: {}", *engine, versions.error());
        co_return std::unexpected(Failure{std::move(versions.error())});
    }
    // The log gets a worded form of the versions, while the page gets the whole result as JSON.
    log::info(target, "agents: version check {} {}", *engine, agents::versions::check_words(versions->versions));
    co_return json::Value(agents::versions::to_json(*versions));
}

boost::asio::awaitable<Answer> agent_skills_check(framework::App& app, CommandCall call) {
    auto cwd = call.required_path("cwd");
    if (!cwd) co_return std::unexpected(cwd.error());
    auto engine = call.required<std::string>("engine");
    if (!engine) co_return std::unexpected(engine.error());
    // The list must be present and hold only strings, but it may be empty; an empty list is passed
    // on like another.
    auto names = call.required<std::vector<std::string>>("names");
    if (!names) co_return std::unexpected(names.error());
    auto reply = co_await agents::commands::agent_skills_check(app, cwd->string(), std::move(*engine), std::move(*names));
    co_return answered(std::move(reply));
}

// Takes no list of names, unlike agent_skills_check: the folder and the engine are all it passes
// on.
boost::asio::awaitable<Answer> agent_skills_install(framework::App& app, CommandCall call) {
    auto cwd = call.required_path("cwd");
    if (!cwd) co_return std::unexpected(cwd.error());
    auto engine = call.required<std::string>("engine");
    if (!engine) co_return std::unexpected(engine.error());
    auto reply = co_await agents::commands::agent_skills_install(app, cwd->string(), std::move(*engine));
    co_return answered(std::move(reply));
}

// The id and label are optional for every op at this point. Whether a given op can do without them
// is not decided here; a missing one goes on as none.
boost::asio::awaitable<Answer> agent_profile_set(framework::App& app, CommandCall call) {
    auto engine = call.required<std::string>("engine");
    if (!engine) co_return std::unexpected(engine.error());
    auto op = call.required<std::string>("op");
    if (!op) co_return std::unexpected(op.error());
    auto id = call.optional<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    auto label = call.optional<std::string>("label");
    if (!label) co_return std::unexpected(label.error());
    // The window label is copied out of the call, so the change owns its text and does not depend
    // on the call while the agents code runs.
    agents::commands::ProfileChange change{.engine = std::move(*engine),
                                           .op = std::move(*op),
                                           .id = std::move(*id),
                                           .label = std::move(*label),
                                           .window = call.window_label()};
    auto reply = co_await agents::commands::set_profile(app, std::move(change));
    co_return answered(std::move(reply));
}

// Reads nothing from the page: the label of the calling window is the only input besides the app.
boost::asio::awaitable<Answer> agent_startup_state(framework::App& app, CommandCall call) {
    auto reply = co_await agents::supervisor::agent_startup_state(app, call.window_label());
    if (!reply) co_return std::unexpected(Failure{std::move(reply.error())});
    // The reply is moved into a JSON value here instead of going through answered; the error path
    // is the same.
    co_return json::Value(std::move(*reply));
}

// Both arguments are required, but the selection may be empty: generation 3 with an empty list
// passes on 3 and a vector with no entries. The generation is forwarded as sent and is not
// compared with anything here.
boost::asio::awaitable<Answer> agent_startup_choose(framework::App& app, CommandCall call) {
    auto generation = call.required<std::uint64_t>("generation");
    if (!generation) co_return std::unexpected(generation.error());
    auto selected = call.required<std::vector<std::uint64_t>>("selected");
    if (!selected) co_return std::unexpected(selected.error());
    auto reply = co_await agents::supervisor::agent_startup_choose(app, call.window_label(), *generation,
                                                                   std::move(*selected));
    if (!reply) co_return std::unexpected(Failure{std::move(reply.error())});
    co_return json::Value(std::move(*reply));
}

// Each entry sets .task, as the commands are in task mode in the command table. The order is free,
// because built_handler compares the names one after another. A command left out of this list is
// answered as not built, even if its handler exists above.
const Binding agents_table[] = {
    {"agent_binding_list", {.task = &agent_binding_list}},
    {"agent_binding_set", {.task = &agent_binding_set}},
    {"agent_engine_install", {.task = &agent_engine_install}},
    {"agent_engine_login", {.task = &agent_engine_login}},
    {"agent_engine_update", {.task = &agent_engine_update}},
    {"agent_engine_versions", {.task = &agent_engine_versions}},
    {"agent_engines", {.task = &agent_engines}},
    {"agent_pick_files", {.task = &agent_pick_files}},
    {"agent_profile_set", {.task = &agent_profile_set}},
    {"agent_provider_setup", {.task = &agent_provider_setup}},
    {"agent_repo_pick", {.task = &agent_repo_pick}},
    {"agent_repo_set", {.task = &agent_repo_set}},
    {"agent_repos", {.task = &agent_repos}},
    {"agent_skills_check", {.task = &agent_skills_check}},
    {"agent_skills_install", {.task = &agent_skills_install}},
    {"agent_startup_choose", {.task = &agent_startup_choose}},
    {"agent_startup_state", {.task = &agent_startup_state}},
};

}  // namespace

// The span refers to an array with static storage, so built_handler can copy a Handler out of it
// at any time during the run.
std::span<const Binding> agents_bindings() { return agents_table; }

}  // namespace corvane::app::commands
