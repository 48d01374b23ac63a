#pragma once

// The program, assembled through its own setup, behind real web views
// showing our test pages. Each outcome comes back through a test-only
// `report` command; a tap records every call before the router sees it, so a
// refusal that happened before any handler ran shows as a call never
// recorded. The program's notifications and the rest of its session-bus
// clients meet a private bus, not the machine's.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/window.h"
#include "program.h"
#include "support/core.h"

namespace corvane::app::router {
struct Command;
}
namespace corvane::support {
class Display;
class LogCapture;
}  // namespace corvane::support

namespace corvane::test {

using Json = nlohmann::ordered_json;
using app::router::Command;

struct Report {
    std::string window;
    std::string name;
    bool ok = false;
    Json value;
    // When the report reached the program.
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

class ShellCommandsTest : public ::testing::Test {
protected:
    ShellCommandsTest();
    ~ShellCommandsTest() override;

    // The program assembled with the test's parameters (params()), plus the
    // test's `report` command for local pages and for pages of
    // `remote_base`. The main window shows the test pages' main page.
    void start(const std::string& remote_base = {});

    // The program's parameters for this test; by default a platform that is
    // nowhere, files in the test's folder, no browser and no engine.
    virtual app::SetupParams params();

    [[nodiscard]] framework::Window& main_window() const;

    framework::Window& open(const std::string& label, std::string_view page);

    const Report* find(std::string_view window, std::string_view name, std::size_t nth = 0) const;

    const Report& await(std::string_view window, std::string_view name, std::size_t nth = 0);

    // Sends every command from the page and waits for each outcome (the
    // `nth` of its name from this window).
    void call_all(framework::Window& window, const std::vector<const Command*>& commands, std::size_t nth = 0);

    // Sends one command from `window` and waits for its outcome.
    const Report& call(framework::Window& window, std::string_view command, const Json& arguments);

    std::size_t count(std::string_view window, std::string_view name) const;

    [[nodiscard]] bool was_handled(std::string_view command, std::string_view window) const;

    // Waits until the page bridge's agent prime in `window` has settled: its
    // engine read and, when that is answered, its session list.
    void await_agents_primed(framework::Window& window, std::size_t nth = 0);

    // GTK opens its display once per process, so the tests of one process
    // share it.
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static std::unique_ptr<support::Display> display_;
    support::TempDir home_{"corvane-app-e2e"};
    support::LogCapture& logs_;
    OpenedPages opened_;
    // The main window's outside document (MY_CORVANE_URL); none for the test pages.
    std::optional<std::string> document_;
    std::vector<Report> reports_;
    std::vector<std::string> handled_;  // "command@window", as the tap saw them
    // Last: destroyed first, with the runtime its tasks run on.
    std::unique_ptr<Program> program_;
    framework::App* app_ = nullptr;
    const app::config::Context* context_ = nullptr;
};

}  // namespace corvane::test
