#pragma once

// The browser tools' only ways to the application (ToolsEnv) and to the
// browser views (ViewHost). One production implementation of each lives in
// agents/browser/app.h; tests use support::FakeViews and a recording env.
// Both may be called from any task or thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json_fwd.hpp>

#include "browser_view/registry.h"

namespace corvane::agents::browser_tools {

struct SessionFacts {
    std::string agent;      // at most 60 characters
    std::string workspace;  // "this workspace" when none is known
    std::uint64_t gid = 0;  // the group of the session's anchor
    friend bool operator==(const SessionFacts&, const SessionFacts&) = default;
};

struct MockupSite {
    std::string host_port;
    std::uint64_t id = 0;
    friend bool operator==(const MockupSite&, const MockupSite&) = default;
};

class ToolsEnv {
public:
    virtual ~ToolsEnv() = default;
    // Dropped without a word when the session is not live.
    virtual void journal(std::string_view sid, nlohmann::ordered_json value) = 0;
    [[nodiscard]] virtual std::optional<SessionFacts> session(std::string_view sid) = 0;
    // The signed-in API origin as the sign-in state holds it.
    [[nodiscard]] virtual std::string origin() = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::vector<MockupSite>, std::string>> mockup_sites(
        std::uint64_t gid) = 0;
    // The pass address for a mockup site.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::string, std::string>> gate_pass(
        std::uint64_t site, std::string host, std::string next) = 0;
};

class ViewHost {
public:
    virtual ~ViewHost() = default;
    // Creates the session's own view; its label.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::string, std::string>> agent(std::string sid,
                                                                                               std::string script) = 0;
    [[nodiscard]] virtual bool exists(std::string_view label) = 0;
    virtual void close(std::string_view label) = 0;
    virtual void present(std::string_view label) = 0;
    // None lifts the gate.
    virtual void set_gate(std::optional<browser_view::Gate> gate) = 0;
    [[nodiscard]] virtual std::expected<boost::urls::url, std::string> typed(std::string_view text) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> navigate(std::string_view label,
                                                                    const boost::urls::url& url) = 0;
    virtual void back(std::string_view label) = 0;
    virtual void forward(std::string_view label) = 0;
    virtual void reload(std::string_view label) = 0;
    [[nodiscard]] virtual std::optional<boost::urls::url> current_url(std::string_view label) = 0;
    [[nodiscard]] virtual std::optional<browser_view::Status> status(std::string_view label) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> eval(
        std::string label, std::string script, bool driver) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::string, std::string>> snapshot(
        std::string label) = 0;
};

}  // namespace corvane::agents::browser_tools
