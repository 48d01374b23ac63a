// One sampling round of the Linux platform, as `signals` runs it (the pool,
// each session scope, the desktop's pressure, the free disk and the outside
// check), over 10 scopes of 512 live processes each and a tree of 1,000
// folders below the user manager, against a bare read of the same files:
// what the round adds is the parsing, the naming and the bookkeeping.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "agents/resources/linux/platform/linux_sample.h"

namespace {

namespace linux = corvane::agents::resources::linux;
namespace platform = linux::platform;

constexpr int scopes = 10;
constexpr int processes = 512;
constexpr int folders = 1000;

// The tree, the sleepers listed in every scope, and what the round reads.
class Fixture {
public:
    Fixture() {
        root_ = std::filesystem::temp_directory_path() / fmt::format("corvane-signals-bench-{}", ::getpid());
        const auto manager = fmt::format("/user.slice/user-{0}.slice/user@{0}.service", ::getuid());
        const auto pool = root_.string() + manager + "/app.slice/app-bench_agents.slice";
        std::filesystem::create_directories(pool);
        std::filesystem::create_directories(root_.string() + manager + "/app.slice/app-bench-1.scope");
        write(root_ / "own-cgroup", fmt::format("0::{}/app.slice/app-bench-1.scope\n", manager));
        write(pool + "/memory.stat", "anon 1048576\nfile 9\nunevictable 4096\n");
        write(pool + "/memory.current", "2097152\n");
        write(pool + "/memory.events", "low 0\nhigh 1\nmax 0\noom 0\noom_kill 0\n");
        for (int i = 0; i < processes; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::pause();
                ::_exit(0);
            }
            children_.push_back(pid);
        }
        std::string procs;
        for (const auto pid : children_) procs += fmt::format("{}\n", pid);
        for (int s = 0; s < scopes; ++s) {
            const auto sid = fmt::format("session-{:02}", s);
            const auto unit = fmt::format("bench-session-{}-{}.scope", sid, s);
            const auto folder = pool + "/" + unit;
            std::filesystem::create_directories(folder);
            write(folder + "/cgroup.procs", procs);
            write(folder + "/cpu.stat", "usage_usec 123456\nuser_usec 100000\n");
            write(folder + "/memory.stat", "anon 524288\nunevictable 0\n");
            write(folder + "/pids.current", "512\n");
            write(folder + "/io.stat", "8:0 rbytes=10 wbytes=4096 rios=1 wios=2\n");
            list_.emplace_back(sid, unit);
            files_.push_back(folder + "/cgroup.procs");
            files_.push_back(folder + "/cpu.stat");
            files_.push_back(folder + "/memory.stat");
            files_.push_back(folder + "/pids.current");
            files_.push_back(folder + "/io.stat");
        }
        for (int f = 0; f < folders; ++f)
            std::filesystem::create_directories(root_.string() + manager + fmt::format("/f{}.slice", f));
        for (const auto pid : children_) {
            statm_.push_back(fmt::format("/proc/{}/statm", pid));
            tasks_.push_back(fmt::format("/proc/{}/task", pid));
        }
        walked_ = root_.string() + manager;
        platform::set_paths({.cgroup_root = root_, .own_cgroup = root_ / "own-cgroup"});
        config_ = platform::Config{.slug = "bench", .data_dir = root_};
    }
    ~Fixture() {
        for (const auto pid : children_) ::kill(pid, SIGKILL);
        for (const auto pid : children_) ::waitpid(pid, nullptr, 0);
        std::error_code error;
        std::filesystem::remove_all(root_, error);
    }

    corvane::agents::resources::Signals round() {
        auto out = platform::pool_sample(config_, list_, now_ += 2'000, cpu_seen_);
        out.outside = platform::outside_sample(config_, list_, seen_);
        return out;
    }

    // Every file the round reads, read whole, and the folders it lists: per
    // scope its files, each process's statm and its threads' children; the
    // walk's 256 folders.
    std::size_t bare() const {
        std::size_t bytes = 0;
        for (const auto& file : files_) bytes += slurp(file);
        std::error_code error;
        for (int s = 0; s < scopes; ++s) {
            for (const auto& file : statm_) bytes += slurp(file);
            for (const auto& tasks : tasks_)
                for (std::filesystem::directory_iterator it{tasks, error}, end; !error && it != end; it.increment(error))
                    bytes += slurp(it->path() / "children");
        }
        std::size_t listed = 0;
        std::vector<std::filesystem::path> folders{walked_};
        for (std::filesystem::directory_iterator it{walked_, error}, end; !error && it != end && folders.size() < 256;
             it.increment(error))
            folders.push_back(it->path());
        for (const auto& folder : folders)
            for (std::filesystem::directory_iterator it{folder, error}, end; !error && it != end; it.increment(error))
                ++listed;
        return bytes + listed;
    }

private:
    static void write(const std::filesystem::path& path, const std::string& text) { std::ofstream{path} << text; }
    static std::size_t slurp(const std::filesystem::path& path) {
        std::ifstream in{path};
        return std::string{std::istreambuf_iterator<char>{in}, {}}.size();
    }

    std::filesystem::path root_;
    std::vector<pid_t> children_;
    std::vector<std::pair<std::string, std::string>> list_;
    std::vector<std::string> files_;
    std::vector<std::string> statm_;
    std::vector<std::string> tasks_;
    std::string walked_;
    platform::Config config_;
    linux::CpuSeen cpu_seen_;
    linux::OutsideSeen seen_;
    std::uint64_t now_ = 0;
};

Fixture& fixture() {
    static Fixture shared;
    return shared;
}

void BM_SignalsRound(benchmark::State& state) {
    auto& tree = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(tree.round());
}
BENCHMARK(BM_SignalsRound)->Unit(benchmark::kMillisecond);

void BM_BareReadOfTheSameFiles(benchmark::State& state) {
    auto& tree = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(tree.bare());
}
BENCHMARK(BM_BareReadOfTheSameFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
