#pragma once

// A plain X client for the program's tests: finds the program's top-level
// windows and closes them as the desktop's close button would. Xlib stays
// in the .cpp: its macros clash with GoogleTest.

#include <memory>
#include <string_view>
#include <vector>

namespace corvane::test {

class XClient {
public:
    using WindowId = unsigned long;

    // The display named by DISPLAY; throws std::runtime_error without one.
    XClient();
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // Mapped top-level windows whose title is `title`.
    [[nodiscard]] std::vector<WindowId> windows_titled(std::string_view title);
    // Sends WM_DELETE_WINDOW.
    void request_close(WindowId window);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::test
