#pragma once

// The program's broker as a session start sees it: the listener, the first
// mint's registration, the session's local servers, the wait for its tools
// and the revocations.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/broker/registry/registry.h"
#include "agents/commands/launch/spawn/start_services.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::broker {

inline constexpr std::chrono::seconds ready_limit{15};

// The session's local server entry, binding the listener when needed.
[[nodiscard]] std::expected<session::Json, std::string> mint_local(framework::App& app, const std::string& sid,
                                                                   LocalServer kind);
// An engine step's "redezidid" entry under a fresh step handle, binding the
// listener when needed. The step's close drops it (`BrokerState::drop_step`).
[[nodiscard]] std::expected<session::Json, std::string> mint_step(framework::App& app, const std::string& key);
// Ends the session's browser use and secret files, removes its records and
// posts its revocation in the background when it had any.
void revoke(framework::App& app, const std::string& sid);
// One revocation, when the session is ours to revoke.
[[nodiscard]] boost::asio::awaitable<void> post_revoke(framework::App& app, std::string sid);

// One per program; setup puts it in the start services.
class AppBroker final : public StartBroker, public SessionGrants {
public:
    explicit AppBroker(framework::App& app) : app_{app} {}

    std::expected<session::Json, std::string> grant_body(const GrantSubject& subject) override;
    std::expected<std::optional<std::uint64_t>, std::string> grant_source_epoch(
        const session::SessionAnchor& anchor, const std::optional<session::AgentProvenance>& provenance) override;
    void stamp_host_versions(session::Json& body) override;
    std::optional<std::uint64_t> ensure_listening(const std::string& machine_uid) override;
    session::Json mcp_entry_named(const std::string& server_name, const std::string& handle,
                                  const std::string& executable) override;
    std::expected<void, std::string> insert_if_live(std::uint64_t generation, Handle handle) override;
    std::expected<session::Json, std::string> mint_local(const std::string& sid) override;
    void revoke(const std::string& sid) override;
    std::string named_server(const std::string& sid) override;
    std::optional<std::string> injection_blocked_by_config(
        std::string_view engine, const std::optional<engines::CorvaneTools>& account_tools) override;
    std::expected<std::string, std::string> codex_config(const std::vector<session::Json>& servers,
                                                         bool has_own_entry) override;

    boost::asio::awaitable<GrantWait> wait_ready(std::string sid, std::chrono::milliseconds limit) override;
    std::expected<session::Json, std::string> rotate_entry(const std::string& sid) override;
    boost::asio::awaitable<bool> revoke_reserved(std::string sid,
                                                 std::optional<session::AgentProvenance> provenance) override;

private:
    framework::App& app_;
};

}  // namespace corvane::agents::broker
