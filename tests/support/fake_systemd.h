#pragma once

// A scripted systemd user manager on the test's private session bus: it owns
// org.freedesktop.systemd1 and serves the Manager methods and the unit
// properties the watchdog's back end uses, with systemd's own signatures,
// object paths and error names. It answers on a thread of its own and
// records every call.
//
// Setup failures throw std::runtime_error.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::support {

struct FakeUnitState {
    std::string active_state = "inactive";
    std::string result = "success";
    std::uint32_t restarts = 0;
    std::uint64_t state_change = 0;  // microseconds since the Unix epoch
};

struct FakeManagerScript {
    bool reachable = true;  // false: reading "Version" fails
    std::string graphical_load_state = "loaded";
    std::vector<std::string> environment{"DISPLAY=:0", "HOME=/home/person"};
    // GetUnitFileState of the watched unit; none answers NoSuchUnit.
    std::optional<std::string> unit_file_state{};
    // The watched unit as loaded; none: GetUnit answers NoSuchUnit.
    std::optional<FakeUnitState> unit{};
    // Methods that answer an error, by member name, with this message.
    std::map<std::string, std::string> failures{};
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
    // "Get Interface Property". Clears the record.
    [[nodiscard]] std::vector<std::string> take_calls();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_{};
};

}  // namespace corvane::support
