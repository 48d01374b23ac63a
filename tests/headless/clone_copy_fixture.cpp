/*
 * Gives a test a temporary HOME, scripted tools on the login PATH and an App whose sign-in,
 * machine and agent states are wired to a fake platform. SetUp lays out the files first and then
 * has build create the App. Copies run either through run, with start_copy and copy_now, or
 * through a Copier the test has shaped, with copier and copy_with. Both routes enter the copy in
 * the in-flight table before it starts and take it out again by order number. That table and the
 * copy permits are reached without the App, so TearDown has to bring copies to an end before the
 * runtime stops.
 */
#include "clone_copy_fixture.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/init/states.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "agents/init/states.h"
#include "auth/state.h"
#include "headless/clone/flight/flight.h"
#include "headless/clone/names.h"
#include "headless/clone/order.h"
#include "headless/github.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::headless::clone {
namespace {

namespace fs = std::filesystem;

}  // namespace

Copies::Copies() : logs{support::LogCapture::install()} {}

// Defined here because the header merely forward-declares GitRepo, and destroying the unique_ptrs
// in sources needs the complete type.
Copies::~Copies() = default;

void Copies::SetUp() {
    // The capture is held by reference and not owned, so whatever it noted before this test is
    // dropped first.
    logs.clear();
    ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
    // The orders' folder check refuses a protected folder that does not
    // exist, so the sign-in file's folder is there.
    fs::create_directories(config_home / "my-corvane");
    fs::create_directories(bin);
    support::write_script(bin / "gh", gh_script);
    support::write_script(bin / "git", git_script);
    // Git replaces a URL prefix that matches insteadOf with the section's own URL, so a clone of
    // o/r from its usual address reads the local bare repository instead. The README holds the
    // repository's name, which tells the two clones apart.
    for (const auto& [repository, name] : {std::pair{repo_r, "r"}, std::pair{repo_s, "s"}}) {
        auto& source = sources.emplace_back(std::make_unique<support::GitRepo>());
        source->commit("first", {{"README", name}});
        const auto bare = source->add_bare_remote();
        gitconfig += fmt::format("[url \"file://{}\"]\n\tinsteadOf = {}\n", bare.string(), clone_url(repository));
    }
    // The text stays in the gitconfig member, so a test can append a rule and write the whole file
    // again without losing the first two.
    support::write_file(home / ".gitconfig", gitconfig);
    build(false);
}

// The order matters: the runtime comes first because the later states keep its address, and the
// session is set last, once the hooks are in place. The states also hold pointers to the fixture's
// clock, so a test that moves it moves time for them too.
void Copies::build(bool headless) {
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    app = std::move(*created);
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 4, .name = "test"});
    auto& runtime = app->state<rt::Runtime>();
    auto client = auth::sign_in_client(runtime);
    ASSERT_TRUE(client);
    app->manage<auth::AuthState>(platform.origin(),
                                 auth::AuthDeps{.runtime = &runtime, .clock = &clock, .client = std::move(*client),
                                                .store = [] { return auth::CredsStore::file; }});
    auth().set_hooks(auth::SignInHooks{.clone = [this](bool) { on_auth_changed(*app); }});
    app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1",
                                                            .app_version = "1.1.0",
                                                            .client = machine::shared_client(runtime).value(),
                                                            .clock = &clock});
    // The capture calls shell() whenever it is asked, so it sees the home and path members as they
    // are at that moment.
    agents::manage_states(
        *app, agents::Stores{.data_dir = data.path(), .home = home},
        agents::StateDeps{.runtime = &runtime, .capture = [this] { return shell(); }, .clock = &clock,
                          .headless = headless});
    // The numeric id 7 is what insert dereferences as user_id and what the copies registry records
    // as the owner.
    auth::set_session(auth(), auth::Session{.token = "tok", .user = {{"id", 7}}});
    // Replaces the neighbour's action with a note of the reason, so a test can count how often a
    // refusal was cleared.
    agents::commands::account_neighbours(*app).clear_page_refusal = [this](framework::App&, std::string_view reason) {
        refusals.add(std::string{reason});
    };
}

void Copies::TearDown() {
    // Every copy ends before the runtime goes.
    cancel();
    // With the permits back at copy_slots, no copy task holds a slot and the runtime below can
    // stop without one still running on it.
    ASSERT_TRUE(support::wait_until([] { return permits().available() == copy_slots; }, std::chrono::seconds(30)));
    app->state<rt::Runtime>().shutdown();
}

// The login PATH has just the entries of the path member, by default bin, so gh and git are found
// as the scripts there. That is why the scripts name /usr/bin themselves.
agents::shellenv::ShellEnv Copies::shell() const {
    agents::shellenv::ShellEnv out;
    out.home = home.string();
    out.path.assign(path.begin(), path.end());
    out.user = "me";
    out.shell = "/bin/sh";
    return out;
}

auth::AuthState& Copies::auth() { return app->state<auth::AuthState>(); }
auth::AuthContext Copies::context() { return auth().context().value(); }
rt::Runtime& Copies::runtime() { return app->state<rt::Runtime>(); }
// Only home goes through canonical, which fails on a missing path; the repository's folder need
// not exist yet. For o/r this gives corvane-repos/o/r under the resolved home.
fs::path Copies::landing(const Repository& repository) {
    return fs::canonical(home) / "corvane-repos" / repository.owner / repository.name;
}

// The context is read before the table is entered. The sign-in must have a numeric user id, since
// user_id is dereferenced unchecked.
void Copies::insert(const Repository& repository, std::uint64_t order) {
    const auto ctx = context();
    in_flight().with([&](FlightMap& map) {
        map.emplace(key_of(repository), InFlight{.api_base = ctx.api_base, .user_id = *ctx.user_id,
                                                 .auth_generation = ctx.generation, .dest = dest(home, repository),
                                                 .order = order});
    });
}

// Matches on the order and not on the repository, so an entry that another order made for the same
// repository stays. An order that is not there changes nothing.
void Copies::remove(std::uint64_t order) {
    in_flight().with([&](FlightMap& map) { std::erase_if(map, [&](const auto& item) { return item.second.order == order; }); });
}

std::future<CopyOutcome> Copies::start_copy(const Repository& repository, std::uint64_t order) {
    insert(repository, order);
    return support::start(runtime(), run(*app, order, repository, context()));
}

// The entry is removed before get(), so it is gone even when get() rethrows what the copy threw. A
// copy that takes over 60 seconds throws here and leaves its entry in the table.
CopyOutcome Copies::copy_now(const Repository& repository, std::uint64_t order) {
    auto outcome = start_copy(repository, order);
    if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        throw std::runtime_error("the copy did not finish");
    remove(order);
    return outcome.get();
}

Copier Copies::copier(const Repository& repository, std::uint64_t order, std::chrono::nanoseconds limit, bool headless,
                      std::vector<std::string> login_path) {
    auto env = shell();
    env.path.assign(login_path.begin(), login_path.end());
    std::optional<fs::path> git;
    // Looked up on the given login path, not the fixture's own; when no git is there, the Copier
    // gets an empty git.
    if (auto found = agents::shellenv::which_in(env.path_string(), "git")) git = *found;
    return Copier{.env = git_env(github::child_env(env)), .home = home,
                  .protected_folders = protected_dirs(*app).value(), .git = git, .limit = limit,
                  .gh = github::Gh::make(env), .spawner = copy_spawner(*app, key_of(repository), order, context()),
                  .headless = headless};
}

// The runner is taken by reference, which holds because run_task waits for the copy's result
// before this returns. The confirm step gets the same key, order and context as the table entry.
CopyOutcome Copies::copy_with(const Copier& runner, const Repository& repository, std::uint64_t order) {
    insert(repository, order);
    auto outcome = support::run_task(runtime(),
                                     runner.copy(repository, order, nullptr,
                                                 copy_confirm(*app, key_of(repository), order, context())),
                                     std::chrono::seconds(60));
    remove(order);
    return outcome;
}

// One pid for each run of waiting_git_script. The script ends in exec, so the pid it noted is
// still the right one once real git has taken over.
std::vector<pid_t> Copies::git_pids() const {
    std::vector<pid_t> out;
    for (const auto& line : support::read_lines(home / "git.pids")) out.push_back(std::stoi(line));
    return out;
}

// git_script leaves git.log and waiting_git_script leaves git.pids, so either file counts. The
// files stay, so a test that asks about a later run removes them first.
bool Copies::git_ran() const { return fs::exists(home / "git.log") || fs::exists(home / "git.pids"); }

// Signal 0 to a negative pid delivers nothing and just asks whether the process group exists.
// ESRCH means no member is left; any other error counts as still there.
bool Copies::group_gone(pid_t group) {
    return support::wait_until([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; });
}

std::vector<fs::path> Copies::partials(const Repository& repository) const {
    return stale_partials(home / "corvane-repos" / repository.owner, repository.name);
}

}  // namespace corvane::headless::clone
