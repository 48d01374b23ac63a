#pragma once

// What a start uses of the MCP broker: the grant's records and the broker's
// operations behind the interfaces the grant and the started session hold
// (the program's is broker::AppBroker).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/readiness.h"
#include "agents/session/records/session.h"
#include "agents/supervisor/reasons/reasons.h"
#include "auth/state.h"

namespace corvane::agents::broker {

struct GrantReply {
    std::uint64_t ownership_epoch = 0;
    std::string token;
    std::string group;
    session::Json actions;
    std::string server;
    friend bool operator==(const GrantReply&, const GrantReply&) = default;
};

// A grant that failed here, or that the platform refused.
struct MintError {
    struct Local {
        std::string text;
        friend bool operator==(const Local&, const Local&) = default;
    };
    struct Refused {
        int status = 0;
        std::string text;
        std::optional<std::string> refusal;  // the platform's word
        friend bool operator==(const Refused&, const Refused&) = default;
    };
    std::variant<Local, Refused> failure;

    MintError(std::string text) : failure{Local{std::move(text)}} {}  // NOLINT: fence refusals convert
    MintError(Refused refused) : failure{std::move(refused)} {}       // NOLINT
    // "{} (HTTP {})" for a refusal, the text for a local failure.
    [[nodiscard]] std::string shown() const;
    // HTTP 409 is elsewhere; the platform's words binding, sleeping,
    // elsewhere and setup_incomplete name theirs; anything else is unknown.
    [[nodiscard]] supervisor::Reason word() const;
    friend bool operator==(const MintError&, const MintError&) = default;
};

// What the grant request names of the session.
struct GrantSubject {
    std::string sid;
    session::SessionAnchor anchor;
    std::optional<std::string> workflow;
    std::string engine;
    std::optional<std::string> model;
    std::optional<std::uint64_t> invocation;
    std::optional<std::string> server_name;
};

// A grant to register.
struct Handle {
    std::string sid;
    GrantReply grant;
    std::string id;           // version-4 UUID, simple form
    std::string server_name;  // "corvane" unless the start named one
    session::Json entry;      // the engine's MCP server entry
    auth::AuthContext context{};  // the sign-in it was minted under
    std::string engine{};         // the engine's wire name
};

class StartBroker {
public:
    virtual ~StartBroker() = default;
    // The body's own fields; the error when the session names no workspace.
    [[nodiscard]] virtual std::expected<session::Json, std::string> grant_body(const GrantSubject& subject) = 0;
    // The ownership epoch the grant's source needs, if any.
    [[nodiscard]] virtual std::expected<std::optional<std::uint64_t>, std::string> grant_source_epoch(
        const session::SessionAnchor& anchor, const std::optional<session::AgentProvenance>& provenance) = 0;
    virtual void stamp_host_versions(session::Json& body) = 0;
    // The listener's generation, or none when the socket cannot be served.
    [[nodiscard]] virtual std::optional<std::uint64_t> ensure_listening(const std::string& machine_uid) = 0;
    // This program in broker-client mode with the handle.
    [[nodiscard]] virtual session::Json mcp_entry_named(const std::string& server_name, const std::string& handle,
                                                        const std::string& executable) = 0;
    // Registers the grant while `generation` (of `ensure_listening`) is
    // still the listener's; the refusal text else.
    [[nodiscard]] virtual std::expected<void, std::string> insert_if_live(std::uint64_t generation, Handle handle) = 0;
    // The session's local tool servers as one MCP entry.
    [[nodiscard]] virtual std::expected<session::Json, std::string> mint_local(const std::string& sid) = 0;
    virtual void revoke(const std::string& sid) = 0;
    // The server name of the session's brokered entry in an engine's own
    // configuration.
    [[nodiscard]] virtual std::string named_server(const std::string& sid) = 0;
    // Why the engine's own configuration would merge over a brokered entry.
    [[nodiscard]] virtual std::optional<std::string> injection_blocked_by_config(
        std::string_view engine, const std::optional<engines::CorvaneTools>& account_tools) = 0;
    // The servers as Codex configuration text; the error begins "could not
    // build the Codex broker configuration: ".
    [[nodiscard]] virtual std::expected<std::string, std::string> codex_config(
        const std::vector<session::Json>& servers, bool has_own_entry) = 0;
};

// How the wait for a session's grant at the broker ended.
enum class GrantWait : std::uint8_t { ready, gone, timed_out };

// What a started session and the retirement of an attempt use of the
// broker, beside what the grant itself uses (`StartBroker`).
class SessionGrants {
public:
    virtual ~SessionGrants() = default;
    // Waits at most `limit` for the session's remote grant of the current
    // attempt to be ready.
    [[nodiscard]] virtual boost::asio::awaitable<GrantWait> wait_ready(std::string sid,
                                                                      std::chrono::milliseconds limit) = 0;
    // A fresh brokered entry for the session; the error text when it cannot.
    [[nodiscard]] virtual std::expected<session::Json, std::string> rotate_entry(const std::string& sid) = 0;
    // Revokes the session's grant, reserved for its provenance; true when the
    // platform confirmed it.
    [[nodiscard]] virtual boost::asio::awaitable<bool> revoke_reserved(
        std::string sid, std::optional<session::AgentProvenance> provenance) = 0;
};

}  // namespace corvane::agents::broker
