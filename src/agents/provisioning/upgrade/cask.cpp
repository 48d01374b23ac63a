// The Homebrew cask step: Homebrew fetches the cask's archive, a copy is
// unpacked and vetted, and only when every program passed does Homebrew
// install or upgrade it. The tool step never hands a step here on this
// platform (vetting needs macOS).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "agents/engines/adapters/adapters.h"
#include "agents/engines/probe.h"
#include "agents/engines/vetting.h"
#include "agents/provisioning/quarantine/quarantine.h"
#include "agents/provisioning/upgrade/upgrade.h"
#include "agents/capacity/usage/read.h"
#include "text/case.h"
#include "text/trim.h"

namespace corvane::agents::upgrade {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

std::string cask_plural(std::size_t n) { return n == 1 ? "" : "s"; }

// An outcome holds either an error or a finished run, and a finished run may still have failed.
// That is why callers test `error()` first and `success` second.
asio::awaitable<engines::ProbeOutput> brew_run(const CaskAsk& ask, std::vector<std::string> args,
                                               std::chrono::seconds limit, engines::EnvList env) {
    engines::ProbeCommand command{
        .timeout = limit, .program = ask.brew.native(), .args = std::move(args), .env = std::move(env)};
    co_return co_await engines::run_probe_group(std::move(command));
}

// The order of the tests decides the wording: no re-check, then a nonzero `approved`, then all
// passed, then some passed. With nothing in `approved`, 2 of 3 passed ends in `2 of 3 installed
// passed the re-check`.
std::string vetted_note(std::size_t vetted, const std::optional<Settled>& recheck) {
    auto note = fmt::format("{} program{} checked (notarized, vendor-signed) and approved to macOS before install", vetted,
                            cask_plural(vetted));
    if (!recheck) return note + "; the installed folder could not be found to re-check";
    if (recheck->approved > 0)
        return note + fmt::format("; {} installed program{} failed the re-check and had the approval taken back",
                                  recheck->approved, cask_plural(recheck->approved));
    if (recheck->passed == recheck->total) return note + fmt::format("; {} installed re-checked", recheck->total);
    return note + fmt::format("; {} of {} installed passed the re-check", recheck->passed, recheck->total);
}

// Answers the note for the step, or the reason it stopped. Everything up to first_refusal works on
// Homebrew's download and a scratch folder; brew is asked to install only after that, so each
// earlier return leaves the installed program as it was.
asio::awaitable<std::expected<std::string, std::string>> brew_vetted(const CaskAsk& ask) {
    const auto& spec = *ask.spec;
    const auto cask = std::ranges::find(spec.installers, engines::CliInstaller::brew, &engines::Installer::kind);
    // Both are needed: the cask's name for Homebrew and the team the programs are vetted against.
    if (cask == spec.installers.end() || !spec.team_id)
        co_return std::unexpected(fmt::format("{} has no Homebrew cask this app can check", spec.label));
    const std::string name{cask->text};
    const auto child = ask.env.child_env({});
    std::vector<std::string> fetch_args{"fetch", "--cask", name};
    auto fetched = co_await brew_run(ask, std::move(fetch_args), install_limit, child);
    if (const auto* error = fetched.error()) co_return std::unexpected(*error);
    if (!fetched.ran()->success)
        co_return std::unexpected(fmt::format("brew fetch exited with an error: {}", output_tail(*fetched.ran())));
    std::vector<std::string> cache_args{"--cache", "--cask", name};
    constexpr std::chrono::seconds cache_limit{60};
    auto cache = co_await brew_run(ask, std::move(cache_args), cache_limit, child);
    if (const auto* error = cache.error()) co_return std::unexpected(*error);
    std::optional<fs::path> archive;
    if (cache.ran()->success) {
        // The last non-blank line is taken as the path, so other lines before it do no harm:
        // `note`, then `/x/tool.zip`, then a blank line gives `/x/tool.zip`. With no output the
        // text stays empty, is not absolute and leaves `archive` unset.
        std::string last;
        std::string_view rest = cache.ran()->stdout_text;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            if (auto line = std::string{text::trim(rest.substr(0, end), " \t\r\n")}; !line.empty())
                last = std::move(line);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        std::error_code error;
        if (fs::path candidate{last}; candidate.is_absolute()) {
            // Resolving links gives the real file, whose name unpack_command then judges by its
            // ending. It fails for a path that does not exist, so a cache location without a
            // download is not taken for an archive.
            auto real = fs::canonical(candidate, error);
            if (!error && fs::is_regular_file(real, error)) archive = std::move(real);
        }
    }
    if (!archive) co_return std::unexpected(std::string{"Homebrew did not say where it keeps the downloaded archive"});
    clear_stale_scratch(ask.context.vet_dir, name);
    // The process id and the time keep runs apart. A leftover of the same name is removed before
    // the folder is made, so old files are not vetted along with the new ones. The result of the
    // removal is overwritten; the creation is what has to succeed.
    const auto folder = ask.context.vet_dir / fmt::format("{}-{}-{}", name, ::getpid(), usage::now_secs());
    std::error_code error;
    fs::remove_all(folder, error);
    fs::create_directories(folder, error);
    if (error) co_return std::unexpected(fmt::format("could not make room to check the download: {}", error.message()));
    const Scratch scratch{folder};
    const auto unpack = unpack_command(*archive, folder);
    if (!unpack)
        co_return std::unexpected(
            std::string{"the downloaded archive is not a kind this app can check, so nothing was installed"});
    engines::ProbeCommand unpack_run{
        .timeout = update_limit, .program = unpack->program.native(), .args = unpack->args, .env = child};
    auto unpacked = co_await engines::run_probe(std::move(unpack_run));
    if (const auto* failure = unpacked.error()) co_return std::unexpected(*failure);
    if (!unpacked.ran()->success)
        co_return std::unexpected(
            std::string{"the downloaded archive could not be unpacked to check it, so nothing was installed"});
    std::string team{*spec.team_id};
    const auto verdicts = co_await quarantine::vet_tree(folder, team, child, *ask.context.cache);
    if (auto refusal = quarantine::first_refusal(folder, verdicts))
        co_return std::unexpected(fmt::format("nothing was installed: {}", *refusal));
    const std::string verb = ask.upgrade ? "upgrade" : "install";
    std::vector<std::string> install_args{verb, "--cask", name};
    // Only this run changes the installation, and only it gets install_env; the fetch, the cache
    // query and the unpacking use the plain child environment.
    auto installed = co_await brew_run(ask, std::move(install_args), install_limit, install_env(child));
    if (const auto* failure = installed.error()) co_return std::unexpected(*failure);
    if (!installed.ran()->success)
        co_return std::unexpected(
            fmt::format("brew {} exited with an error: {}", verb, output_tail(*installed.ran())));
    // By now Homebrew has succeeded, so a folder that cannot be found is no error: the optional
    // stays empty and the note says so.
    std::optional<Settled> recheck;
    if (auto root = installed_root(ask.env, spec))
        recheck = co_await settle_root(*root, team, ask.env, *ask.context.cache);
    co_return vetted_note(verdicts.size(), recheck);
}

}  // namespace

// The name is lowered for the comparison only, so `Tool.ZIP` is recognised while the command gets
// the path as it is. An unlisted ending such as `.dmg` gives nothing, and the caller stops. The
// scratch folder must exist already, since tar changes into it.
std::optional<engines::Command> unpack_command(const fs::path& archive, const fs::path& scratch) {
    auto name = archive.filename().string();
    text::lower_in_place(name, text::Fold::c_locale);
    if (name.ends_with(".zip")) return engines::Command{"/usr/bin/ditto", {"-x", "-k", archive.string(), scratch.string()}};
    for (const std::string_view ending : {".tar.gz", ".tgz", ".tar.xz", ".txz", ".tar.bz2", ".tbz", ".tar"})
        if (name.ends_with(ending))
            return engines::Command{"/usr/bin/tar", {"-xf", archive.string(), "-C", scratch.string()}};
    return std::nullopt;
}

// Best effort: a folder that is absent or unreadable ends the call quietly, and a removal that
// fails is passed over. Plain files are left alone.
void clear_stale_scratch(const fs::path& folder, std::string_view cask) {
    const auto prefix = fmt::format("{}-", cask);
    std::error_code error;
    fs::directory_iterator it{folder, error};
    if (error) return;
    // Collected first and removed afterwards, because deleting entries during the walk leaves it
    // unspecified what the iterator still sees.
    std::vector<fs::path> stale;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        if (it->is_directory(error) && it->path().filename().string().starts_with(prefix)) stale.push_back(it->path());
    }
    for (const auto& path : stale) fs::remove_all(path, error);
}

// Turns the result of brew_vetted into the finished step. Success from Homebrew is not enough: the
// program must also be found and state its version, or the step counts as failed.
asio::awaitable<UpdateStep> brew_cask_step(CaskAsk ask) {
    // Moved out of `ask`, which is still used below for its other members; `ask.step` must not be
    // read after this.
    auto step = std::move(ask.step);
    const auto& spec = *ask.spec;
    auto vetted = co_await brew_vetted(ask);
    if (!vetted) {
        step.outcome = Outcome::failed;
        // A failure may come after Homebrew began to change things, so a repair is tried whatever
        // the cause. Its text, if there is one, follows the error in the note.
        auto repaired = co_await repair(ask.env, spec, *ask.context.cache);
        step.note = repaired ? fmt::format("{}; {}", vetted.error(), *repaired) : vetted.error();
        co_return step;
    }
    // A known location wins over the search. path_string is empty when a folder holds the
    // separator; the search then finds nothing and the step fails below.
    auto program = ask.installed ? ask.installed : shellenv::which_in(ask.env.path_string(), spec.cli);
    if (!program) {
        step.outcome = Outcome::failed;
        step.after.reset();
        step.note = fmt::format("Homebrew finished, but no `{}` is on the login-shell PATH ({})", spec.cli,
                                ask.env.path_string());
        co_return step;
    }
    auto version = co_await cli_version(spec, *program, ask.env);
    if (!version) {
        step.outcome = Outcome::failed;
        // Homebrew has finished, so a version noted earlier may no longer hold; it is cleared
        // because none could be read.
        step.after.reset();
        // A program that gives no version may be held back by the system, so that explanation is
        // tried first. Without one, the note names the arguments that went unanswered.
        const auto waiting = engines::waiting_for_prompt(spec, *program);
        if (auto blocked = engines::blocked_sentence(spec, *program, waiting.size())) {
            step.note = fmt::format("via Homebrew; {}; but {}", *vetted, *blocked);
        } else {
            std::string args;
            for (const auto arg : spec.version_args) args += (args.empty() ? "" : " ") + std::string{arg};
            step.note = fmt::format("via Homebrew; {}; but {} did not answer {}", *vetted,
                                    engines::path_text(*program), args);
        }
        co_return step;
    }
    step.note = fmt::format("via Homebrew; {}", *vetted);
    if (!ask.upgrade)
        step.outcome = Outcome::installed;
    else
        step.outcome = step.before && *step.before == *version ? Outcome::current : Outcome::updated;
    // Has to come after the comparison above, since the move empties `version` of its text.
    step.after = std::move(version);
    co_return step;
}

}  // namespace corvane::agents::upgrade
