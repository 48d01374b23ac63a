/*
 * Runs one order and gives back its answer. run() first confirms that the caller's sign-in still
 * stands, then passes the order through the managed-workspace gate, parses it into a typed action
 * and hands it to route(), which picks one handler coroutine by the action's type. Handlers test
 * what this computer knows before they ask the platform about the agent, and change something only
 * after both. A handler yields an Answer, or an empty Outcome when this call has no answer to give
 * yet, as for an update still installing or a Google read. Refusals carry short code words;
 * failures mostly carry message text from the call that failed.
 */
#include "agents/orders/frame/frame.h"

#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/commands/account_commands.h"
#include "agents/accounts/commands/account_neighbours.h"
#include "agents/accounts/commands/bindings.h"
#include "agents/accounts/commands/engine_commands.h"
#include "agents/accounts/commands/folders.h"
#include "agents/accounts/commands/login_entry.h"
#include "agents/accounts/commands/owned_reads.h"
#include "agents/accounts/profiles/state.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/google/names/names.h"
#include "agents/orders/frame/checks.h"
#include "agents/orders/kinds.h"
#include "agents/orders/owners.h"
#include "agents/orders/records/text.h"
#include "agents/orders/worker.h"
#include "agents/runtime/state/task_group.h"
#include "agents/signin/login/logins.h"
#include "agents/signin/login/login_remote/remote.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "headless/managed/managed.h"
#include "log/log.h"
#include "rt/off_worker.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "shutdown/shutdown.h"
#include "text/overloaded.h"
#include "update/update.h"

namespace corvane::agents::orders {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Outcome = std::optional<Answer>;

constexpr std::string_view log_target = "orders";

// The frame's facts of one order.
struct Facts {
    // Loosens and tightens checks by turns: folder_set accepts unrecorded folders when it is set,
    // while google_gate turns away everything but a disconnect.
    bool headless = false;
    // True when the order carries a `by` value; only its presence is kept, not who it names.
    bool by = false;
    // Handed to work that outlives the handler, so that a later answer can be matched to its
    // order.
    std::uint64_t id = 0;
    std::optional<std::uint64_t> workspace{};
};

// What an agent check gave: the key, or the whole answer.
const Answer* refusal_of(const std::variant<profiles::BindingKey, Answer>& checked) {
    // Null means the check passed. The pointer reaches into `checked`, so the variant must outlive
    // it; callers copy the answer out with co_return.
    return std::get_if<Answer>(&checked);
}

// Runs an empty callback under the given context, so the only thing that can fail is the context
// check itself.
asio::awaitable<bool> sign_in_current(framework::App& app, const auth::AuthContext& context) {
    auto& auth = app.state<auth::AuthState>();
    const auto checked = co_await auth.with_context_async(app.state<rt::Runtime>(), context,
                                                          []() -> std::expected<void, std::string> { return {}; });
    co_return checked.has_value();
}

// ---- accounts

asio::awaitable<Outcome> account_add(framework::App& app, AccountAdd action) {
    // No id is set, because the profile does not exist yet; the new one is read from the reply.
    commands::ProfileChange change{.engine = action.engine, .op = "add", .label = action.name};
    auto reply = co_await commands::set_profile(app, std::move(change));
    if (!reply) co_return Answer::failed(reply.error());
    // A reply without "created_profile" still counts as success and answers {"profile": null},
    // since a default Json is null.
    const auto created = reply->find("created_profile");
    co_return Answer::success(Json{{"profile", created != reply->end() ? *created : Json()}});
}

// Shared by rename and forget, which differ only in `op` and in whether a label is given.
asio::awaitable<Outcome> account_change(framework::App& app, std::string engine, std::string profile, std::string op,
                                        std::optional<std::string> label) {
    // Has to stand before the request is built, because building it moves `engine` and `profile`
    // away.
    if (!holds_profile(app, engine, profile)) co_return Answer::refused("unknown_profile");
    commands::ProfileChange change{.engine = std::move(engine), .op = std::move(op), .id = std::move(profile),
                                   .label = std::move(label)};
    auto reply = co_await commands::set_profile(app, std::move(change));
    if (!reply) co_return Answer::failed(reply.error());
    co_return Answer::success();
}

// Success here means that engine_login accepted the request. A code the person types afterwards
// arrives as a separate order, handled by account_sign_in_code.
asio::awaitable<Outcome> account_sign_in(framework::App& app, AccountSignIn action, Facts facts) {
    if (!holds_profile(app, action.engine, action.profile)) co_return Answer::refused("unknown_profile");
    const auto engine = engines::parse_engine(action.engine);
    if (!engine) co_return Answer::failed(fmt::format("unknown engine {}", action.engine));
    // A live sign-in for the same engine blocks a second one. Headless runs skip the test, and an
    // app without Logins state counts as having none live.
    if (!facts.headless) {
        const auto* logins = app.try_state<login::Logins>();
        if (logins != nullptr && logins->login_is_live(*engine)) co_return Answer::refused("sign_in_busy");
    }
    // Noted before the sign-in starts; the earlier value is kept so that a failed start can put it
    // back.
    auto previous = login_remote::note_account(*engine, action.profile);
    // The app-server's sign-in offers a code the platform can relay.
    const bool by_code = engines::spec(*engine).in_app_sign_in == engines::InAppSignIn::app_server;
    // `token` wins over the engine's own way of signing in. An app_server engine with token false
    // gets "device_code", with token true it gets "token", and any other engine without a token
    // gets "in_app". `remote` is set when running headless or when the order names a workspace.
    commands::LoginRequest request{
        .engine = action.engine,
        .profile = action.profile,
        .mode = action.token ? "token" : by_code ? "device_code" : "in_app",
        .remote = facts.headless || facts.workspace.has_value(),
    };
    auto started = co_await commands::engine_login(app, std::move(request));
    if (!started) {
        // Undoes note_account above, so a sign-in that never began leaves the noted account as it
        // was.
        login_remote::restore_account(*engine, std::move(previous));
        co_return Answer::failed(started.error());
    }
    co_return Answer::success();
}

// Answers a fixed "signed_in": false once sign_out succeeds; nothing is read back to form it.
asio::awaitable<Outcome> account_sign_out(framework::App& app, AccountSignOut action) {
    if (!holds_profile(app, action.engine, action.profile)) co_return Answer::refused("unknown_profile");
    auto done = co_await login_remote::sign_out(app, action.engine, action.profile);
    if (!done) co_return Answer::failed(done.error());
    co_return Answer::success(Json{{"signed_in", false}});
}

// ---- bindings and workspace accounts

asio::awaitable<Outcome> bind(framework::App& app, commands::BindingRequest request) {
    // Last step of binding_set and binding_replace, which have checked the account and the agent
    // by the time they call it.
    auto bound = co_await commands::set_binding_checked(app, std::move(request));
    if (!bound) co_return Answer::failed(bound.error());
    co_return Answer::success();
}

asio::awaitable<Outcome> binding_set(framework::App& app, BindingSet action) {
    // The local account test comes first, so an unknown profile is refused without a platform
    // lookup.
    if (!holds_profile(app, action.engine, action.profile)) co_return Answer::refused("unknown_profile");
    // Stays valid through the moves below: only `engine` and `profile` are moved out of `action`,
    // never `agent`.
    const auto& key = action.agent;
    const auto checked = co_await agent_checked(app, key.group, key.agent, key.ownership_epoch, action.engine);
    if (const auto* refused = refusal_of(checked)) co_return *refused;
    commands::BindingRequest request{.group = key.group, .agent = key.agent, .ownership_epoch = key.ownership_epoch,
                                     .engine = std::move(action.engine), .profile = std::move(action.profile)};
    co_return co_await bind(app, std::move(request));
}

asio::awaitable<Outcome> binding_replace(framework::App& app, BindingReplace action) {
    // Covers the main account and its fallbacks in one pass; one that is not held here refuses the
    // whole replacement.
    if (auto code = accounts_held(app, action.engine, action.profile, action.fallbacks))
        co_return Answer::refused(*code);
    const auto& key = action.agent;
    const auto checked = co_await agent_checked(app, key.group, key.agent, key.ownership_epoch, action.engine);
    if (const auto* refused = refusal_of(checked)) co_return *refused;
    // Refers into `checked`, which therefore has to stay alive until the registry lookup below is
    // done.
    const auto& agent_key = std::get<profiles::BindingKey>(checked);
    // The order's fallbacks are combined with those of the binding now recorded, through
    // keep_pins, before the old list is replaced. An agent with no binding yet contributes an
    // empty list. binding_set, by contrast, sends no fallbacks at all.
    auto fallbacks = app.state<profiles::ProfilesState>().profiles.with([&](const profiles::Profiles& registry) {
        const auto current = registry.binding(agent_key);
        return profiles::keep_pins(action.fallbacks, current ? current->fallbacks : std::vector<profiles::FallbackAccount>{});
    });
    commands::BindingRequest request{.group = key.group, .agent = key.agent, .ownership_epoch = key.ownership_epoch,
                                     .engine = std::move(action.engine), .profile = std::move(action.profile),
                                     .fallbacks = std::move(fallbacks)};
    co_return co_await bind(app, std::move(request));
}

asio::awaitable<Outcome> binding_clear(framework::App& app, BindingClear action) {
    const auto& key = action.agent;
    // No engine is passed, so there is none to mismatch: a clear applies to the agent whichever
    // engine it uses.
    const auto checked = co_await agent_checked(app, key.group, key.agent, key.ownership_epoch, std::nullopt);
    if (const auto* refused = refusal_of(checked)) co_return *refused;
    auto cleared = co_await commands::clear_binding_checked(app, key.group, key.agent, key.ownership_epoch);
    if (!cleared) {
        const auto& refusal = cleared.error();
        // Only this code is a refusal; other reasons become failures. The text comes from the same
        // to_message either way, so the difference lies in the kind of answer.
        if (refusal.code == commands::ClearRefusal::Code::no_workspace_accounts)
            co_return Answer::refused(commands::to_message(refusal));
        co_return Answer::failed(commands::to_message(refusal));
    }
    co_return Answer::success();
}

asio::awaitable<Outcome> workspace_accounts_set(framework::App& app, WorkspaceAccountsSet action) {
    // Needs at least one account, since front() and begin() + 1 are undefined on an empty list.
    // The first is the main account and the others are its backups: for A, B, C, `main` is A and
    // `rest` holds B and C.
    const auto& main = action.accounts.front();
    const std::vector<profiles::FallbackAccount> rest(action.accounts.begin() + 1, action.accounts.end());
    if (auto code = accounts_held(app, main.engine, main.profile, rest)) co_return Answer::refused(*code);
    // Moves the list that `main` refers into, so `main` must not be read after this line.
    auto set = co_await commands::set_workspace_accounts_checked(app, action.group, std::move(action.accounts));
    if (!set) co_return Answer::failed(set.error());
    co_return Answer::success();
}

// ---- folders

asio::awaitable<Outcome> folder_set(framework::App& app, FolderSet action, Facts facts) {
    // Every folder is checked on disk and against the records before the platform is asked about
    // the agent, and recording comes last. One bad folder therefore refuses the order with nothing
    // recorded.
    const auto* accounts = app.try_state<profiles::ProfilesState>();
    const auto credentials = auth::credentials_file_now();
    // Without both the data directory and the credentials file's directory, the folders to keep
    // away from agents are not known, so the order is refused as if it had named one of them.
    if (accounts == nullptr || !credentials || !credentials->has_parent_path()) co_return Answer::refused("app_data");
    const std::vector<fs::path> guarded{accounts->data_dir(), credentials->parent_path()};
    std::vector<fs::path> checked;
    for (const auto& folder : action.folders) {
        auto canonical = check_folder(folder, accounts->home(), guarded);
        if (!canonical) co_return Answer::refused(to_message(canonical.error()));
        // Keeps `checked` parallel to action.folders: checked[i] is the canonical form of
        // action.folders[i], which the next loop relies on.
        checked.push_back(std::move(*canonical));
    }
    const auto& key = action.agent;
    auto& repos_state = app.state<repos::ReposState>();
    for (std::size_t i = 0; i < action.folders.size(); ++i) {
        // Both record tests for a folder run inside one `with` call, as managed_folder_allowed
        // asks for the records' lock around it.
        const auto code = repos_state.repos.with([&](const repos::Repos& records) -> std::optional<std::string_view> {
            // Either spelling counts. If an order names a symbolic link and the records hold only
            // its target, the canonical path matches and the folder is still recorded.
            const bool recorded = records.is_recorded(action.folders[i]) || records.is_recorded(checked[i]);
            const auto managed = managed_folder_allowed(facts.by, records, key.group, action.folders[i], checked[i]);
            // Goes ahead of the managed answer: outside headless an unrecorded folder gives
            // "not_recorded" even if `managed` holds a code too. Headless, that same folder is
            // judged by `managed` alone.
            if (!recorded && !facts.headless) return std::string_view{"not_recorded"};
            return managed;
        });
        if (code) co_return Answer::refused(*code);
    }
    const auto agent = co_await agent_checked(app, key.group, key.agent, key.ownership_epoch, std::nullopt);
    if (const auto* refused = refusal_of(agent)) co_return *refused;
    // Done only after the loop above, because dropping repeats would break the index match with
    // action.folders. Canonical paths /a, /b, /a become /a, /b. `checked` is moved from here on.
    auto paths = distinct_folders(std::move(checked));
    auto read = co_await commands::lookup_owned_agents(app, key.group);
    if (!read) co_return Answer::failed(read.error());
    // The write runs through rt::blocking so that file work does not hold up the coroutine's
    // thread. Capturing locals by reference works because this coroutine stays suspended, with its
    // frame alive, until the call returns.
    auto recorded = co_await rt::blocking(app.state<rt::Runtime>(), [&app, &read, &key, &paths, &action] {
        return commands::set_folder_by_order(app, read->first, read->second, key.agent, key.ownership_epoch, paths,
                                             action.list_form);
    });
    if (!recorded) co_return Answer::failed(recorded.error());
    // Cleared only once the folder is recorded; a failed order leaves the page's refusal showing.
    commands::account_neighbours(app).clear_page_refusal(app, "folder");
    // Built from the entries the recording returned, not from the paths the order asked for.
    co_return folder_result(*recorded);
}

asio::awaitable<Outcome> folder_inherit(framework::App& app, FolderInherit action) {
    const auto& key = action.agent;
    // The same agent check and ownership lookup as folder_set, but with no folder checks, because
    // the order names no path.
    const auto agent = co_await agent_checked(app, key.group, key.agent, key.ownership_epoch, std::nullopt);
    if (const auto* refused = refusal_of(agent)) co_return *refused;
    auto read = co_await commands::lookup_owned_agents(app, key.group);
    if (!read) co_return Answer::failed(read.error());
    // Only the lookup result and the agent's key are borrowed, and both live in this frame until
    // the awaited call ends.
    auto cleared = co_await rt::blocking(app.state<rt::Runtime>(), [&app, &read, &key] {
        return commands::clear_folder_by_order(app, read->first, read->second, key.agent, key.ownership_epoch);
    });
    // Returns before the page refusal is cleared, so a failed order does not hide it.
    if (!cleared) co_return Answer::failed(cleared.error());
    commands::account_neighbours(app).clear_page_refusal(app, "folder");
    co_return Answer::success(Json{{"inherit", true}});
}

// ---- engines and the program's update

asio::awaitable<Outcome> engine_install(framework::App& app, EngineInstall action) {
    auto installed = co_await commands::install_engine(app, std::move(action.engine));
    if (!installed) co_return Answer::failed(installed.error());
    co_return Answer::success();
}

asio::awaitable<Outcome> engine_update(framework::App& app, EngineUpdate action) {
    auto& owners = order_owners(app);
    // The update goes through a callable held in the order owners, whereas an install calls the
    // account commands directly.
    auto updated = co_await owners.engine_update(app, std::move(action.engine));
    if (!updated) co_return Answer::failed(updated.error());
    co_return Answer::success();
}

// The answer when an update has reached `ready` and yet the program is not ending.
constexpr std::string_view restart_declined = "the update was installed but My Corvane did not restart";

// Once the program's end is under way its next start answers the order,
// with the new version.
bool ending(framework::App& app) {
    // An app without shutdown state counts as not ending.
    const auto* quit = app.try_state<shutdown::ShutdownState>();
    return quit != nullptr && quit->is_cleaning_up();
}

// What an install's end answers. Only a restart under way waits: any other
// end, left unanswered, would be reported only as "interrupted" after a
// restart that may never come.
Outcome install_answer(framework::App& app, const update::StatusOutcome& status) {
    // An outcome that holds no status at all is a failure, with the update's own message.
    if (!status) return Answer::failed(status.error().message);
    using State = update::UpdateStatus::State;
    switch (status->state) {
        case State::current:
        case State::idle: return Answer::refused("no_update");
        case State::ready:
            // An empty Outcome leaves the order open for the next start to answer. If no shutdown
            // has begun, the order fails at once with restart_declined.
            if (ending(app)) return std::nullopt;
            return Answer::failed(restart_declined);
        case State::checking:
        case State::available:
        case State::downloading:
        case State::installing:
        case State::error: break;
    }
    // Reached from `error` and from the states that describe an update still in progress. With
    // detail "disk full" the order fails with "disk full"; with no detail it fails with "the
    // update failed".
    return Answer::failed(status->detail.value_or("the update failed"));
}

// Runs as a task of its own after app_update_install has returned. `under_way` is taken by value
// so that the task's frame owns it.
asio::awaitable<void> answer_install_end(framework::App& app, std::uint64_t id, update::UnderWay under_way) {
    auto ended = co_await under_way.end();
    // Cut off: the program is stopping, and its next start answers.
    if (!ended) co_return;
    auto answer = install_answer(app, *ended);
    // Empty means a restart has begun, so this run must leave the order unanswered.
    if (!answer) co_return;
    co_await answer_later(app, id, OrderKind::app_update_install, std::move(*answer));
}

asio::awaitable<Outcome> app_update_install(framework::App& app, Facts facts) {
    auto& update = app.state<update::UpdateState>();
    // "ready" and then no mark: the install that ended so has asked for the
    // restart already, and installing again would download it a second time.
    const auto shown = update.status();
    // `ready` while an install is still marked does not stop here; that order goes on to
    // install_or_join below.
    if (shown.state == update::UpdateStatus::State::ready && !update.is_installing())
        co_return install_answer(app, shown);
    // Gives either an outcome that is already final, which is answered now, or an install under
    // way, whose end a task waits for.
    auto begun = co_await update::install_or_join(update);
    co_return std::visit(text::overloaded{
                             [&](update::StatusOutcome& status) { return install_answer(app, status); },
                             [&](update::UnderWay& under_way) -> Outcome {
                                 // Waiting happens in the task group, so this handler can return
                                 // while the install continues. The lambda spells out its return
                                 // type because std::visit needs both branches to return Outcome,
                                 // and a bare std::nullopt would be deduced as its own type.
                                 agents::task_group(app.state<rt::Runtime>())
                                     .spawn(fmt::format("orders: app_update_install order {}", facts.id),
                                            answer_install_end(app, facts.id, std::move(under_way)));
                                 return std::nullopt;
                             },
                         },
                         begun);
}

// ---- Google

struct GoogleCaller {
    // The platform address and user id that the helper's ownership tests compare an account
    // against.
    std::string origin;
    std::uint64_t owner = 0;
};

GoogleCaller caller_of(const auth::AuthContext& context) {
    // A context without a user id gives owner 0. google_disconnect refuses such a context before
    // it gets this far.
    return {.origin = context.api_base, .owner = context.user_id.value_or(0)};
}

// The checks every Google kind passes first, in this order: an answer when
// one refuses. Only a disconnect runs headless.
Outcome google_gate(const GoogleOwner& helper, Facts facts, bool disconnect) {
    // Tested before the helper's presence, so a headless run without the helper answers
    // "not_supported_headless" to a connect, but not_in_this_build to a disconnect, which skips
    // this line.
    if (!disconnect && facts.headless) return Answer::refused("not_supported_headless");
    if (!helper.present) return Answer::failed(not_in_this_build);
    return std::nullopt;
}

asio::awaitable<Outcome> google_connect(framework::App& app, GoogleConnect action, Facts facts,
                                        auth::AuthContext context) {
    auto& helper = order_owners(app).google;
    if (auto gated = google_gate(helper, facts, false)) co_return gated;
    const auto& key = action.agent;
    const std::string gemini{engines::wire_name(engines::EngineId::gemini)};
    // check_home is false, so the agent need not be homed on this computer; ownership, epoch and
    // the Gemini engine are still checked.
    const auto checked = co_await agent_checked_at(app, key.group, key.agent, key.ownership_epoch, gemini, false);
    if (const auto* refused = refusal_of(checked)) co_return *refused;
    // Binds the agent to Gemini's "default" profile before the connection starts.
    commands::BindingRequest request{.group = key.group, .agent = key.agent, .ownership_epoch = key.ownership_epoch,
                                     .engine = gemini, .profile = "default"};
    auto bound = co_await commands::set_binding_checked(app, std::move(request));
    // A failed binding is only logged and the connection still begins, so a successful connect
    // does not prove that the binding was set.
    if (!bound) log::warn(log_target, "orders: the Google helper's Gemini account could not be set: {}", bound.error());
    // It reads the account's saved connection first.
    auto begin = [&] { return helper.begin_connect(app, facts.id, action.local, context); };
    // The lambda borrows this frame's locals, which outlive it because the frame is suspended
    // until it finishes. Its result is passed on unchanged as the order's outcome.
    co_return co_await rt::off_worker(std::move(begin));
}

asio::awaitable<Outcome> google_disconnect(framework::App& app, GoogleDisconnect action, Facts facts,
                                           auth::AuthContext context) {
    auto& helper = order_owners(app).google;
    if (auto gated = google_gate(helper, facts, true)) co_return gated;
    // Comes before any helper call is given the name, so a malformed one reaches neither the
    // ownership test nor the watch.
    if (!google::valid_local(action.local)) co_return Answer::refused("bad_args");
    // Ownership is judged by user id, so without one there is nobody to compare the account with.
    if (!context.user_id) co_return Answer::refused("auth_changed");
    const auto caller = caller_of(context);
    // Another person's account is refused before its watch is touched.
    auto held = [&] { return helper.held_elsewhere(app, action.local, caller.origin, caller.owner); };
    if (co_await rt::off_worker(std::move(held))) co_return Answer::refused("not_owner");
    // The watch is stopped before the connection is removed, so it is not left running on an
    // account being disconnected. If the disconnect is then refused, the watch has already been
    // stopped.
    helper.stop_watch(app, action.local);
    // The result is a refusal code, so an empty one means success.
    auto refused = co_await helper.disconnect(app, action.local, caller.origin, caller.owner);
    if (refused) co_return Answer::refused(*refused);
    co_return Answer::success();
}

// The check and the reading kinds wait for the mail watch's owner.
asio::awaitable<Outcome> google_check_now(framework::App& app, GoogleCheckNow action, Facts facts,
                                          auth::AuthContext context) {
    auto& helper = order_owners(app).google;
    if (auto gated = google_gate(helper, facts, false)) co_return gated;
    // begin_read is not called here; it being set serves as the sign that the mail watch's owner
    // is in place.
    if (!helper.begin_read) co_return Answer::failed(not_in_this_build);
    const auto caller = caller_of(context);
    // False means the account could not be woken for this caller here. Success says that the check
    // was started, not that it has finished.
    if (!helper.wake(app, action.account, caller.origin, caller.owner)) co_return Answer::refused("not_homed_here");
    co_return Answer::success();
}

asio::awaitable<Outcome> google_read(framework::App& app, GoogleRead read, Facts facts, auth::AuthContext context) {
    auto& helper = order_owners(app).google;
    if (auto gated = google_gate(helper, facts, false)) co_return gated;
    if (!helper.begin_read) co_return Answer::failed(not_in_this_build);
    const auto caller = caller_of(context);
    // One ownership test for the three mail kinds, which carry the account in different places: a
    // brief keeps it inside `ask`.
    const auto owned = [&](const std::string& account) {
        return helper.owned_here(app, account, caller.origin, caller.owner);
    };
    // A calendar is read where its account is watched, mail where it is held.
    const bool homed = std::visit(
        text::overloaded{
            [&](const GoogleCalendarRange& range) {
                return helper.watched_here(app, range.account, caller.origin, caller.owner);
            },
            [&](const GoogleMailPage& page) { return owned(page.account); },
            [&](const GoogleMailRead& message) { return owned(message.account); },
            [&](const GoogleMailBrief& brief) { return owned(brief.ask.account); },
        },
        read);
    if (!homed) co_return Answer::refused("not_homed_here");
    // Passes the order's id along, since this handler returns without an answer and the result has
    // to find its order by that id.
    helper.begin_read(app, facts.id, read, context);
    co_return std::nullopt;
}

// ---- routing

asio::awaitable<Outcome> account_sign_in_code(framework::App& app, AccountSignInCode action) {
    // The error is itself a code word, so it is answered as a refusal and not as a failure.
    const auto sent = login_remote::send_code(app, action.engine, action.profile, action.code);
    if (!sent) co_return Answer::refused(sent.error());
    co_return Answer::success();
}

asio::awaitable<Outcome> github_order(framework::App& app, GitHub action, auth::AuthContext context) {
    // Checks nothing here; the GitHub owner decides the whole outcome from the kind and the
    // context.
    co_return co_await order_owners(app).github(app, action.kind, std::move(context));
}

// The first action `Handlers` has no overload for; void when each has one.
template <typename Handlers, typename Actions>
struct FirstUnrouted {
    using type = void;
};
// Peels one action off at a time until the empty variant reaches the void case above. With
// handlers for A and C only, variant<A, B, C> gives B; if A lacked one too, A would win as the
// outermost. First& matches the lvalue that std::visit passes to the handlers.
template <typename Handlers, typename First, typename... Rest>
struct FirstUnrouted<Handlers, std::variant<First, Rest...>> {
    using type = std::conditional_t<std::is_invocable_v<Handlers&, First&>,
                                    typename FirstUnrouted<Handlers, std::variant<Rest...>>::type, First>;
};
// The compiler names the first action without a handler where this is
// instantiated, and route() then leaves its visit out, whose trace would
// run to megabytes.
template <typename Unrouted>
struct RouteHandlerOf {
    // Instantiated with the unrouted type itself, so that type's name appears in the build error.
    static_assert(std::is_void_v<Unrouted>, "route() has no handler for this order action");
    static constexpr bool every_action = std::is_void_v<Unrouted>;
};

// One handler per kind: a kind added to the actions without one does not
// build. Each handler is a coroutine that takes its arguments by value, so
// the awaitable a branch returns holds no reference into `action`.
asio::awaitable<Outcome> route(framework::App& app, OrderAction action, Facts facts, auth::AuthContext context) {
    auto& owners = order_owners(app);
    // Clone, usage and clean share this path: each binds to Repository&, so the kind has to be
    // passed separately to tell them apart.
    const auto repository_order = [&](OrderKind kind, Repository& target) {
        return owners.repository(app, facts.id, kind, std::move(target), facts.by, context);
    };
    // Every overload returns the same awaitable type, which std::visit requires. They take lvalue
    // references and move from them, so `action` is spent once one has run.
    const text::overloaded handlers{
        [&](AccountAdd& add) { return account_add(app, std::move(add)); },
        [&](AccountRename& rename) {
            return account_change(app, std::move(rename.engine), std::move(rename.profile), "rename",
                                  std::move(rename.name));
        },
        [&](AccountForget& forget) {
            return account_change(app, std::move(forget.engine), std::move(forget.profile), "forget", std::nullopt);
        },
        [&](AccountSignIn& sign_in) { return account_sign_in(app, std::move(sign_in), facts); },
        [&](AccountSignInCode& code) { return account_sign_in_code(app, std::move(code)); },
        [&](AccountSignOut& sign_out) { return account_sign_out(app, std::move(sign_out)); },
        [&](BindingSet& set) { return binding_set(app, std::move(set)); },
        [&](BindingReplace& replace) { return binding_replace(app, std::move(replace)); },
        [&](BindingClear& clear) { return binding_clear(app, std::move(clear)); },
        [&](WorkspaceAccountsSet& accounts) { return workspace_accounts_set(app, std::move(accounts)); },
        [&](FolderSet& folders) { return folder_set(app, std::move(folders), facts); },
        [&](FolderInherit& inherit) { return folder_inherit(app, std::move(inherit)); },
        [&](EngineInstall& install) { return engine_install(app, std::move(install)); },
        [&](EngineUpdate& update) { return engine_update(app, std::move(update)); },
        [&](AppUpdateInstall&) { return app_update_install(app, facts); },
        [&](GitHub& kind) { return github_order(app, kind, context); },
        [&](RepoClone& clone) { return repository_order(OrderKind::repo_clone, clone); },
        [&](RepoUsage& usage) { return repository_order(OrderKind::repo_usage, usage); },
        [&](RepoClean& clean) { return repository_order(OrderKind::repo_clean, clean); },
        [&](GoogleConnect& connect) { return google_connect(app, std::move(connect), facts, context); },
        [&](GoogleDisconnect& gone) { return google_disconnect(app, std::move(gone), facts, context); },
        [&](GoogleCheckNow& check) { return google_check_now(app, std::move(check), facts, context); },
        [&](GoogleCalendarRange& range) { return google_read(app, std::move(range), facts, context); },
        [&](GoogleMailPage& page) { return google_read(app, std::move(page), facts, context); },
        [&](GoogleMailRead& message) { return google_read(app, std::move(message), facts, context); },
        [&](GoogleMailBrief& brief) { return google_read(app, std::move(brief), facts, context); },
    };
    if constexpr (RouteHandlerOf<FirstUnrouted<decltype(handlers), OrderAction>::type>::every_action) {
        // The visit only creates the handler's coroutine; an Asio awaitable does not start its
        // body until it is awaited on the next line.
        auto routed = std::visit(handlers, action);
        co_return co_await std::move(routed);
    }
}

}  // namespace

asio::awaitable<std::optional<Answer>> run(framework::App& app, Order order, auth::AuthContext context) {
    // Asked first, so an order whose sign-in has changed is refused before its arguments are
    // looked at.
    const bool current = co_await sign_in_current(app, context);
    if (!current) co_return Answer::refused("auth_changed");
    const Facts facts{.headless = is_headless(app), .by = order.by.has_value(), .id = order.id,
                      .workspace = order.workspace};
    // Taken from the raw arguments because the gate runs before parsing. The object test comes
    // first since at() throws on other JSON types; args of null, or an object without "group",
    // gives no group.
    const std::optional<std::uint64_t> group =
        order.args.is_object() && order.args.contains("group") ? count_of(&order.args.at("group")) : std::nullopt;
    const auto refused =
        headless::managed::gate(headless::managed::list(app), order.kind, facts.headless, order.workspace, facts.by, group);
    // A gate refusal goes ahead of a parsing one: an order with bad arguments that the gate also
    // forbids gets the gate's code.
    if (refused) co_return Answer::refused(*refused);
    auto action = read(order);
    // Malformed orders stop here, so handlers see only actions that read() accepted.
    if (!action) co_return Answer::refused(action.error());
    co_return co_await route(app, std::move(*action), facts, std::move(context));
}

// Must be called before orders are run through the orders state, which reaches this code by that
// pointer.
void install_frame(framework::App& app) { orders_state(app).run = run; }

}  // namespace corvane::agents::orders
