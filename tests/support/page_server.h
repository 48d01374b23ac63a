#pragma once

// A tiny HTTP server on 127.0.0.1 serving files of one source folder, run in
// the default GLib main context the web views use, so pages it serves are of
// an origin no grant of the program names.

#include <filesystem>
#include <memory>
#include <string>

namespace corvane::support {

class PageServer {
public:
    // `folder` is relative to the project's source folder.
    explicit PageServer(std::filesystem::path folder);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace corvane::support
