// The long run of bench/soak.sh: the built program on the main road's
// private desktop (main_road_fixture.h), signed in, with four grok sessions
// on the scripted adapter prompted through SOAK_TURNS turns in all (500),
// each turn a tool call with a permission the page answers and a reply of
// 1 KiB to 64 KiB. The program's memory, descriptors and threads are read
// once the first SOAK_WARMUP turns (50) have ended and every session has
// been idle for SOAK_SETTLE seconds (30), and again so at the end; both are
// printed with the difference.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main_road_fixture.h"
#include "support/core.h"
#include "support/fake_platform.h"

namespace corvane::test {
namespace {

using Json = nlohmann::ordered_json;

constexpr int sessions = 4;
constexpr std::array<std::size_t, 7> reply_sizes{1024, 2048, 4096, 8192, 16384, 32768, 65536};

int setting(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// The turns of `total` that the session at `index` runs: the same share for
// each, the first ones taking what does not divide. Each adapter plays its
// scenario's list from the start, and a prompt past its end is a turn
// without a tool call or a permission: a session that ran ahead of the
// others must not be prompted there, or its turn asks nothing.
int share(int total, int index) { return total / sessions + (index < total % sessions ? 1 : 0); }

// One turn of an adapter: a tool call, its permission, its result and a
// reply of the turn's size.
Json turn(int n) {
    const std::string call = "t" + std::to_string(n);
    const std::size_t size = reply_sizes[static_cast<std::size_t>(n) % reply_sizes.size()];
    std::string text(size, 'x');
    for (std::size_t at = 63; at < size; at += 64) text[at] = '\n';
    const Json steps = Json::array({
        {{"update", {{"sessionUpdate", "tool_call"}, {"toolCallId", call}, {"title", "read notes"}, {"kind", "read"},
                     {"status", "pending"}}}},
        {{"permission",
          {{"toolCall", {{"toolCallId", call}, {"title", "read notes"}}},
           {"options", Json::array({{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                    {{"optionId", "reject"}, {"name", "Reject"}, {"kind", "reject_once"}}})}}}},
        {{"update", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", call}, {"status", "completed"},
                     {"content", Json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", "read"}}}}})}}}},
        {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}},
    });
    return {{"steps", steps}, {"stopReason", "end_turn"}};
}

// What /proc says of a set of processes, summed.
struct Sample {
    long private_kb = 0;
    long pss_kb = 0;
    long fds = 0;
    long threads = 0;
    std::map<std::string, int> thread_names;
    std::map<std::string, int> fd_kinds;  // "socket", "pipe", a path…
};

// "tcp to :<port>" or "unix <path>" for a socket's inode, "socket" when
// neither table names it.
std::string socket_kind(const std::filesystem::path& proc, const std::string& inode) {
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        std::ifstream in{proc / table};
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields{line};
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
            if (node != inode) continue;
            const auto port = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
            return port == 0 ? "tcp listening" : "tcp to :" + std::to_string(port);
        }
    }
    std::ifstream unix_table{proc / "net/unix"};
    std::string line;
    while (std::getline(unix_table, line)) {
        std::istringstream fields{line};
        std::string num, refs, protocol, flags, type, st, node, path;
        fields >> num >> refs >> protocol >> flags >> type >> st >> node >> path;
        if (node == inode) return path.empty() ? "unix" : "unix " + path;
    }
    return "socket";
}

void add(Sample& sample, pid_t pid) {
    const auto proc = std::filesystem::path{"/proc"} / std::to_string(pid);
    std::ifstream rollup{proc / "smaps_rollup"};
    for (std::string line; std::getline(rollup, line);) {
        std::istringstream fields{line};
        std::string key;
        long kb = 0;
        fields >> key >> kb;
        if (key.starts_with("Private_")) sample.private_kb += kb;
        if (key == "Pss:") sample.pss_kb += kb;
    }
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator{proc / "fd", error};
         !error && it != std::filesystem::directory_iterator{}; it.increment(error)) {
        ++sample.fds;
        std::string target = std::filesystem::read_symlink(it->path(), error).string();
        if (target.starts_with("socket:[")) {
            target = socket_kind(proc, target.substr(8, target.size() - 9));
        } else if (const auto colon = target.find(":["); colon != std::string::npos) {
            target.resize(colon);
        }
        ++sample.fd_kinds[target];
    }
    std::ifstream status{proc / "status"};
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) sample.threads += std::atol(line.c_str() + 8);
    for (auto it = std::filesystem::directory_iterator{proc / "task", error};
         !error && it != std::filesystem::directory_iterator{}; it.increment(error)) {
        std::ifstream comm{it->path() / "comm"};
        std::string name;
        if (std::getline(comm, name)) ++sample.thread_names[name];
    }
}

class Soak : public MainRoadTest {
protected:
    Soak() {
        Json prompts = Json::array();
        // Each session has its own adapter, which plays the list from its start.
        for (int n = 0; n < share(turns_, 0); ++n) prompts.push_back(turn(n));
        // No transcript: the adapter's own file work stays out of the run.
        support::write_file(scenario_.file(), Json{{"transcript", ""},
                                                   {"sessions", Json::array({"acp-1"})},
                                                   {"mcp", true},
                                                   {"prompts", std::move(prompts)}}
                                                  .dump());
        platform_.respond("POST", "/e2e/report", [this](const support::RecordedRequest& request) {
            take(Json::parse(request.body, nullptr, false));
            return support::FakeReply{.status = 200, .body = {}, .headers = {{"Access-Control-Allow-Origin", "*"}}};
        });
    }

    // Hands the page a step without waiting for its answer; answers its id.
    std::uint64_t send(Json step) {
        const std::uint64_t id = next_id_++;
        step["id"] = id;
        platform_.reply("GET", "/e2e/next",
                        support::FakeReply{.status = 200, .body = step.dump(),
                                           .headers = {{"Content-Type", "application/json"},
                                                       {"Access-Control-Allow-Origin", "*"}}});
        return id;
    }
    std::optional<Json> answer(std::uint64_t id) {
        std::unique_lock lock{mutex_};
        if (!changed_.wait_for(lock, step_limit, [&] { return answers_.contains(id); })) return std::nullopt;
        return answers_.at(id);
    }

    std::string start_session(int item) {
        const Json spec = {{"engine", "grok"},
                           {"cwd", (home_ / "work").string()},
                           {"anchor", {{"kind", "item"}, {"group", 3}, {"id", item}}},
                           {"allow_paid_usage", true}};
        const auto started = answer(send(Json{{"command", "agent_session_start"}, {"args", {{"spec", spec}}}}));
        if (!started || started->at("ok") != true)
            throw std::runtime_error("start: " + (started ? started->dump() : "no answer") + "\nlog:\n" + log_text());
        return started->at("value").at("sid").get<std::string>();
    }

    // Prompts idle sessions until `launched_` reaches `total`, answers every
    // permission the page is asked, and returns once every session is idle.
    void run_to(int total, const std::vector<std::string>& sids) {
        std::unique_lock lock{mutex_};
        while (true) {
            for (std::size_t index = 0; index < sids.size(); ++index) {
                const auto& sid = sids[index];
                if (launched_ >= total || prompted_[sid] > ended_[sid]) continue;
                if (prompted_[sid] >= share(total, static_cast<int>(index))) continue;
                ++prompted_[sid];
                if (++launched_ % every == 0) series_.push_back(sample_first().private_kb);
                prompts_.push_back(send(Json{{"command", "agent_session_prompt"},
                                             {"args", {{"sid", sid}, {"text", "go on " + std::to_string(launched_)}}}}));
            }
            while (!asks_.empty()) {
                const auto [sid, request] = asks_.front();
                asks_.pop_front();
                send(Json{{"command", "agent_session_permission"},
                          {"args", {{"sid", sid}, {"requestId", request}, {"optionId", "allow"}}}});
            }
            for (const auto id : prompts_)
                if (answers_.contains(id) && answers_.at(id).at("ok") != true)
                    throw std::runtime_error("prompt: " + answers_.at(id).dump());
            const bool idle = std::ranges::all_of(sids, [&](const std::string& sid) { return prompted_[sid] == ended_[sid]; });
            if (idle && launched_ >= total) return;
            const auto before = events_;
            if (!changed_.wait_for(lock, step_limit, [&] { return events_ != before; })) {
                lock.unlock();
                throw std::runtime_error("no turn moved for a minute; log:\n" + log_text());
            }
        }
    }

    // After the settle: the least of each figure over samples a second
    // apart for longer than the blocking pool keeps an idle thread (10 s),
    // so that work of the moment (a periodic task's thread or pipe) is not
    // taken for what the run left behind.
    template <typename Take>
    [[nodiscard]] static Sample quietest(Take take) {
        Sample least = take();
        for (int i = 1; i < 12; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            Sample next = take();
            least.private_kb = std::min(least.private_kb, next.private_kb);
            least.pss_kb = std::min(least.pss_kb, next.pss_kb);
            if (next.fds < least.fds) {
                least.fds = next.fds;
                least.fd_kinds = std::move(next.fd_kinds);
            }
            if (next.threads < least.threads) {
                least.threads = next.threads;
                least.thread_names = std::move(next.thread_names);
            }
        }
        return least;
    }

    [[nodiscard]] Sample sample_first() const {
        Sample sample;
        add(sample, program_->pid());
        return sample;
    }
    [[nodiscard]] Sample sample_tree() const {
        Sample sample;
        for (const pid_t pid : live_members(::getpgid(program_->pid()))) add(sample, pid);
        return sample;
    }

    const int turns_ = setting("SOAK_TURNS", 500);
    const int warmup_ = setting("SOAK_WARMUP", 50);
    // Both samples are taken at rest: the start-up's own allocations are
    // returned some seconds after the first turns.
    const std::chrono::seconds settle_{setting("SOAK_SETTLE", 30)};
    static constexpr int every = 50;

    std::pair<std::uint64_t, std::uint64_t> seen() {
        const std::scoped_lock lock{mutex_};
        return {asked_, reply_bytes_};
    }
    // Each session's turns and the permissions the page was asked in them.
    std::string per_session() {
        const std::scoped_lock lock{mutex_};
        std::string out;
        for (const auto& [sid, turns] : prompted_) {
            const auto asked = asked_of_.contains(sid) ? asked_of_.at(sid) : 0;
            out += " " + sid + " " + std::to_string(turns) + " turns " + std::to_string(asked) + " asked;";
        }
        return out;
    }

private:
    void take(const Json& message) {
        if (!message.is_object()) return;
        const std::scoped_lock lock{mutex_};
        ++events_;
        if (message.contains("id")) answers_[message.at("id").get<std::uint64_t>()] = message;
        if (message.value("event", "") != "agent:update") {
            changed_.notify_all();
            return;
        }
        const Json& line = message.at("message").at("payload");
        const std::string sid = line.value("sid", "");
        const std::string kind = line.value("kind", "");
        if (kind == "turn_end") ++ended_[sid];
        if (kind == "permission" && !line.at("payload").contains("auto")) {
            asks_.emplace_back(sid, line.at("payload").at("request_id").get<std::string>());
            ++asked_;
            ++asked_of_[sid];
        }
        if (kind == "update") {
            const Json& update = line.at("payload");
            if (update.value("sessionUpdate", "") == "agent_message_chunk")
                reply_bytes_ += update.at("content").value("text", "").size();
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_id_ = 1'000'000;  // clear of the driver's own steps
    std::map<std::uint64_t, Json> answers_;
    std::uint64_t events_ = 0;
    std::map<std::string, int> prompted_;
    std::map<std::string, int> ended_;
    std::deque<std::pair<std::string, std::string>> asks_;
    std::vector<std::uint64_t> prompts_;
    int launched_ = 0;

protected:
    std::vector<long> series_;  // the first process's private kB every `every` turns

private:
    // What the page saw: permission asks and reply text.
    std::uint64_t asked_ = 0;
    std::map<std::string, std::uint64_t> asked_of_;
    std::uint64_t reply_bytes_ = 0;
};

void print(const char* what, const Sample& warm, const Sample& end) {
    const auto row = [](const char* figure, long a, long b, const char* unit) {
        std::printf("  %-10s %10ld %10ld %+9.1f %%  %s\n", figure, a, b, a == 0 ? 0.0 : 100.0 * double(b - a) / double(a),
                    unit);
    };
    std::printf("%s         warm-up        end    change\n", what);
    row("private", warm.private_kb, end.private_kb, "kB");
    row("Pss", warm.pss_kb, end.pss_kb, "kB");
    row("fds", warm.fds, end.fds, "");
    row("threads", warm.threads, end.threads, "");
    const auto changes = [](const char* what, const std::map<std::string, int>& before,
                            const std::map<std::string, int>& after) {
        std::string changed;
        for (const auto& [name, count] : after) {
            const auto was = before.contains(name) ? before.at(name) : 0;
            if (count != was) changed += " " + name + " " + std::to_string(was) + "->" + std::to_string(count);
        }
        for (const auto& [name, count] : before)
            if (!after.contains(name)) changed += " " + name + " " + std::to_string(count) + "->0";
        if (!changed.empty()) std::printf("  %s:%s\n", what, changed.c_str());
    };
    changes("threads by name", warm.thread_names, end.thread_names);
    changes("descriptors by kind", warm.fd_kinds, end.fd_kinds);
}

TEST_F(Soak, FourSessionsThroughTheTurns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace that holds /usr/local/bin";
    start_page();
    if (HasFatalFailure()) return;
    sign_in();
    if (HasFatalFailure()) return;
    std::vector<std::string> sids;
    for (int i = 0; i < sessions; ++i) sids.push_back(start_session(9 + i));

    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    run_to(warmup_, sids);
    const auto warmed = Clock::now();
    std::this_thread::sleep_for(settle_);
    const Sample warm_first = quietest([&] { return sample_first(); });
    const Sample warm_tree = quietest([&] { return sample_tree(); });
    const auto resumed = Clock::now();
    run_to(turns_, sids);
    const double seconds = std::chrono::duration<double>(warmed - began + (Clock::now() - resumed)).count();
    std::this_thread::sleep_for(settle_);
    const Sample end_first = quietest([&] { return sample_first(); });
    const Sample end_tree = quietest([&] { return sample_tree(); });

    const auto [asked, reply_bytes] = seen();
    std::printf("%d sessions, %d turns (warm-up %d) in %.0f s of turns; %llu permissions asked, %.1f MiB of replies;"
                " each sample after %lld s idle\n",
                sessions, turns_, warmup_, seconds, static_cast<unsigned long long>(asked),
                static_cast<double>(reply_bytes) / (1024.0 * 1024.0), static_cast<long long>(settle_.count()));
    std::printf("first process private kB, each %d turns, mid-run:", every);
    for (const long kb : series_) std::printf(" %ld", kb);
    std::printf("\n");
    std::printf("turns and asks by session:%s\n", per_session().c_str());
    print("first process", warm_first, end_first);
    print("its group    ", warm_tree, end_tree);
    // Every turn asks once; an ask the page never saw would be a stuck turn.
    EXPECT_EQ(asked, static_cast<std::uint64_t>(turns_)) << per_session();
}

}  // namespace
}  // namespace corvane::test
