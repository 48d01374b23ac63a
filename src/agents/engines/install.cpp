/*
 * Installs an engine's adapter package with npm and answers whether a new enough Node.js is at
 * hand. An install runs in a uniquely named staging folder, is checked there, and is then renamed
 * to its version folder; the engine's other versions are deleted only after that. One lock per
 * engine covers everything from the sweep of old staging folders to reading the state back,
 * because the sweep would otherwise delete the staging folder of a running install. Failures
 * travel as sentences: in the helpers an empty optional means success.
 */
#include "agents/engines/install.h"


#include <array>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "agents/connection/process/process.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/engines/launch.h"
#include "agents/engines/probe.h"
#include "agents/engines/support_text/support_text.h"
#include "agents/provisioning/node_runtime/node_runtime.h"
#include "agents/runtime/redact.h"
#include "json/reader.h"
#include "log/log.h"
#include "rt/clock.h"
#include "rt/mutex.h"
#include "rt/random_id.h"
#include "web/text.h"

namespace corvane::agents::engines {

namespace asio = boost::asio;

namespace {

// The logger name under which both the success and the failure of an install are written.
constexpr std::string_view install_log = "corvane::agents::engines";

// Used when the caller passes no clock. It is static because the probe may suspend and still need
// the clock afterwards.
rt::SystemClock& install_clock() {
    static rt::SystemClock clock;
    return clock;
}

// Two installs of one engine would each remove the other's folder.
rt::AsyncMutex& install_lock(EngineId engine) {
    // The enum value is the index, so EngineId values must run from 0 to all_engines.size() - 1.
    // Installs of different engines do not wait for each other.
    static std::array<rt::AsyncMutex, all_engines.size()> locks;
    return locks[static_cast<std::size_t>(engine)];
}

// For cleanup whose failure must not replace the real result: the error code overload reports
// errors instead of throwing, and the code is dropped.
void remove_all_quietly(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
}

// A path that cannot be examined counts as no file.
bool is_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        // The separator is added only once there is text, so {"a", "b"} gives "a | b" and leading
        // empty lines leave no trace.
        if (!out.empty()) out += " | ";
        out += line;
    }
    return out;
}

// The entry a manifest's "bin" names: a text, or the first member of an
// object in file order.
std::optional<std::string> bin_entry(const json::Value& manifest) {
    if (!manifest.is_object()) return std::nullopt;
    auto bin = manifest.find("bin");
    if (bin == manifest.end()) return std::nullopt;
    if (bin->is_string()) return bin->get<std::string>();
    // For {"bin": {"x": "a.js", "y": "b.js"}} the answer is "a.js". An empty object, or a first
    // member that is not a text, gives none; later members are not tried.
    if (bin->is_object() && !bin->empty() && bin->begin()->is_string()) return bin->begin()->get<std::string>();
    return std::nullopt;
}

// What npm put in the staging folder, checked as the installed version will
// be read; a failure's sentence otherwise.
std::optional<std::string> check_install(const std::filesystem::path& folder, const EngineSpec& engine,
                                         const AdapterLaunch& form) {
    const auto package = std::string{form.package};
    auto text = read_text(join_rel(folder / "node_modules", form.package) / "package.json");
    std::optional<json::Value> manifest;
    // An unreadable file and malformed JSON both leave the manifest empty and end in the same
    // sentence.
    if (text)
        if (auto parsed = json::parse(*text)) manifest = std::move(*parsed);
    if (!manifest) return fmt::format("{} installed without a readable package.json", package);
    const auto entry = bin_entry(*manifest);
    const auto entry_file = adapter_entry(folder, engine);
    // The manifest's entry must match the descriptor's text exactly, so "./a.js" does not pass for
    // "a.js". The file is tested as well, since a manifest can name one that npm did not put
    // there.
    if (!entry || *entry != form.entry || !entry_file || !is_file(*entry_file))
        return fmt::format("{} installed but its entry is {}, expected {}", package,
                           entry ? fmt::format("Some({})", web::quoted_literal(*entry)) : std::string{"None"}, form.entry);
    if (!bundled_cli_present(engine, folder))
        return fmt::format("{} installed without the Claude Code it carries for this computer", package);
    return std::nullopt;
}

// Puts the checked staging folder at `version_dir`; a folder already there
// is set aside first and removed only once the new one is in place.
std::optional<std::string> move_into_place(const std::filesystem::path& staging,
                                           const std::filesystem::path& version_dir,
                                           const std::filesystem::path& aside) {
    std::error_code error;
    const bool existed = std::filesystem::exists(version_dir, error);
    if (existed) {
        // A directory cannot be renamed over one that has content, so the old version has to leave
        // its place first. All three paths lie under the adapters folder, which lets plain renames
        // do the work without copying.
        std::filesystem::rename(version_dir, aside, error);
        if (error) return fmt::format("move {} aside: {}", path_text(version_dir), error.message());
    }
    std::filesystem::rename(staging, version_dir, error);
    if (error) {
        const auto message = fmt::format("move the install into {}: {}", path_text(version_dir), error.message());
        if (existed) {
            std::error_code back;
            // Puts the old version back after the new one failed to move in. Its error goes to a
            // separate code and is dropped, since the caller needs to hear about the first
            // failure.
            std::filesystem::rename(aside, version_dir, back);
        }
        return message;
    }
    if (existed) remove_all_quietly(aside);
    return std::nullopt;
}

// Staging folders of this engine that an earlier run left when it was
// stopped mid-install; called under the engine's install lock.
void sweep_staging(const std::filesystem::path& adapters, EngineId engine) {
    // The engine's name belongs in the prefix because the lock is held per engine: another engine
    // may have a live staging folder here. Set-aside ".old" folders share the prefix, so one whose
    // removal failed is swept too.
    const auto prefix = fmt::format(".install-{}-", wire_name(engine));
    std::error_code error;
    std::filesystem::directory_iterator it{adapters, error};
    if (error) return;
    // Collected first and deleted afterwards, because whether an iterator sees entries removed
    // during the walk is unspecified.
    std::vector<std::filesystem::path> left;
    for (const auto& item : it)
        if (item.path().filename().native().starts_with(prefix)) left.push_back(item.path());
    for (const auto& folder : left) remove_all_quietly(folder);
}

void remove_other_versions(const std::filesystem::path& engine_dir, const std::string& kept) {
    std::error_code error;
    std::filesystem::directory_iterator it{engine_dir, error};
    if (error) return;
    std::vector<std::filesystem::path> others;
    for (const auto& item : it) {
        std::error_code type_error;
        // Plain files, and entries whose type cannot be read, are left alone.
        if (!item.is_directory(type_error) || type_error) continue;
        if (item.path().filename().native() == kept) continue;
        others.push_back(item.path());
    }
    for (const auto& folder : others) remove_all_quietly(folder);
}

}  // namespace

// The parameters are taken by value because the coroutine may suspend and outlive the caller's
// temporaries. The clock is only borrowed and must live until the install has finished.
asio::awaitable<std::expected<AdapterState, std::string>> install_version(std::filesystem::path data_dir,
                                                                           EngineId engine, std::string version,
                                                                           shellenv::ShellEnv env,
                                                                           InstallBudgets budgets, rt::Clock* clock) {
    const auto& descriptor = spec(engine);
    const auto* form = descriptor.adapter();
    if (form == nullptr) co_return std::unexpected(fmt::format("{} has no adapter", descriptor.label));
    // The version becomes both a folder name and part of npm's package argument, so it is parsed
    // before either is built.
    if (!parse_semver(version)) co_return std::unexpected(fmt::format("{} is not a version", web::quoted_literal(version)));

    const auto adapters = adapters_dir(data_dir);
    const auto engine_dir = adapters / std::string{wire_name(engine)};
    const auto version_dir = engine_dir / version;
    auto npm = npm_command(env, form->min_node);
    // Finding npm comes before the lock and the first folder, so a computer without it fails with
    // nothing changed on disk.
    if (!npm) co_return std::unexpected(npm.error());

    // The guard lives in the coroutine's frame, so the lock stays held across the npm run until
    // the coroutine ends.
    auto guard = co_await install_lock(engine).lock();
    sweep_staging(adapters, engine);

    // Outside the engine folders, so the folders' reader never sees a half
    // install; the version folder itself is replaced only by a checked one.
    const auto run_name = fmt::format(".install-{}-{}", wire_name(engine), rt::random_hex());
    const auto staging = adapters / run_name;
    // The engine folder must exist as the parent for the final rename, and the staging folder must
    // exist because npm is started in it.
    for (const auto& folder : {engine_dir, staging}) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            remove_all_quietly(staging);
            co_return std::unexpected(fmt::format("create {}: {}", path_text(folder), error.message()));
        }
    }

    // npm_command may supply leading arguments, so these are added after them. With --prefix, npm
    // puts node_modules under staging, which is where check_install looks.
    std::vector<std::string> args = npm->args;
    for (std::string arg : {std::string{"--prefix"}, path_text(staging), std::string{"install"},
                            fmt::format("{}@{}", form->package, version), std::string{"--save-exact"},
                            std::string{"--no-audit"}, std::string{"--no-fund"}, std::string{"--loglevel=error"}})
        args.push_back(std::move(arg));
    ProbeCommand command{.timeout = budgets.npm,
                         .program = npm->program.native(),
                         .args = std::move(args),
                         .env = env.child_env({}),
                         .cwd = staging};
    // A group run: npm's install scripts are stopped with it at the time-out.
    const auto output = co_await run_probe_group(std::move(command), clock != nullptr ? *clock : install_clock());

    // There are three ways to fail before the move: the run itself gave an error, npm exited
    // without success, or the installed files do not pass the check. The error is tested first
    // because ran() is dereferenced without a test in the next branch.
    std::optional<std::string> failure;
    if (const auto* error = output.error()) {
        failure = *error;
    } else if (!output.ran()->success) {
        // Only the last 20 lines of npm's error output go into the sentence, and they are redacted
        // first, since it is both logged and returned.
        failure = fmt::format("npm install failed: {}", joined(redact_tail(output.ran()->stderr_text, 20)));
    } else {
        failure = check_install(staging, descriptor, *form);
    }
    // Skipped after any earlier failure, so an unchecked folder does not reach the version's
    // place.
    if (!failure) failure = move_into_place(staging, version_dir, adapters / (run_name + ".old"));
    if (failure) {
        remove_all_quietly(staging);
        log::error(install_log, "agents: adapter install for {} failed: {}", descriptor.label, *failure);
        co_return std::unexpected(std::move(*failure));
    }
    // Runs only once the new version is in place; before that, a failure could leave the engine
    // with no version at all.
    remove_other_versions(engine_dir, version);
    log::info(install_log, "agents: adapter for {} installed: {}", descriptor.label, version);
    // The answer is read back from the folders, not assumed from the steps above.
    co_return adapter_state(adapters, descriptor);
}

// Each failure gives the same empty answer: no node on the PATH, a run that fails, or output that
// does not parse. For "v22.3.0" the answer is 22.
asio::awaitable<std::optional<std::uint32_t>> path_node_major(shellenv::ShellEnv env, InstallBudgets budgets,
                                                              rt::Clock* clock) {
    auto node = shellenv::which_in(env.path_string(), "node");
    if (!node) co_return std::nullopt;
    ProbeCommand command{.timeout = budgets.node_version, .program = *node, .args = {"--version"},
                         .env = env.child_env({})};
    const auto output = co_await run_probe(std::move(command), clock != nullptr ? *clock : install_clock());
    const auto* ran = output.ran();
    if (ran == nullptr || !ran->success) co_return std::nullopt;
    auto parsed = parse_node_version(ran->stdout_text);
    if (!parsed) co_return std::nullopt;
    co_return parsed->first;
}

asio::awaitable<std::expected<void, std::string>> ensure_node_for_install(shellenv::ShellEnv env,
                                                                          std::uint32_t required,
                                                                          InstallBudgets budgets, rt::Clock* clock) {
    const auto major = co_await path_node_major(std::move(env), budgets, clock);
    // Only the major version counts: with 20 required, 20.0.0 passes and 18.19.0 goes on to the
    // private runtime, whose success is accepted as well.
    if (major && *major >= required) co_return std::expected<void, std::string>{};
    // The private runtime's own error stays unshown: the person needs Node.js on the PATH.
    if (auto folder = co_await node_runtime::ensure(); folder) co_return std::expected<void, std::string>{};
    co_return std::unexpected(npm_missing(required));
}

}  // namespace corvane::agents::engines
