#pragma once

// A framework::App on a private display whose command handler records every
// call and answers it the way the router would (scripted per command, or
// held until the test answers), plus helpers that read values back from a
// page through the granted `report` command. One test per process, as CTest
// runs them; the display has a window manager so focus and iconify work.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/invocation.h"
#include "popout/shell_window.h"
#include "support/core.h"

namespace corvane::support {
class Display;
}

namespace corvane::test {

using Json = nlohmann::ordered_json;

struct Answer {
    bool ok = true;
    Json value = nullptr;
    bool hold = false;  // keep the reply for the test to answer
};

struct Call {
    std::string command;
    Json arguments;
    std::string window;
};

struct Held {
    std::string command;
    framework::Reply reply;
};

struct Report {
    std::string window;
    std::string name;
    Json value;
};

inline constexpr std::string_view test_pages = "/corvane/popout-test";
inline constexpr std::string_view web_pages = "/corvane/popout-web";

class ShellPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    ShellPageTest();
    ~ShellPageTest() override;

    void start(std::string_view asset_root = test_pages, const std::vector<std::string>& more_commands = {});

    framework::Window& open(const std::string& label, std::string page,
                            std::string_view api_origin = "https://api.corvane.example",
                            popout::ShellWindowOptions options = {});

    framework::Window& build(framework::WindowBuilder builder);

    [[nodiscard]] const Report* find(std::string_view window, std::string_view name, std::size_t nth) const;

    [[nodiscard]] std::size_t count(std::string_view window, std::string_view name) const;

    // The nth report of that name from that window, once it arrived.
    Json await(std::string_view window, std::string_view name, std::size_t nth = 0);

    // The value of a page expression, read back through a report.
    Json eval(framework::Window& window, std::string_view expression);

    // The outcome of a page promise: {"ok": …, "value": …}.
    Json settle(framework::Window& window, std::string_view expression);

    void wait_held(std::size_t n);

    // Calls of one command, arguments as compact JSON.
    [[nodiscard]] std::vector<std::string> calls_of(std::string_view command) const;

    static std::unique_ptr<support::Display> display_;
    support::TempDir home_{"corvane-popout"};
    std::unique_ptr<framework::App> app_;
    std::map<std::string, Answer, std::less<>> answers_;
    std::vector<Call> calls_;
    std::vector<Held> held_;
    std::vector<Report> reports_;
    int next_eval_ = 0;
};

}  // namespace corvane::test
