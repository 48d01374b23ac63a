/*
 * Carries one repository copy from a signed-in check to a finished folder. run gathers the shell
 * environment, git's path and the protected folders into a Copier, whose copy method does the work
 * step by step and answers with a folder or one failure word. The programs that copy starts go
 * through the spawner, which ties them to the in-flight record of the same key and order. That
 * record is the shared state: once it is gone or belongs to another order, starting and confirming
 * both fail. Git writes into a partial folder, which is renamed only after a last confirmation.
 */
#include "headless/clone/runner.h"

#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/connection/process/process.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "agents/signin/login/logins.h"
#include "framework/app.h"
#include "headless/clone/flight/flight.h"
#include "headless/clone/names.h"
#include "headless/clone/sign_in.h"
#include "log/log.h"
#include "machine/state.h"
#include "programs/programs.h"
#include "text/case.h"
#include "text/overloaded.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace corvane::headless::clone {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view runner_log = "corvane::headless::clone";

// An exit without a code counts as a failure.
bool succeeded(const agents::process::ExitStatus& status) { return status.code && *status.code == 0; }

bool something_at(const fs::path& path) {
    std::error_code error;
    // Looks at the entry itself, so a dangling symlink still counts as something there.
    static_cast<void>(fs::symlink_status(path, error));
    return !error;
}

// GCC 12 cannot co_return a braced std::unexpected of a string literal.
CopyOutcome failed(std::string_view word) { return std::unexpected(word); }

// The access check's refusal, from its standard error.
std::string_view access_refusal(std::string_view error_output) {
    const auto text = text::lossy_utf8(error_output, {.nul = text::Nul::text});
    // Tested before the HTTP codes: text with both "SAML" and "(HTTP 403)" must give
    // "repository_sso", not the more general word.
    if (text.find("SAML") != std::string::npos) return "repository_sso";
    for (std::string_view said : {"(HTTP 404)", "(HTTP 403)", "Not Found"})
        if (text.find(said) != std::string::npos) return "repository_not_readable";
    if (github::signed_out(text)) return "github_not_connected";
    return "github_check_failed";
}

// The record of `key`, when it belongs to `order`.
template <typename F>
auto with_own_record(std::string_view key, std::uint64_t order, F&& action) {
    // The action gets null when the record is missing or a later order has taken the key: order 7
    // asking while the record says 8 sees null. The pointer refers into the map, so it must not be
    // kept beyond the action.
    return in_flight().with([&](FlightMap& map) { 
        const auto found = map.find(key);
        return action(found == map.end() || found->second.order != order ? nullptr : &found->second);
    });
}

}  // namespace

std::vector<std::string> clone_args(std::string_view helper) {
    // The order matters: git treats an empty helper value as a reset of the helpers gathered so
    // far, so the empty one must come first or it would drop ours. After "--" the URL and folder
    // cannot be read as options.
    return {"clone",
            "-c",
            fmt::format("credential.{}.helper=", github_origin),
            "-c",
            fmt::format("credential.{}.helper={}", github_origin, helper),
            "--filter=blob:none",
            "--no-recurse-submodules",
            "--progress",
            "--"};
}

github::Env git_env(github::Env base) {
    // The clone has no standard input to answer from, so a prompt must become a failure. Skipping
    // the LFS smudge leaves pointer files in place of large contents.
    base.emplace_back("GIT_TERMINAL_PROMPT", "0");
    base.emplace_back("GIT_LFS_SKIP_SMUDGE", "1");
    base.emplace_back("GCM_INTERACTIVE", "never");
    return base;
}

std::string clone_url(const Repository& repository) {
    return fmt::format("{}/{}/{}.git", github_origin, repository.owner, repository.name);
}

asio::awaitable<CopyOutcome> Copier::copy(Repository repository, std::uint64_t order, ProgressReport report,
                                          Confirm confirm) const {
    // Returns before git starts have no partial folder of this order to clear. Once git is
    // running, each failing path below removes the partial itself, and a new one must do the same.
    const auto key = key_of(repository);

    const auto state = co_await gh.probe(spawner);
    if (!state.installed) co_return failed("github_cli_missing");
    if (state.state == github::Report::State::signed_out) co_return failed("github_not_connected");
    if (state.state != github::Report::State::signed_in) co_return failed("github_check_failed");

    // Named lists: GCC 12 cannot keep a braced list's array across co_await.
    std::vector<std::string> access_args{"api", "--hostname", std::string{github::host}, fmt::format("repos/{}", key),
                                         "--jq", ".full_name"};
    const auto access = co_await gh.run(std::move(access_args), spawner);
    if (!access) co_return failed("github_check_failed");
    if (!succeeded(access->status)) co_return failed(access_refusal(access->err));
    // GitHub answers with its own capitals and a line end, so "Acme/Tool\n" has to match
    // "acme/tool". A repository that answers under a different name is refused.
    if (text::lower(text::trim(text::lossy_utf8(access->out, {.nul = text::Nul::text}))) != text::lower(key))
        co_return failed("repository_not_readable");

    if (!git) {
        // The order's answer keeps its word; the machine's log says what to install.
        log::warn(runner_log, "headless copy: order {} refused: {}", order, programs::missing_text("A repository copy", "git"));
        co_return failed("git_missing");
    }

    const auto planned = plan(home, protected_folders, repository, order);
    // A folder to reuse or a refusal answers now; a fresh copy goes on below.
    using Now = std::optional<CopyOutcome>;
    // Only Fresh yields an empty answer, which is why the std::get after the early return cannot
    // throw.
    auto answered = std::visit(text::overloaded{
                                   [](const Existing& existing) -> Now {
                                       return Copied{.folder = existing.folder, .reused = true};
                                   },
                                   [](std::string_view refused) -> Now { return failed(refused); },
                                   [](const Fresh&) -> Now { return std::nullopt; },
                               },
                               planned);
    if (answered) co_return std::move(*answered);
    const auto& fresh = std::get<Fresh>(planned);

    const auto parent = fresh.dest.parent_path();
    if (parent.empty()) co_return failed("copy_failed");
    for (const auto& stale : stale_partials(parent, repository.name)) remove_partial(stale);

    // The helper given to the clone lasts for that one command, whereas setup-git writes to git's
    // global configuration, which later git runs read as well.
    if (headless) {
        std::vector<std::string> setup_args{"auth", "setup-git", "--hostname", std::string{github::host}};
        const auto set_up = co_await gh.run(std::move(setup_args), spawner);
        if (!set_up || !succeeded(set_up->status)) co_return failed("github_check_failed");
    }

    // The path goes between single quotes in a helper that git hands to a shell because of its
    // leading "!". A quote inside the path would end the quoting early, so such a path is refused.
    if (!gh.program || !text::valid_utf8(*gh.program, {.nul = text::Nul::text}) ||
        gh.program->find('\'') != std::string::npos)
        co_return failed("github_cli_missing");
    const auto helper = fmt::format("!'{}' auth git-credential", *gh.program);

    auto args = clone_args(helper);
    args.push_back(clone_url(repository));
    args.push_back(fresh.partial.string());
    using agents::process::Stdio;
    agents::process::Command command{.program = git->string(),
                                     .args = std::move(args),
                                     .clear_env = true,
                                     .env = env,
                                     .cwd = parent,
                                     .stdin_mode = Stdio::null,
                                     .stdout_mode = Stdio::piped,
                                     .stderr_mode = Stdio::piped};
    auto spawning = spawner(std::move(command));
    auto child = co_await std::move(spawning);
    if (!child) co_return failed("auth_changed");
    // One deadline covers reading and exit: with a limit of 3600 s and output that ends after 3590
    // s, the exit wait gets at most 10 s.
    const auto deadline = std::chrono::steady_clock::now() + limit;

    std::optional<std::string_view> failure;
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    if (!out || !err) {
        failure = "copy_failed";
    } else {
        auto drained = co_await drain(std::move(*out), std::move(*err), deadline, report);
        if (drained.timed_out) {
            failure = "copy_timed_out";
        } else {
            const auto left = deadline - std::chrono::steady_clock::now();
            // Starts as an error so that, with no time left, the wait is skipped and the next test
            // reports a timeout.
            std::expected<agents::process::ExitStatus, std::string> status = std::unexpected(std::string{"no time left"});
            if (left > std::chrono::steady_clock::duration::zero()) status = co_await child->wait_bounded(left);
            // A failed wait at or past the deadline is a timeout. An earlier one, or a nonzero
            // exit, takes its word from the tail of git's output.
            if (!status && std::chrono::steady_clock::now() >= deadline)
                failure = "copy_timed_out";
            else if (!status || !succeeded(*status))
                failure = failure_word(drained.tail);
        }
    }
    // git and whatever it started go, whatever happened.
    static_cast<void>(child->tree().terminate());
    static_cast<void>(child->kill());
    // Overwriting the value destroys the child object before the partial folder is removed or
    // renamed.
    child = std::unexpected(std::string{});

    if (failure) {
        remove_partial(fresh.partial);
        // Asked even after a failure: stopping a copy kills git, and the answer should then be
        // "auth_changed" rather than whatever word the killed git's output suggests.
        const auto wanted = co_await confirm();
        if (!wanted) co_return failed("auth_changed");
        co_return failed(*failure);
    }
    // The clone may have run for up to an hour, so the order is checked again before the folder
    // gets its final name.
    const auto wanted = co_await confirm();
    if (!wanted) {
        remove_partial(fresh.partial);
        co_return failed("auth_changed");
    }
    // The plan's view of the destination is old by now, and on POSIX a rename would silently
    // replace an empty folder there.
    if (something_at(fresh.dest)) {
        remove_partial(fresh.partial);
        co_return failed("folder_taken");
    }
    std::error_code error;
    fs::rename(fresh.partial, fresh.dest, error);
    if (error) {
        remove_partial(fresh.partial);
        co_return failed("copy_failed");
    }
    co_return Copied{.folder = fresh.dest, .reused = false};
}

namespace {

using Started = std::expected<agents::process::OwnedChild, std::string>;
using Confirmed = std::expected<void, std::string>;

asio::awaitable<Started> start_copy(framework::App& app, std::string key, std::uint64_t order,
                                    auth::AuthContext context, agents::process::Command command) {
    // The lambda holds references to this coroutine's by-value parameters, which live in its frame
    // until the await ends. Check, spawn and record update share one with_own_record call, so
    // control does not return to the fence with a running child whose tree is unrecorded.
    auto start = [&]() -> Started {
        return with_own_record(key, order, [&](InFlight* record) -> Started {
            if (record == nullptr) return std::unexpected(std::string{"copy_cancelled"});
            auto child = agents::process::platform::spawn(command);
            if (!child) return std::unexpected(std::move(child.error()));
            // Each program overwrites the tree of the one before, so the record holds the latest.
            record->tree = child->tree();
            return child;
        });
    };
    co_return co_await fenced_current_async(app.state<rt::Runtime>(), app.state<auth::AuthState>(),
                                            std::move(context), std::move(start));
}

asio::awaitable<Confirmed> confirm_copy(framework::App& app, std::string key, std::uint64_t order,
                                        auth::AuthContext context) {
    // Changes nothing: finding the record under the fence is the whole answer.
    auto still = [&]() -> Confirmed {
        return with_own_record(key, order, [](InFlight* record) -> Confirmed {
            if (record == nullptr) return std::unexpected(std::string{"copy_cancelled"});
            return {};
        });
    };
    co_return co_await fenced_current_async(app.state<rt::Runtime>(), app.state<auth::AuthState>(),
                                            std::move(context), std::move(still));
}

}  // namespace

github::Spawner copy_spawner(framework::App& app, std::string key, std::uint64_t order, auth::AuthContext context) {
    // Called once per program, so key and context are copied into each start_copy, whose awaitable
    // then needs nothing from this lambda. The app is held by reference and must outlive the copy.
    return [&app, key = std::move(key), order, context = std::move(context)](agents::process::Command command) {
        return start_copy(app, key, order, context, std::move(command));
    };
}

Confirm copy_confirm(framework::App& app, std::string key, std::uint64_t order, auth::AuthContext context) {
    return [&app, key = std::move(key), order, context = std::move(context)] {
        return confirm_copy(app, key, order, context);
    };
}

asio::awaitable<CopyOutcome> run(framework::App& app, std::uint64_t order, Repository repository,
                                 auth::AuthContext context) {
    auto& login_shell = app.state<agents::shellenv::LoginShell>();
    const auto shell = co_await login_shell.shellenv();
    auto guarded = protected_dirs(app);
    if (!guarded) co_return std::unexpected(guarded.error());
    const auto key = key_of(repository);
    std::optional<fs::path> git;
    // A missing git is no error yet; copy reports it after the GitHub checks, so a sign-in problem
    // is named first.
    if (auto found = agents::shellenv::which_in(shell.path_string(), "git")) git = fs::path{*found};
    const Copier copier{.env = git_env(github::child_env(shell)),
                        .home = login_shell.home(),
                        .protected_folders = std::move(*guarded),
                        .git = std::move(git),
                        .limit = copy_limit,
                        .gh = github::Gh::make(shell),
                        .spawner = copy_spawner(app, key, order, context),
                        .headless = app.state<agents::login::Logins>().headless()};
    ProgressReport report = [&app, key, order](std::uint8_t percent) {
        // When the percentage is not taken, no early beat is asked for.
        if (!set_percent(key, order, percent)) return;
        if (auto* machine = app.try_state<machine::MachineState>()) machine->kick_now();
    };
    co_return co_await copier.copy(std::move(repository), order, std::move(report),
                                   copy_confirm(app, key, order, std::move(context)));
}

void on_auth_changed(framework::App& app) {
    // Stays empty without an auth state, a context or a user id, and keep_only then keeps no copy.
    std::optional<Owner> current;
    if (const auto* state = app.try_state<auth::AuthState>())
        if (const auto context = state->context(); context && context->user_id)
            current = Owner{.api_base = context->api_base, .user_id = *context->user_id,
                            .generation = context->generation};
    if (const auto stopped = keep_only(current); stopped > 0)
        log::info(runner_log, "headless copy: {} copy(ies) stopped: the sign-in changed", stopped);
}

}  // namespace corvane::headless::clone
