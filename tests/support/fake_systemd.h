#pragma once

// A scripted systemd user manager on the test's private session bus: it owns
// org.freedesktop.systemd1 and serves the Manager methods and the unit
// properties the watchdog's back end and resource protection use, with
// systemd's own signatures, object paths and error names. It answers on a
// thread of its own and records every call.
//
// For transient units it also plays the kernel: given a cgroup v2 tree (a
// temporary folder, or a real group under the machine's cgroup2 mount) it
// makes the unit folders, puts the scope's processes in cgroup.procs (in a
// real group the kernel then moves them) and writes the control files a
// unit's properties set. A scope's stop is SIGTERM, then SIGKILL after 10 s.
//
// Setup failures throw std::runtime_error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::support {

struct FakeUnitState {
    std::string active_state = "inactive";
    std::string result = "success";
    std::uint32_t restarts = 0;
    std::uint64_t state_change = 0;  // microseconds since the Unix epoch
};

// A transient unit the manager already has when the test starts.
struct FakeTransientUnit {
    std::string name;
    std::string active_state = "active";
};

struct FakeManagerScript {
    bool reachable = true;  // false: reading "Version" fails
    std::string version = "252";
    std::string graphical_load_state = "loaded";
    std::vector<std::string> environment{"DISPLAY=:0", "HOME=/home/person"};
    // GetUnitFileState of the watched unit; none answers NoSuchUnit.
    std::optional<std::string> unit_file_state{};
    // The same for other units, by name; EnableUnitFiles and
    // DisableUnitFiles of such a unit set its entry.
    std::map<std::string, std::string> unit_file_states{};
    // The watched unit as loaded; none: GetUnit answers NoSuchUnit.
    std::optional<FakeUnitState> unit{};
    // Methods that answer an error, by member name, with this message.
    std::map<std::string, std::string> failures{};
    // Methods answered this much later, and methods never answered.
    std::map<std::string, std::chrono::milliseconds> delays{};
    std::set<std::string> silent{};

    // The kernel's side: the cgroup root and the manager's cgroup in it
    // ("/user.slice/user-0.slice/user@0.service"); no tree, no files.
    std::optional<std::filesystem::path> tree{};
    std::string manager_cgroup{};
    // Units the manager holds from the start (or from set_script on).
    std::vector<FakeTransientUnit> units{};
    // Control files the kernel does not show, and texts it shows instead of
    // the value sent ("pids.max" -> "max").
    std::set<std::string> hidden{};
    std::map<std::string, std::string> shown{};
    // How long after a scope starts its cgroup.procs shows its processes.
    std::chrono::milliseconds procs_delay{0};
    // OOMPolicy as the app's own unit reads back; none: what was set.
    std::optional<std::string> oom_policy{};
};

class FakeSystemd {
public:
    // Connects to the bus named by DBUS_SESSION_BUS_ADDRESS and waits
    // (bounded) until it owns the manager's name.
    explicit FakeSystemd(FakeManagerScript script = {}, std::string unit = "my-corvane.service");
    ~FakeSystemd();
    FakeSystemd(const FakeSystemd&) = delete;
    FakeSystemd& operator=(const FakeSystemd&) = delete;

    void set_script(FakeManagerScript script);
    [[nodiscard]] FakeManagerScript script() const;

    // "Member arg arg ..." per call, oldest first; property reads as
    // "Get Interface Property"; a property list as "Name=value" items.
    // Clears the record.
    [[nodiscard]] std::vector<std::string> take_calls();
    // The transient units the manager holds now, by name.
    [[nodiscard]] std::vector<std::string> unit_names() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_{};
};

}  // namespace corvane::support
