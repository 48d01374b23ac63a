// The command table: every command a page may send, with its mode and the
// arguments read from the page, in the order they are read. The access list
// grants exactly these names, so the two change together.

#include <algorithm>
#include <array>
#include <string_view>

#include "app/router.h"

namespace corvane::app::router {

namespace {

// Fields are given by position: key, type, presence, type name. The type name stays empty here
// because CommandCall::read looks at it only for object and object_list arguments.
constexpr Argument req(std::string_view key, Type type) { return {key, type, Presence::required, {}}; }
// An optional argument may be absent or null, and both read as null. A value that is there must
// still pass the check for its type.
constexpr Argument opt(std::string_view key, Type type) { return {key, type, Presence::optional, {}}; }
// A required JSON object. The type name does not choose a reader: its last part only goes into the
// error text when the value is no object, so agents::commands::StartRequest is named there as
// struct StartRequest.
constexpr Argument typed(std::string_view key, std::string_view type_name) {
    return {key, Type::object, Presence::required, type_name};
}
// Here the type name describes each item, not the list. An empty list passes, since there is no
// item to refuse.
constexpr Argument optional_list(std::string_view key, std::string_view type_name) {
    return {key, Type::object_list, Presence::optional, type_name};
}

// The mode has to agree with the pointer the command's Binding fills: window_control is sync below
// and its binding sets .sync, while agent_repos is task and its binding sets .task.
constexpr Mode sync = Mode::synchronous;
constexpr Mode task = Mode::task;
// Commands whose handlers use call.window_label(), such as agent_pick_files and
// agent_startup_state, carry this mark, so the mark and the use of the label belong together.
constexpr Caller window = Caller::window;
constexpr Caller none = Caller::none;

using enum Type;

// Rows stand in byte order of the name, where an underscore comes before the lower-case letters:
// agent_engine_versions precedes agent_engines, and agent_repo_set precedes agent_repos. The size
// is written out, so a new row needs a new count: too small a count does not compile, and too
// large a one leaves spare rows with empty names at the end, which break the sort check below.
constexpr std::array<Command, 78> table{{
    {"agent_binding_list", task, none, {req("group", uint)}},
    {"agent_binding_set", task, none,
     {req("group", uint), req("agent", uint), req("engine", string), req("profile", string),
      optional_list("fallbacks", "agents::profiles::FallbackAccount"), opt("ownershipEpoch", uint),
      opt("capacityModels", string_list)}},
    {"agent_browser_control", task, none,
     {req("sid", string), req("action", string), opt("askId", string), opt("option", string), opt("url", string)}},
    {"agent_browser_sites", task, none, {req("gid", uint), req("op", string), opt("host", string)}},
    {"agent_browser_state", task, none, {req("gid", uint)}},
    {"agent_engine_install", task, none, {req("engine", string)}},
    {"agent_engine_login", task, none,
     {req("engine", string), opt("profile", string), opt("mode", string), opt("email", string),
      opt("reauthenticate", boolean)}},
    {"agent_engine_update", task, none, {req("engine", string)}},
    {"agent_engine_versions", task, none, {req("engine", string)}},
    {"agent_engines", task, none,
     {opt("force", boolean), opt("usageOnly", boolean), opt("engine", string), opt("profile", string)}},
    {"agent_invocation_accept", task, none, {req("id", uint)}},
    {"agent_invocation_decline", task, none, {req("id", uint)}},
    {"agent_pick_files", task, window, {req("kind", string)}},
    {"agent_profile_set", task, window, {req("engine", string), req("op", string), opt("id", string), opt("label", string)}},
    {"agent_provider_setup", task, none, {req("provider", string), req("label", string), req("apiKey", string)}},
    {"agent_repo_pick", task, window, {opt("key", string), opt("op", string), opt("repository", string), opt("from", path)}},
    {"agent_repo_set", task, none, {req("key", string), req("path", path), opt("op", string)}},
    {"agent_repos", task, none, {opt("group", uint)}},
    {"agent_resources", task, none, {}},
    {"agent_resources_set_mode", task, none, {req("mode", string)}},
    {"agent_session_add_folder", task, none, {req("sid", string), req("path", path)}},
    {"agent_session_archive", task, none, {req("sid", string), req("archived", boolean)}},
    {"agent_session_cancel", task, none, {req("sid", string)}},
    {"agent_session_close", task, none, {req("sid", string)}},
    {"agent_session_continue", task, none, {req("sid", string), opt("profile", string), opt("allowPaidUsage", boolean)}},
    {"agent_session_history", task, none, {req("sid", string), opt("afterSeq", uint)}},
    {"agent_session_list", task, none, {}},
    {"agent_session_permission", task, none, {req("sid", string), req("requestId", string), req("optionId", string)}},
    {"agent_session_pin", task, none, {req("sid", string), req("pinned", boolean)}},
    {"agent_session_prompt", task, none,
     {req("sid", string), req("text", string), optional_list("attachments", "agents::commands::Attachment"),
      opt("inputId", string)}},
    {"agent_session_rename", task, none, {req("sid", string), opt("label", string)}},
    {"agent_session_reveal", task, none, {req("sid", string)}},
    {"agent_session_set_option", task, none, {req("sid", string), req("configId", string), req("value", any)}},
    {"agent_session_share_result", task, none, {req("sid", string), req("kind", string)}},
    {"agent_session_start", task, none, {typed("spec", "agents::commands::StartRequest")}},
    {"agent_skills_check", task, none, {req("cwd", path), req("engine", string), req("names", string_list)}},
    {"agent_skills_install", task, none, {req("cwd", path), req("engine", string)}},
    {"agent_start_refused", task, none,
     {req("group", uint), req("agent", uint), req("ownershipEpoch", uint), req("reason", string)}},
    {"agent_startup_choose", task, window, {req("generation", uint), req("selected", uint_list)}},
    {"agent_startup_state", task, window, {}},
    {"app_info", sync, none, {}},
    {"assistant_open", task, none, {}},
    {"assistant_open_main", task, window, {req("route", string)}},
    {"assistant_send", task, window, {req("reference", any)}},
    {"assistant_set_on_top", task, none, {req("on", boolean)}},
    {"assistant_set_shortcut", task, none, {req("accelerator", string)}},
    {"assistant_set_wide", task, window, {req("on", boolean)}},
    {"assistant_state", task, none, {}},
    {"assistant_take_refs", task, window, {}},
    {"assistant_watch_pointer", task, window, {req("on", boolean)}},
    {"auth_begin_sign_in", task, none, {opt("fresh", boolean)}},
    {"auth_get_token", sync, none, {}},
    {"auth_refresh", task, none, {}},
    {"auth_sign_out", task, none, {}},
    {"auth_status", sync, none, {}},
    {"browser_view_bounds", task, window, {typed("rect", "browser_view::PageRect"), opt("seq", uint)}},
    {"browser_view_control", task, window, {req("action", string), opt("seq", uint)}},
    {"browser_view_navigate", task, window, {req("url", string)}},
    {"browser_view_open", task, window, {typed("rect", "browser_view::PageRect"), opt("seq", uint)}},
    {"browser_view_status", task, window, {}},
    {"machine_status", sync, none, {}},
    {"mcp_connection_install", task, none, {req("clientId", string)}},
    {"mcp_connections_list", task, none, {}},
    {"my_agent_lanes_get", task, none, {typed("source", "agents::session::AgentProvenance")}},
    {"my_agent_lanes_set", task, none,
     {typed("source", "agents::session::AgentProvenance"), typed("config", "agents::personal_jobs::Config"),
      req("expected", uint)}},
    {"notify_badge", sync, none, {req("count", uint32)}},
    {"notify_open_settings", sync, none, {}},
    {"notify_request", task, none, {}},
    {"notify_show", sync, none,
     {req("title", string), opt("body", string), opt("route", string), opt("elsewhere", boolean), opt("target", string)}},
    {"notify_status", task, none, {}},
    {"open_call_window", task, window, {req("room", uint), req("nonce", string)}},
    {"open_item_window", task, none, {req("group", uint), req("item", uint)}},
    {"open_mockup_window", task, window, {req("group", uint), req("mockup", uint)}},
    {"open_session_window", task, window, {req("group", uint), req("sid", string), opt("replace", boolean)}},
    {"text_size", sync, none, {opt("size", string)}},
    {"update_apply", task, none, {req("action", string)}},
    {"update_status", sync, none, {}},
    {"window_control", sync, window, {req("action", string)}},
}};

// Equal neighbours count as sorted, so a repeated name still compiles; the search would then
// return the first of the two rows.
static_assert(std::ranges::is_sorted(table, {}, &Command::name), "find_command searches by bisection");
// Keeps the length test in find_command from turning away a real name. With app_info at 8
// characters and agent_session_share_result at 26, the bounds must be at most 8 and at least 26; a
// new name outside them stops the build here.
static_assert(std::ranges::all_of(table, [](const Command& command) {
    return command.name.size() >= shortest_name && command.name.size() <= longest_name;
}));

}  // namespace

// The span points at a constant with static storage, so the rows stay valid for the whole run.
std::span<const Command> command_table() { return table; }

// Returns the row whose name equals the given one byte for byte, or null. The pointer leads into
// the table itself, so callers must not free it and may keep it.
const Command* find_command(std::string_view name) {
    // Both bounds are inclusive. A name of impossible length is answered without a search.
    if (name.size() < shortest_name || name.size() > longest_name) return nullptr;
    // Finds the first row not less than the name, which is not yet a match: agent_repo lands on
    // agent_repo_pick and is refused by the name test. A name that sorts after window_control
    // gives end(), so that test has to come before found is dereferenced.
    auto found = std::ranges::lower_bound(table, name, {}, &Command::name);
    if (found == table.end() || found->name != name) return nullptr;
    return &*found;
}

}  // namespace corvane::app::router
