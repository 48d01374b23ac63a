// The GitHub orders, the device login and the report the setup report
// carries. Every child of a job starts through spawn_checked with the job's
// ticket and every change goes through fenced_runtime, so a job that a
// disconnect, a sign-in change or the quit superseded stops at its next step.

#include "flags/flags.h"
#include "headless/github.h"

#include <array>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/orders/owners.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/signin/login/logins.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"
#include "text/overloaded.h"

namespace corvane::headless::github {

namespace {

namespace asio = boost::asio;
using agents::process::OwnedChild;
using agents::process::UniqueFd;
using Done = std::expected<void, std::string>;

// The code comes first, followed by advice for the person; the other refusals here are bare codes.
constexpr std::string_view cli_missing =
    "github_cli_missing: install GitHub CLI (gh) on this computer, then check the connection";

std::unexpected<std::string> refusal(std::string_view code) { return std::unexpected(std::string{code}); }

// The returned function keeps a reference to app and copies of the rest. It is called once per gh
// run, so the context is copied each time and not moved away.
Spawner job_spawner(framework::App& app, auth::AuthContext context, std::uint64_t ticket) {
    return [&app, context = std::move(context), ticket](agents::process::Command command) {
        return spawn_checked(app, context, ticket, std::move(command));
    };
}

asio::awaitable<bool> published(framework::App& app, auth::AuthContext context, std::uint64_t ticket,
                                std::function<bool(Runtime&)> change) {
    // The change runs inside the fence and under the slot's mutex; the beat is asked for only
    // afterwards, so it finds the new report in the slot.
    const auto done = co_await fenced_runtime(app.state<rt::Runtime>(), app.state<auth::AuthState>(), runtime(), ticket,
                                              std::move(context), std::move(change));
    // False means the change was not kept, and no beat is sent for it. Callers take it as the end
    // of their job.
    if (!done) co_return false;
    if (auto* machine = app.try_state<machine::MachineState>()) machine->kick_now();
    co_return true;
}

// ---- the login watch

// A stream at its end decides nothing: the branch waits for the others.
asio::awaitable<void> until_cancelled() {
    // The latest time point never comes, so only cancellation by the surrounding race ends this
    // wait. The error is redirected so that it doesn't throw.
    asio::steady_timer never{co_await asio::this_coro::executor, asio::steady_timer::time_point::max()};
    boost::system::error_code ignored;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<Outcome> login_exit(OwnedChild& child, rt::Clock& clock) {
    // The watch's own deadline ends it first.
    const auto status = co_await child.wait_bounded(2 * login_limit, clock);
    // Exit code 0 is only gh's own word for it; login_task still confirms it with a probe.
    co_return status && status->code == 0 ? Outcome::signed_in : Outcome::failed;
}

asio::awaitable<Outcome> login_deadline(rt::Clock& clock) {
    // Ends the race after 600 seconds on the given clock, which is also the one login_exit waits
    // on.
    co_await clock.sleep(login_limit);
    co_return Outcome::abandoned;
}

// Standard error until the code shows; what follows it is read and dropped.
asio::awaitable<Outcome> watch_codes(framework::App& app, auth::AuthContext context, std::uint64_t ticket,
                                     UniqueFd stream) {
    // The reader takes over the descriptor and closes it when this branch ends or is cancelled.
    asio::posix::stream_descriptor reader{co_await asio::this_coro::executor, stream.release()};
    std::array<char, 1024> buffer{};
    std::string collected;
    bool found = false;
    for (;;) {
        boost::system::error_code error;
        const auto got = co_await reader.async_read_some(asio::buffer(buffer),
                                                         asio::redirect_error(asio::use_awaitable, error));
        if (got > 0 && !found) {
            // The limit covers only what comes before the code: 8000 bytes held and 500 more make
            // 8500, over 8192, and the watch fails. Once the code is found nothing is collected,
            // so later output can be of any length.
            if (collected.size() + got > read_limit) co_return Outcome::failed;
            collected.append(buffer.data(), got);
            // The whole collected text is searched each time, because the code and the page
            // address can arrive in separate reads.
            if (auto code = device_code(collected)) {
                found = true;
                collected.clear();
                Change shown = std::move(*code);
                const bool sent = co_await publish(app, context, ticket, std::move(shown));
                // The job no longer holds the slot. Ending this branch ends the race in
                // watch_login, and with it the child.
                if (!sent) co_return Outcome::failed;
            }
        }
        // Checked after the bytes are handled, so data that comes with the end of the stream still
        // counts.
        if (error == asio::error::eof) break;
        if (error) co_return Outcome::failed;
    }
    // gh can close standard error before it exits. Returning here would win the race and turn a
    // good login into a failure, so the exit or the deadline decides.
    co_await until_cancelled();
    co_return Outcome::failed;
}

// Standard output is only drained, so the child never blocks on it.
asio::awaitable<Outcome> drain(UniqueFd stream) {
    asio::posix::stream_descriptor reader{co_await asio::this_coro::executor, stream.release()};
    std::array<char, 1024> buffer{};
    for (;;) {
        boost::system::error_code error;
        co_await reader.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::eof) break;
        if (error) co_return Outcome::failed;
    }
    // As in watch_codes, a closed stream must not decide the race before the child's exit status
    // is known.
    co_await until_cancelled();
    co_return Outcome::failed;
}

// ---- jobs

asio::awaitable<void> login_task(framework::App& app, auth::AuthContext context, std::uint64_t ticket,
                                 OwnedChild child, Gh gh, bool headless) {
    const Outcome outcome = co_await watch_login(app, context, ticket, std::move(child));
    // "signed_in" only once the check below confirms it.
    const Login ended{.state = outcome == Outcome::signed_in ? Login::State::starting : login_state(outcome)};
    Change change = ended;
    // Replaces only the login part, so the code and page address disappear from the report at once
    // while the job keeps the slot for the check.
    const bool sent = co_await publish(app, context, ticket, std::move(change));
    // Nothing to tidy up: the slot now belongs to another job or sign-in, and finish would be
    // refused as well.
    if (!sent) co_return;
    const auto spawner = job_spawner(app, context, ticket);
    // Asked after a failed or abandoned login too, because an earlier login of gh may still be
    // valid and belongs in the report.
    auto report = co_await gh.probe(spawner);
    Outcome last = outcome;
    // Exit 0 without a confirmed login becomes failed. An abandoned login stays abandoned even if
    // the probe finds gh signed in from before.
    if (outcome == Outcome::signed_in && report.state != Report::State::signed_in) {
        last = Outcome::failed;
    } else if (outcome == Outcome::signed_in && headless) {
        // Repository copies on this computer use gh's credentials through git.
        const std::vector<std::string> setup_git{"auth", "setup-git", "--hostname", std::string{host}};
        const auto set_up = co_await gh.run(setup_git, spawner);
        // The login then reads failed although the report's state stays signed_in: gh has its
        // credentials, but git was not set up to use them.
        if (!set_up || set_up->status.code != 0) last = Outcome::failed;
    }
    report.login = Login{.state = login_state(last)};
    static_cast<void>(co_await finish(app, context, ticket, std::move(report)));
}

// current has already claimed the ticket, so this task must end in finish; until then the slot
// counts as busy and the report has no check time.
asio::awaitable<void> check_task(framework::App& app, auth::AuthContext context, std::uint64_t ticket) {
    const auto shell = co_await app.state<agents::shellenv::LoginShell>().shellenv();
    const auto gh = Gh::make(shell);
    const auto spawner = job_spawner(app, context, ticket);
    auto report = co_await gh.probe(spawner);
    static_cast<void>(co_await finish(app, context, ticket, std::move(report)));
}

asio::awaitable<Done> disconnect_job(framework::App& app, auth::AuthContext context, std::uint64_t ticket, Gh gh,
                                     Report first) {
    const auto spawner = job_spawner(app, context, ticket);
    std::optional<std::string_view> noted;
    // gh is told which account to log out, so a name is needed. Without one, signed_out means
    // there is nothing to do, and any other state means the account could not be determined.
    if (first.username) {
        const std::vector<std::string> logout{"auth", "logout", "--hostname", std::string{host}, "--user",
                                              *first.username};
        const auto ran = co_await gh.run(logout, spawner);
        if (!ran || ran->status.code != 0) noted = "github_disconnect_failed";
    } else if (first.state != Report::State::signed_out) {
        noted = "github_identity_unknown";
    }
    // Probed even when the logout failed, so that the published report shows what gh says now.
    auto second = co_await gh.probe(spawner);
    // With a name, confirmation takes a sign-out or a different account, since gh can hold several
    // and move on to another. The same name again, or a probe that reached no answer, leaves it
    // unconfirmed.
    const bool confirmed = !first.username || second.state == Report::State::signed_out ||
                           (second.state == Report::State::signed_in && second.username != first.username);
    const bool finished = co_await finish(app, context, ticket, std::move(second));
    // The order picks the code when several apply. A failed logout that leaves the same account
    // signed in is reported as github_disconnect_failed, not as unconfirmed.
    if (!finished) co_return refusal("github_cancelled");
    if (noted) co_return refusal(*noted);
    if (!confirmed) co_return refusal("github_disconnect_unconfirmed");
    co_return Done{};
}

asio::awaitable<Done> connect_job(framework::App& app, auth::AuthContext context, std::uint64_t ticket, Gh gh,
                                  Report report, bool headless) {
    // A gh that is signed in already logs in again.
    if (report.state != Report::State::signed_in && report.state != Report::State::signed_out) {
        // The slot was claimed in apply, so a refusal has to finish the job; otherwise it would
        // stay busy and turn the next connect away.
        static_cast<void>(co_await finish(app, context, ticket, std::move(report)));
        co_return refusal("github_check_failed");
    }
    // Host, protocol and web login are given as arguments because stdin is null and gh could get
    // no answers to its questions.
    const std::vector<std::string> login{"auth", "login", "--hostname", std::string{host}, "--git-protocol", "https",
                                         "--web"};
    auto command = gh.command(login);
    // A placeholder only: an expected of this type needs a child or an error to start with, and
    // both branches below replace it.
    std::expected<OwnedChild, std::string> child = std::unexpected(std::string{});
    if (command) {
        auto started = co_await spawn_checked(app, context, ticket, std::move(*command));
        child = std::move(started);
    } else {
        child = std::unexpected(command.error());
    }
    if (!child) {
        // The probe's findings are still published; only the login part says that the start
        // failed.
        report.login = Login{.state = Login::State::failed};
        static_cast<void>(co_await finish(app, context, ticket, std::move(report)));
        co_return refusal("github_cancelled");
    }
    report.login = Login{.state = Login::State::starting};
    // Returning drops the child, which kills its group.
    Change starting = std::move(report);
    // Publishes the whole probe report before the wait, which can last ten minutes. The child
    // already runs, but its output stays in the pipes until the watch starts.
    const bool sent = co_await publish(app, context, ticket, std::move(starting));
    if (!sent) co_return refusal("github_cancelled");
    // The task owns the child from here and outlives this call, which is why the order can be
    // answered while the person is still approving.
    rt::tasks_of<headless::Flags>(app.state<rt::Runtime>())
        .spawn("github login", login_task(app, context, ticket, std::move(*child), std::move(gh), headless));
    co_return Done{};
}

// Wraps apply in the form the order owners expect: a refusal code becomes a refused Answer,
// everything else a success.
asio::awaitable<agents::orders::Answer> answer_order(framework::App& app, agents::orders::GitHubKind kind,
                                                     auth::AuthContext context) {
    const auto applied = co_await apply(app, std::move(context), agents::orders::order_kind_of(kind));
    if (!applied) co_return agents::orders::Answer::refused(applied.error());
    co_return agents::orders::Answer::success();
}

}  // namespace

asio::awaitable<Done> fenced_runtime(rt::Runtime& runtime, auth::AuthState& auth, Slot& slot, std::uint64_t ticket,
                                     auth::AuthContext context, std::function<bool(Runtime&)> work) {
    // Taken before the context is moved into the fence, since the step below compares against it.
    const auto authority = Authority::of(context);
    if (!authority) co_return refusal("github_cancelled");
    // Captures by reference, which holds because this coroutine stays suspended, with its locals
    // alive, until the fence has finished with the step.
    auto step = [&]() -> Done {
        const bool ran = slot.with([&](Runtime& held) {
            // The order matters: work touches the slot only after both comparisons pass. The
            // ticket catches a newer job, the authority a changed sign-in. work runs with the slot
            // held, so it must not enter the slot again.
            return held.ticket == ticket && held.authority == *authority && work(held);
        });
        if (!ran) return refusal("github_cancelled");
        return {};
    };
    const auto done = co_await auth.fenced_async(runtime, std::move(context), auth::fence_wait, std::move(step));
    // Whatever stopped the step, a fence that wasn't granted included, callers see the same code.
    if (!done) co_return refusal("github_cancelled");
    co_return Done{};
}

asio::awaitable<std::expected<OwnedChild, std::string>> spawn_checked(framework::App& app, auth::AuthContext context,
                                                                      std::uint64_t ticket,
                                                                      agents::process::Command command) {
    std::optional<OwnedChild> started;
    // Starting the child and noting its group are one step under the slot. A job that was
    // superseded starts nothing, and one that started a child has left its group where a reset can
    // find it.
    std::function<bool(Runtime&)> start = [&](Runtime& held) {
        auto child = agents::process::platform::spawn(command);
        // The reason for a failed start is dropped here; the false answer reaches the caller as
        // github_cancelled.
        if (!child) return false;
        held.child = child->tree();
        started = std::move(*child);
        return true;
    };
    const auto done = co_await fenced_runtime(app.state<rt::Runtime>(), app.state<auth::AuthState>(), runtime(),
                                              ticket, std::move(context), std::move(start));
    if (!done) co_return std::unexpected(done.error());
    // Filled whenever the fence reports success, because the work answers true only after setting
    // it.
    co_return std::move(*started);
}

asio::awaitable<bool> publish(framework::App& app, auth::AuthContext context, std::uint64_t ticket, Change change) {
    // Refers to the parameter, which lives in this coroutine until the await below returns. The
    // value is moved out, so the function can serve one run only.
    std::function<bool(Runtime&)> keep = [&change](Runtime& held) {
        std::visit(text::overloaded{
                       [&](Report& whole) { held.report = std::move(whole); },
                       [&](Login& login) { held.report.login = std::move(login); },
                   },
                   change);
        return true;
    };
    co_return co_await published(app, std::move(context), ticket, std::move(keep));
}

asio::awaitable<bool> finish(framework::App& app, auth::AuthContext context, std::uint64_t ticket, Report report) {
    // Report, busy flag and child change in one step under the mutex, so no other job can claim
    // the slot while the old report is still in it.
    std::function<bool(Runtime&)> keep = [&report](Runtime& held) {
        held.report = std::move(report);
        held.busy = false;
        held.child.reset();
        return true;
    };
    co_return co_await published(app, std::move(context), ticket, std::move(keep));
}

asio::awaitable<Outcome> watch_login(framework::App& app, auth::AuthContext context, std::uint64_t ticket,
                                     OwnedChild child) {
    auto error_stream = child.take_stderr();
    auto output_stream = child.take_stdout();
    // Without both pipes the code could not be seen or the child could block, so the login fails
    // at once.
    if (!error_stream || !output_stream) co_return Outcome::failed;
    auto& clock = app.state<agents::login::Logins>().clock();
    using asio::experimental::awaitable_operators::operator||;
    // The four run side by side, so none is favoured; the first to end wins.
    const auto ended = co_await (login_exit(child, clock) || login_deadline(clock) ||
                                 watch_codes(app, std::move(context), ticket, std::move(*error_stream)) ||
                                 drain(std::move(*output_stream)));
    // Each of the four branches yields an Outcome, so whichever alternative the variant holds is
    // the answer. The losers have been cancelled by now, and returning destroys the child they
    // referred to.
    co_return std::visit([](Outcome outcome) { return outcome; }, ended);
}

asio::awaitable<Done> apply(framework::App& app, auth::AuthContext context,
                            text::OpenWord<agents::orders::OrderKind> kind) {
    // The kind is settled before anything is claimed, so an unknown order cannot disturb a running
    // job.
    const auto known = kind.known();
    const auto github = known ? agents::orders::github_kind_of(*known) : std::nullopt;
    if (!github) co_return refusal("unknown_kind");
    const bool check = *github == agents::orders::GitHubKind::check;
    const bool disconnecting = *github == agents::orders::GitHubKind::disconnect;
    const bool headless = app.state<agents::login::Logins>().headless();
    const auto authority = Authority::of(context);
    if (!authority) co_return std::unexpected(authority.error());
    // A disconnect supersedes whatever job runs, a login waiting for the
    // person included.
    const Force force = disconnecting ? Force::yes : Force::no;
    // A check or connect does not force its way in and is turned away while another job holds the
    // slot. The claim runs under the sign-in the order came with.
    const auto claimed = co_await app.state<auth::AuthState>().with_context_async(
        app.state<rt::Runtime>(), context, [&]() -> std::expected<std::uint64_t, std::string> {
            return runtime().with([&](Runtime& held) { return held.claim(*authority, force); });
        });
    if (!claimed) co_return refusal("github_busy_or_cancelled");
    // From here on the slot is busy under this ticket, so each way out has to end in finish, pass
    // the job on to something that does, or have lost the slot already.
    const std::uint64_t ticket = *claimed;

    const auto shell = co_await app.state<agents::shellenv::LoginShell>().shellenv();
    auto gh = Gh::make(shell);
    const auto spawner = job_spawner(app, context, ticket);
    // Each kind starts with a probe: it is the whole of a check, gives a disconnect the name to
    // log out, and shows a connect whether gh answers properly.
    auto report = co_await gh.probe(spawner);
    if (check) {
        const bool finished = co_await finish(app, context, ticket, std::move(report));
        if (!finished) co_return refusal("github_cancelled");
        co_return Done{};
    }
    // Comes after the check branch on purpose: for a check, a missing gh is a result to report,
    // while the other two cannot go on without it.
    if (!report.installed) {
        static_cast<void>(co_await finish(app, context, ticket, std::move(report)));
        co_return refusal(cli_missing);
    }
    if (disconnecting) co_return co_await disconnect_job(app, context, ticket, std::move(gh), std::move(report));
    co_return co_await connect_job(app, context, ticket, std::move(gh), std::move(report), headless);
}

nlohmann::ordered_json current(framework::App& app) {
    auto& auth = app.state<auth::AuthState>();
    const auto context = auth.context();
    // With no usable sign-in the default report is returned and the slot is left alone.
    if (!context) return to_json(Report{});
    const auto authority = Authority::of(*context);
    if (!authority) return to_json(Report{});
    std::optional<std::uint64_t> kept;
    const auto copy = auth.fenced(*context, auth::fence_wait, [&]() -> std::expected<Report, std::string> {
        return runtime().with([&](Runtime& held) {
            // A slot left from another sign-in is emptied before it is read, so that one person's
            // GitHub name never shows under another's.
            if (held.authority != *authority) held.reset(*authority);
            // The first report of a sign-in starts its one check.
            if (!held.busy && !held.report.checked_at)
                if (auto ticket = held.claim(*authority, Force::no)) kept = *ticket;
            // Copied before the check has run, so the call that starts it returns the unchecked
            // report and a later call shows the result.
            return held.report;
        });
    });
    if (!copy) return to_json(Report{});
    // Started only after the slot and the fence are left, since the task needs both for its own
    // steps.
    if (kept)
        rt::tasks_of<headless::Flags>(app.state<rt::Runtime>()).spawn("github check", check_task(app, *context, *kept));
    return to_json(*copy);
}

void on_auth_changed(framework::App& app) {
    // Stays empty when nobody is signed in, and the slot is then reset to serve no one.
    std::optional<Authority> serving;
    if (const auto context = app.state<auth::AuthState>().context())
        if (auto authority = Authority::of(*context)) serving = std::move(*authority);
    runtime().with([&](Runtime& held) {
        // Resets only on a real difference, so a notice that leaves the same sign-in in place
        // doesn't interrupt a login in progress.
        if (held.authority != serving) held.reset(serving);
    });
}

void install_orders(framework::App& app) { agents::orders::order_owners(app).github = answer_order; }

}  // namespace corvane::headless::github
