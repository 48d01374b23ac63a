/*
 * Finds the native programs in a folder tree and gives each one a verdict. vet_tree drives the
 * work: it lists the files with programs, keys each by its status and the team, and awaits vet
 * only where the cache has no answer. first_refusal then reduces such a list to one sentence, or
 * to none. The cache is the only state shared between calls, and it takes its own lock in each of
 * them. classify and tail turn probe output into a verdict and its wording, and descendants_of
 * works on process pairs alone.
 */
#include "agents/provisioning/quarantine/quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "text/overloaded.h"
#include "text/trim.h"
#include "web/text.h"

namespace corvane::agents::quarantine {

namespace {

namespace fs = std::filesystem;

// Rows are compared byte for byte with the start of the file as it lies on disk, so each byte
// order needs a row of its own: FE ED FA CE and CE FA ED FE are two entries.
constexpr std::array<std::array<unsigned char, 4>, 8> magics = {{
    {0xFE, 0xED, 0xFA, 0xCE},
    {0xFE, 0xED, 0xFA, 0xCF},
    {0xCE, 0xFA, 0xED, 0xFE},
    {0xCF, 0xFA, 0xED, 0xFE},
    {0xCA, 0xFE, 0xBA, 0xBE},
    {0xCA, 0xFE, 0xBA, 0xBF},
    {0xBE, 0xBA, 0xFE, 0xCA},
    {0xBF, 0xBA, 0xFE, 0xCA},
}};

// The added newline keeps the last line of stdout from running into the first line of stderr,
// which matters to tail because it splits on newlines.
std::string output_text(const engines::ProbeOutput::Ran& ran) { return ran.stdout_text + "\n" + ran.stderr_text; }

// Folds one value into the running seed. The result depends on the order of the calls, so equal
// keys must be mixed in the same order.
void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

std::optional<FileKey> FileKey::of(const fs::path& path, std::string_view team) {
    struct stat status {};
    // lstat describes a link itself rather than its target. On failure there is no key, and
    // vet_tree then vets the file without using the cache.
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return FileKey{.team = std::string{team},
                   .device = static_cast<std::uint64_t>(status.st_dev),
                   .inode = static_cast<std::uint64_t>(status.st_ino),
                   .size = static_cast<std::uint64_t>(status.st_size),
                   .modified_secs = static_cast<std::int64_t>(status.st_mtim.tv_sec),
                   .modified_nanos = static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

// Covers the same six fields that the defaulted equality compares. A field added to FileKey can be
// left out here at the cost of more collisions, but nothing may be hashed that equality ignores.
std::size_t FileKeyHash::operator()(const FileKey& key) const noexcept {
    std::size_t seed = std::hash<std::string>{}(key.team);
    mix(seed, std::hash<std::uint64_t>{}(key.device));
    mix(seed, std::hash<std::uint64_t>{}(key.inode));
    mix(seed, std::hash<std::uint64_t>{}(key.size));
    mix(seed, std::hash<std::int64_t>{}(key.modified_secs));
    mix(seed, std::hash<std::int64_t>{}(key.modified_nanos));
    return seed;
}

std::optional<Verdict> VerdictCache::get(const FileKey& key) const {
    std::lock_guard lock{mutex_};
    if (map_.empty()) return std::nullopt;
    const auto found = map_.find(key);
    if (found == map_.end()) return std::nullopt;
    // Returns a copy made while the lock is held, so a later put cannot change what the caller
    // has.
    return found->second;
}

void VerdictCache::put(const FileKey& key, Verdict verdict) {
    if (std::holds_alternative<Unchecked>(verdict)) return;
    std::lock_guard lock{mutex_};
    map_.insert_or_assign(key, std::move(verdict));
}

bool is_program(const fs::path& path) {
    struct stat status {};
    // The type check comes before the open because opening a FIFO for reading could block.
    // O_NOFOLLOW below makes the open fail if a link has taken the file's place in between.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::array<unsigned char, 4> head{};
    std::size_t got = 0;
    // read may return fewer bytes than asked, so the loop goes on until it has four. A three-byte
    // file ends it with got at 3 and does not count as a program.
    while (got < head.size()) {
        const auto n = ::read(fd, head.data() + got, head.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != head.size()) return false;
    return std::ranges::find(magics, head) != magics.end();
}

std::vector<fs::path> programs(const fs::path& root) {
    std::vector<fs::path> found;
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        // Moved out before the pop, because the pushes below may reallocate the stack and would
        // leave a reference dangling.
        const auto folder = std::move(stack.back());
        stack.pop_back();
        std::error_code error;
        fs::directory_iterator it{folder, error};
        if (error) continue;
        for (const fs::directory_iterator end; it != end; it.increment(error)) {
            if (error) break;
            // symlink_status reports a link as a link, so a linked folder matches neither branch
            // below and a link back to a parent cannot make the walk loop.
            const auto type = it->symlink_status(error).type();
            if (error) {
                error.clear();
                continue;
            }
            if (type == fs::file_type::directory)
                stack.push_back(it->path());
            else if (type == fs::file_type::regular && is_program(it->path()))
                found.push_back(it->path());
        }
    }
    // Directory order is unspecified, and the stack adds an order of its own. Sorting makes the
    // verdict list, and so the first refusal reported, repeatable.
    std::ranges::sort(found);
    return found;
}

bool well_formed_team(std::string_view team) {
    return team.size() == 10 &&
           std::ranges::all_of(team, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

boost::asio::awaitable<Verdict> vet(fs::path program, std::string team, Env env) {
    static_cast<void>(program);
    static_cast<void>(env);
    // Checked ahead of the platform answer, so a malformed team gives Refused, which the cache
    // keeps, while a well-formed one gives Unchecked, which it drops.
    if (!well_formed_team(team)) co_return Refused{fmt::format("{} is not a team identifier", web::quoted_literal(team))};
    // The signature checker and the assessment tool exist only on macOS.
    co_return Unchecked{"vetting needs macOS"};
}

// The cache is held by reference across every co_await, so it must outlive the returned awaitable.
// The other arguments are copied into the coroutine.
boost::asio::awaitable<Verdicts> vet_tree(fs::path root, std::string team, Env env, VerdictCache& cache) {
    Verdicts out;
    for (auto& program : programs(root)) {
        const auto key = FileKey::of(program, team);
        std::optional<Verdict> verdict;
        if (key) verdict = cache.get(*key);
        if (!verdict) {
            verdict = co_await vet(program, team, env);
            if (key) cache.put(*key, *verdict);
        }
        out.emplace_back(std::move(program), std::move(*verdict));
    }
    co_return out;
}

std::optional<std::string> first_refusal(const fs::path& root, const Verdicts& verdicts) {
    if (verdicts.empty()) return std::string{"no program was found to check"};
    for (const auto& [path, verdict] : verdicts) {
        const auto& file = path;
        const auto named = [&] {
            auto shown = file.lexically_relative(root);
            // For root /a/tool, /a/tool/bin/x is shown as bin/x. /a/other would become ../other,
            // so the full path is shown instead, as it is when no relative form exists.
            const bool under = !shown.empty() && *shown.begin() != "..";
            return (under ? shown : file).string();
        };
        using Refusal = std::optional<std::string>;
        auto refusal = std::visit(text::overloaded{
                                      [](const Passed&) -> Refusal { return std::nullopt; },
                                      [&](const Unchecked& unchecked) -> Refusal {
                                          return fmt::format("{} could not be checked ({}) — try again", named(),
                                                             unchecked.reason);
                                      },
                                      [&](const Refused& refused) -> Refusal {
                                          return fmt::format("{} was refused ({})", named(), refused.reason);
                                      },
                                  },
                                  verdict);
        if (refusal) return refusal;
    }
    return std::nullopt;
}

Verdict classify(std::string_view team, const engines::ProbeOutput& assessment, const engines::ProbeOutput& signature) {
    // The signature is judged first, so an unsigned program is refused even if the assessment gave
    // no answer. Each error() test must precede the ran() dereference that follows it.
    if (const auto* error = signature.error()) return Unchecked{fmt::format("codesign did not answer: {}", *error)};
    if (!signature.ran()->success) return Refused{fmt::format("not signed by team {}: {}", team, tail(signature))};
    if (const auto* error = assessment.error()) return Unchecked{fmt::format("spctl did not answer: {}", *error)};
    const auto& ran = *assessment.ran();
    const auto text = output_text(ran);
    if (ran.success && text.find("source=Notarized Developer ID") != std::string::npos) return Passed{};
    // Unchecked rather than Refused, so the cache does not keep it and a later run can ask again.
    if (!ran.success && text.find("source=Unnotarized Developer ID") != std::string::npos)
        return Unchecked{"Apple did not confirm the notarization"};
    return Refused{fmt::format("not notarized by Apple: {}", tail(assessment))};
}

std::string tail(const engines::ProbeOutput& output) {
    const auto* ran = output.ran();
    if (ran == nullptr) return {};
    const auto text = output_text(*ran);
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        auto line = text::trim(rest.substr(0, end));
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // With five lines, from is 3 and the last two are kept. With two or fewer it is 0, which
    // avoids wrapping the unsigned subtraction.
    const auto from = lines.size() > 2 ? lines.size() - 2 : 0;
    std::string out;
    for (auto i = from; i < lines.size(); ++i) {
        if (!out.empty()) out += " | ";
        out += lines[i];
    }
    return out;
}

// Walks down from the root through a parent-to-children index. With root 10 and pairs (11,10),
// (12,11), (10,12) it returns 11 and 12: the found set and the root test end the walk even when
// the parent links form a cycle.
std::vector<pid_t> descendants_of(pid_t root, const std::vector<std::pair<pid_t, pid_t>>& pairs) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& [pid, ppid] : pairs) children.emplace(ppid, pid);
    std::set<pid_t> found;
    std::vector<pid_t> stack{root};
    while (!stack.empty()) {
        const auto parent = stack.back();
        stack.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            if (it->second != root && found.insert(it->second).second) stack.push_back(it->second);
        }
    }
    return {found.begin(), found.end()};
}

}  // namespace corvane::agents::quarantine
