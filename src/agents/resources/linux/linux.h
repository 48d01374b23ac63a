#pragma once

// The Linux platform's readers of kernel text (cgroup v2 files, pressure
// files, per-process files), the names it builds and its judgement of what
// the computer offers. Every function here is pure: the caller reads the
// file, a text that does not match gives an absent value or false, and
// nothing logs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.h"

namespace corvane::agents::resources::linux {

// Why a control, or the whole platform, is unavailable.
enum class Reason : std::uint8_t {
    no_cgroup_v2,
    no_user_manager,
    outside_user_manager,
    controller_not_delegated,
    read_back_mismatch,
    too_little_memory,
};
[[nodiscard]] std::string_view word(Reason reason);

// A Linux control's state as the platform finds it and logs it.
struct State {
    enum class Kind : std::uint8_t { enforced, applied_unverified, best_effort, unavailable, off };
    Kind kind = Kind::off;
    Reason reason = Reason::no_cgroup_v2;  // only for unavailable

    [[nodiscard]] static State enforced() { return {Kind::enforced, {}}; }
    [[nodiscard]] static State applied_unverified() { return {Kind::applied_unverified, {}}; }
    [[nodiscard]] static State best_effort() { return {Kind::best_effort, {}}; }
    [[nodiscard]] static State unavailable(Reason why) { return {Kind::unavailable, why}; }
    [[nodiscard]] static State off() { return {Kind::off, {}}; }
    [[nodiscard]] std::string word() const;
    friend bool operator==(const State& a, const State& b) {
        return a.kind == b.kind && (a.kind != Kind::unavailable || a.reason == b.reason);
    }
};

// What the probe gathered.
struct Facts {
    bool cgroup2 = false;
    std::optional<std::string> version{};
    std::string cgroup{};                   // /proc/self/cgroup, empty when unreadable
    std::optional<std::string> delegated{};  // the manager's cgroup.subtree_control
    std::uint32_t uid = 0;
};

// A usable platform: the manager's version and the delegated controllers.
struct Host {
    std::uint32_t version = 0;
    bool memory = false;
    bool pids = false;
    bool cpu = false;
    bool io = false;
    friend bool operator==(const Host&, const Host&) = default;
};

// The one integer syntax of kernel files: an optional "+", then digits.
[[nodiscard]] std::optional<std::uint64_t> unsigned_number(std::string_view text);
// How names read from /proc and cgroup folders are checked and repaired.
inline constexpr text::Utf8 kernel_text{.nul = text::Nul::text, .check = text::Check::shape};

// cgroup files.
[[nodiscard]] std::optional<std::uint64_t> stat_value(std::string_view text, std::string_view key);
[[nodiscard]] std::uint64_t io_written(std::string_view text);
[[nodiscard]] std::optional<std::uint64_t> proc_written(std::string_view text);
[[nodiscard]] std::optional<double> pressure_avg10(std::string_view text, std::string_view kind);
// "max" is the largest value.
[[nodiscard]] std::optional<std::uint64_t> limit(std::string_view text);
[[nodiscard]] bool cpu_max_holds(std::string_view text, std::uint32_t cpus);
[[nodiscard]] bool io_weight_holds(std::string_view text, std::uint16_t weight);
[[nodiscard]] bool holds_pid(std::string_view text, std::uint32_t pid);

// The program's own place, from a /proc/<pid>/cgroup text.
[[nodiscard]] std::optional<std::string> own_cgroup(std::string_view text);
[[nodiscard]] std::optional<std::string> manager_root(std::string_view text, std::uint32_t uid);
[[nodiscard]] std::optional<std::string> own_app_scope(std::string_view text, std::uint32_t pid);
[[nodiscard]] std::optional<std::uint32_t> parse_version(std::string_view text);

[[nodiscard]] std::expected<Host, Reason> assess(const Facts& facts);
// Whether the kernel honours IO weights: the IO cost model on, or a device
// under BFQ.
[[nodiscard]] bool io_weight_honoured(const std::vector<std::string>& schedulers, std::string_view cost_qos);

// Names.
[[nodiscard]] std::string id_slug(std::string_view identifier);
[[nodiscard]] std::string unit_name(std::string_view slug, std::string_view sid, std::uint32_t pid);
[[nodiscard]] std::string megabytes(std::optional<std::uint64_t> bytes);
[[nodiscard]] std::optional<std::string> exe_of(const std::optional<std::string>& exe,
                                                const std::optional<std::string>& comm);

}  // namespace corvane::agents::resources::linux
