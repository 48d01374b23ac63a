/*
 * Changes the registry of engine accounts and answers with the engine's row as JSON. `set_profile`
 * tidies the request and splits the work two ways: a rename saves and publishes within `rename`,
 * while the other operations go through `change`, which saves, and then `complete`, which tells
 * the agent side and fetches rows for the answer. A `Changed` value carries the account and its
 * orphaned sessions between those two. Registry writes run through `registry_job` on the blocking
 * pool. The order matters: nothing is announced until the save has succeeded, so a failed save
 * leaves only an error to return.
 */
#include "agents/accounts/commands/account_commands.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/engines/claude_token/claude_token.h"
#include "agents/accounts/commands/account_neighbours.h"
#include "agents/capacity/energy/energy.h"
#include "agents/engines/accounts.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/state.h"
#include "agents/engines/account_probe/wire.h"
#include "agents/engines/options/state.h"
#include "agents/engines/gate/gate.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/runtime/readiness/sign_in_rows/sign_in_rows.h"
#include "agents/runtime/readiness/learned_options.h"
#include "agents/runtime/limits/reconcile.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/capacity/state.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/signin/login/logins.h"
#include "agents/runtime/limits/checks/usage_probes.h"
#include "agents/accounts/profiles/sign_in.h"
#include "agents/accounts/profiles/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "text/trim.h"

namespace corvane::agents::commands {

namespace {

using Json = nlohmann::ordered_json;
namespace asio = boost::asio;
using engines::EngineId;
using engines::EngineReadiness;
using profiles::Op;
using profiles::Profile;
using profiles::Profiles;

constexpr std::string_view log_target = "corvane::agents::commands";
constexpr std::string_view no_label_text = "Give this account a name.";
constexpr std::string_view unknown_profile_text = "unknown profile";

// A person's text inside a sentence or log line: quoted, with quotes,
// backslashes and control characters escaped.
std::string in_quotes(std::string_view text) {
    // The replace handler swaps invalid UTF-8 for a replacement character; the default handler
    // would throw and lose the message being built. Non-ASCII letters stay readable, and a label
    // such as Bo "x" comes out as "Bo \"x\"".
    return Json(std::string{text}).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::filesystem::path profiles_file(const AgentsState& state) { return state.data_dir() / "agents" / "profiles.json"; }

// What a registry change leaves for the completion steps.
struct Changed {
    Profile account;  // the account made, converted or removed
    // Filled by forget; the other operations leave it at its default.
    profiles::Orphaned orphaned{};
};

// Rename has no word because `set_profile` returns before `complete`, the one caller.
std::string_view log_word(Op::Kind kind) {
    switch (kind) {
        case Op::add: return "added";
        case Op::isolate: return "made isolated";
        case Op::adopt: return "adopted";
        case Op::forget: return "forgotten";
        case Op::rename: break;
    }
    return "";
}

Json reply(const EngineReadiness& row, const std::optional<Profile>& dropped, const profiles::Orphaned& orphaned) {
    Json out = engines::to_json(row);
    // Both extra keys are written for every operation, so a reader finds `dropped` as null rather
    // than absent when no account was removed.
    out["dropped"] = dropped ? Json::parse(profiles::compact_text(*dropped)) : Json(nullptr);
    out["orphaned"] = Json{{"count", orphaned.count}, {"sids", orphaned.sids}};
    return out;
}

// Runs `job` on the blocking pool while the registry is held, and hands back whatever the job
// returns. The jobs capture locals of the calling coroutine by reference; that holds because each
// caller awaits the result before those locals go out of scope.
template <typename F>
auto registry_job(framework::App& app, F job) -> asio::awaitable<std::invoke_result_t<F&, Profiles&>> {
    auto& profiles_state = app.state<profiles::ProfilesState>();
    co_return co_await rt::blocking(app.state<rt::Runtime>(), [&profiles_state, job = std::move(job)]() mutable {
        return profiles_state.profiles.with(job);
    });
}

asio::awaitable<std::expected<Json, std::string>> rename(framework::App& app, EngineId engine,
                                                         const std::optional<std::string>& id,
                                                         const std::optional<std::string>& label) {
    auto& state = app.state<AgentsState>();
    auto& capacity_state = app.state<capacity::CapacityState>();
    auto& engine_state = app.state<engines::EnginesState>();
    // Copied and checked before the save, so an inventory that lacks this engine refuses the
    // rename while the registry is still untouched.
    auto rows = engine_state.engines.copy();
    if (std::ranges::none_of(rows, [&](const EngineReadiness& row) { return row.id == engine; }))
        co_return std::unexpected(std::string{"AI Engine inventory is loading — retry Rename in a moment"});
    if (!id) co_return std::unexpected(std::string{unknown_profile_text});
    if (!label) co_return std::unexpected(std::string{no_label_text});
    const std::string wire{engines::wire_name(engine)};
    const auto path = profiles_file(state);
    const bool saved = co_await registry_job(app, [&](Profiles& registry) {
        // Only success or failure is kept: the commit's own error is dropped, and each failure
        // gives the one sentence below.
        return registry.commit(path, [&](Profiles& copy) { return copy.rename(wire, *id, *label); }).has_value();
    });
    if (!saved)
        co_return std::unexpected(
            std::string{"could not save the account name on this computer — the previous name is unchanged"});
    // The page is shown the rows it is answered with.
    merge_limits(capacity_state, app.state<profiles::ProfilesState>(), engine_state, app.state<options::OptionsState>(),
                 rows);
    merge_login_states(app.state<login::Logins>(), rows);
    publish_engine_rows(capacity_state, rows, app, PublishedBy::rename);
    for (const auto& row : rows)
        if (row.id == engine) co_return reply(row, std::nullopt, {});
    // The engine's row was present at the start, so this is reached only if a step in between took
    // it out of `rows`.
    co_return std::unexpected(std::string{"engine vanished after the account change"});
}

// Picks a sign-in folder in the window's dialog and makes it an isolated
// account; none when the person closed the dialog.
asio::awaitable<std::expected<std::optional<Changed>, std::string>> adopt_account(
    framework::App& app, EngineId engine, const std::optional<std::string>& window,
    const std::optional<std::string>& label) {
    // Both checks come before the dialog opens, so the person is not asked to pick a folder for a
    // request that must fail anyway.
    if (!window) co_return std::unexpected(std::string{"adopting an account folder needs the window's picker"});
    if (!label) co_return std::unexpected(std::string{no_label_text});
    auto& state = app.state<AgentsState>();
    auto& profiles_state = app.state<profiles::ProfilesState>();
    const std::string wire{engines::wire_name(engine)};
    using Snapshot = std::vector<std::pair<std::string, std::filesystem::path>>;
    // Checks for room and copies the labels and folders in one visit to the registry, which is
    // then free while the dialog is open. The snapshot covers the accounts of every engine, not
    // just this one, because `adoptable` weighs the picked folder against all of them.
    auto existing = profiles_state.profiles.with([&](const Profiles& registry) -> std::expected<Snapshot, std::string> {
        if (auto room = registry.room_for(wire); !room) return std::unexpected(room.error());
        Snapshot out;
        for (const auto& [name, accounts] : registry.by_engine)
            for (const auto& account : accounts) out.emplace_back(account.label, account.config_dir);
        return out;
    });
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    const auto env = co_await app.state<shellenv::LoginShell>().shellenv();
    auto picked = co_await account_neighbours(app).pick(app, *window, PickKind::folder);
    if (!picked) co_return std::unexpected(std::move(picked.error()));
    // An empty pick is a closed dialog: a success that holds no change, which `set_profile`
    // answers with null.
    if (picked->empty()) co_return std::optional<Changed>{};
    const auto& spec = engines::spec(engine);
    auto folder = profiles::adoptable(picked->front(), state.home(), engines::default_config_dirs(spec, env),
                                      *existing, spec);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    const auto path = profiles_file(state);
    // The registry may have changed while the dialog was open, so the commit works on the live
    // registry, not the snapshot, and can still fail.
    auto adopted = co_await registry_job(
        app, [&](Profiles& registry) { return registry.commit_adopt(path, wire, *label, *folder); });
    if (!adopted) co_return std::unexpected(std::move(adopted.error()));
    co_return Changed{.account = std::move(*adopted)};
}

// Makes and saves one change other than a rename. There are three outcomes: an error, an empty
// optional when adopt's dialog was closed, or the `Changed` that `complete` needs.
asio::awaitable<std::expected<std::optional<Changed>, std::string>> change(framework::App& app, Op op,
                                                                          EngineId engine,
                                                                          const ProfileChange& request) {
    auto& state = app.state<AgentsState>();
    const std::string wire{engines::wire_name(engine)};
    const auto path = profiles_file(state);
    const auto data_dir = state.data_dir();
    using Made = std::expected<std::optional<Changed>, std::string>;
    const auto made = [](std::expected<Profile, std::string> account) -> Made {
        if (!account) return std::unexpected(std::move(account.error()));
        return Changed{.account = std::move(*account)};
    };
    switch (op.kind) {
        case Op::adopt: co_return co_await adopt_account(app, engine, request.window, request.label);
        case Op::isolate:
            // An absent id also compares unequal to the Default id, so an isolate request that
            // names no account is refused here too.
            if (request.id != profiles::default_id)
                co_return std::unexpected(std::string{"choose the shared Default account to make isolated"});
            co_return co_await registry_job(app, [&](Profiles& registry) {
                return made(registry.commit(path, [&](Profiles& copy) { return copy.isolate_default(data_dir, wire); }));
            });
        case Op::add:
            co_return co_await registry_job(app, [&](Profiles& registry) -> Made {
                if (!request.label) return std::unexpected(std::string{no_label_text});
                return made(registry.commit_add(path, data_dir, wire, *request.label));
            });
        case Op::forget:
            co_return co_await registry_job(app, [&](Profiles& registry) -> Made {
                if (!request.id) return std::unexpected(std::string{unknown_profile_text});
                // The commit hands back the removed account, whose label and id are still needed
                // for the orphan search, the log line, the clean-up and the reply.
                auto removed = registry.commit_forget(path, wire, *request.id);
                if (!removed) return std::unexpected(std::move(removed.error()));
                // Lock order: registry, then index.
                auto sids = app.state<SessionsState>().index.with([&](const journal::Index& index) {
                    return profiles::orphaned(index.sessions, wire, removed->id);
                });
                // `count` is read before `sids` is moved from, since a braced list is evaluated
                // left to right.
                profiles::Orphaned orphaned{.count = sids.size(), .sids = std::move(sids)};
                return Changed{.account = std::move(*removed), .orphaned = std::move(orphaned)};
            });
        // `set_profile` handles rename itself; the case is listed so that the switch names each
        // kind.
        case Op::rename: break;
    }
    co_return std::unexpected(std::string{unknown_profile_text});
}

// What the rest of the agent side learns of a saved change, then the
// engine's fresh row.
asio::awaitable<std::expected<EngineReadiness, std::string>> complete(framework::App& app, Op op, EngineId engine,
                                                                     const Changed& changed) {
    auto& neighbours = account_neighbours(app);
    const std::string wire{engines::wire_name(engine)};
    if (op.kind == Op::isolate) {
        try {
            neighbours.emit(app, "agent:bindings", Json(nullptr));
        } catch (const std::exception&) {
            // The pages reread bindings on their next open.
        }
        // Names the shared Default id, the one the request had to give, rather than the id in
        // `changed`.
        neighbours.release_signed_out_naming(app, wire, profiles::default_id);
    }
    if (op.kind == Op::forget) {
        // Edits the stored rows in place and returns a copy of them, so the slower reconcile below
        // works without holding the rows.
        auto rows = app.state<engines::EnginesState>().engines.with([&](std::vector<EngineReadiness>& stored) {
            engines::forget_account_rows(stored, engine, changed.account.id);
            return stored;
        });
        // Saves the capacity cache under its lock.
        auto& profiles_state = app.state<profiles::ProfilesState>();
        auto& capacity_state = app.state<capacity::CapacityState>();
        co_await rt::blocking(app.state<rt::Runtime>(),
                              [&] { reconcile_capacity(capacity_state, profiles_state, rows); });
    }
    ++energy::SOURCE_REVISION;
    // The machine state is optional; without it the wake is skipped and the change still
    // completes.
    if (auto* machine = app.try_state<machine::MachineState>()) machine->wake();
    if (op.kind == Op::forget) {
        catalog_invalidate(app, engine, changed.account.id, "account forgotten");
        // Only accounts that sign in by token have one to delete.
        if (profiles::signs_in_by_token(changed.account)) claude_token::delete_token(changed.account.id);
    }
    // The label is a person's text, so it is quoted: a line break in it is written as \n and
    // cannot split the log line.
    log::info(log_target, "agents: {} account {} {}", wire, in_quotes(changed.account.label), log_word(op.kind));

    std::vector<EngineReadiness> rows;
    // A forgotten account has nothing left to refresh, so the cached rows will do. The other
    // operations refresh with a pass for the changed account.
    if (op.kind == Op::forget) {
        rows = co_await cached_engines(app);
    } else {
        auto pass = gate::Pass::account(engine, changed.account.id, false);
        rows = co_await refresh_engines(app, std::move(pass));
    }
    const auto row = std::ranges::find_if(rows, [&](const EngineReadiness& r) { return r.id == engine; });
    if (row == rows.end()) co_return std::unexpected(std::string{"engine vanished after the account change"});
    // Add and adopt bring in an account new to the registry, so its usage is asked for; the
    // outcome plays no part in this answer.
    if (op.kind == Op::add || op.kind == Op::adopt)
        probe_usage(app, true, ProbeOneAccount{.engine = engine, .account = changed.account.id});
    co_return std::move(*row);
}

}  // namespace

// Takes the request by value, which keeps it in the coroutine's frame: it is tidied in place
// below, and the helpers hold references to it across their awaits.
asio::awaitable<std::expected<Json, std::string>> set_profile(framework::App& app, ProfileChange request) {
    const auto engine = engines::parse_engine(request.engine);
    if (!engine) co_return std::unexpected(fmt::format("unknown engine {}", request.engine));
    const auto op = Op::parse(request.op);
    if (!op) co_return std::unexpected(fmt::format("unknown profile op {}", in_quotes(request.op)));
    if (request.id) {
        const auto id = text::trim(*request.id, text::unicode_space);
        // An id of nothing but spaces becomes absent, so forgetting "  " ends in "unknown profile"
        // instead of a search for a blank id.
        request.id = id.empty() ? std::nullopt : std::optional<std::string>{std::string{id}};
    }
    request.label = profiles::trimmed_label(request.label ? std::optional<std::string_view>{*request.label} : std::nullopt);
    const auto& spec = engines::spec(*engine);
    // Add and adopt need an engine whose sign-in folder can be set through an environment
    // variable; others are refused before anything is saved.
    if ((op->kind == Op::add || op->kind == Op::adopt) && !spec.config_dir_env)
        co_return std::unexpected(fmt::format("{} keeps its sign-in in one place on this computer", spec.label));

    if (op->kind == Op::rename) co_return co_await rename(app, *engine, request.id, request.label);

    auto changed = co_await change(app, *op, *engine, request);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    // The outer level was the error; this inner one is the closed dialog.
    if (!*changed) co_return Json(nullptr);
    auto row = co_await complete(app, *op, *engine, **changed);
    if (!row) co_return std::unexpected(std::move(row.error()));
    const auto& account = (*changed)->account;
    // Only forget reports a dropped account and orphaned sessions; the rest send null and an empty
    // set.
    auto out = op->kind == Op::forget ? reply(*row, account, (*changed)->orphaned) : reply(*row, std::nullopt, {});
    if (op->kind == Op::add || op->kind == Op::adopt) out["created_profile"] = account.id;
    if (op->kind == Op::isolate) out["isolated_profile"] = account.id;
    co_return out;
}

}  // namespace corvane::agents::commands
