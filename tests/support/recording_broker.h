/*
 * Stands in for the broker while a start is prepared, without listening or launching anything.
 * Optional error members left empty mean success, so a fresh object lets the whole start through,
 * and a test sets just the member whose failure it wants. What the start registers, revokes or
 * passes on for the configuration is kept in plain vectors. There is no lock, so a test must not
 * read them while a start still runs on another thread.
 */
#pragma once

// A broker and an inventory hold set that record what a start asks of
// them; the broker's answers are set per test.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/broker/start_broker/start_broker.h"

namespace corvane::support {

struct RecordingBroker final : agents::broker::StartBroker {
    std::optional<std::string> body_error;
    // Empty is still a successful answer, that of a subject without an epoch; this double never
    // fails the question.
    std::optional<std::uint64_t> source_epoch;
    bool listening = true;
    std::optional<std::string> local_error;

    std::vector<agents::broker::Handle> registered;
    std::vector<std::string> revoked;

    std::expected<agents::session::Json, std::string> grant_body(const agents::broker::GrantSubject& subject) override {
        if (body_error) return std::unexpected(*body_error);
        // Echoes two members of the subject, so a test can tell from the body whom the grant was
        // made for.
        return agents::session::Json{{"sid", subject.sid}, {"engine", subject.engine}};
    }
    std::expected<std::optional<std::uint64_t>, std::string> grant_source_epoch(
        const agents::session::SessionAnchor&, const std::optional<agents::session::AgentProvenance>&) override {
        return source_epoch;
    }
    void stamp_host_versions(agents::session::Json& body) override {
        body["agent_type_follow_version"] = 1;
        body["my_agent_privacy_version"] = 1;
    }
    std::optional<std::uint64_t> ensure_listening(const std::string&) override {
        // With `listening` false the start gets no number at all; otherwise it is 1 on each call.
        if (!listening) return std::nullopt;
        return 1;
    }
    agents::session::Json mcp_entry_named(const std::string& server_name, const std::string& handle,
                                          const std::string& executable) override {
        // A stdio entry as the protocol describes one, so adapters accept it.
        return {{"name", server_name}, {"command", executable}, {"args", {"--broker", handle}},
                {"env", nlohmann::ordered_json::array()}};
    }
    std::optional<std::string> insert_error;
    std::expected<void, std::string> insert_if_live(std::uint64_t, agents::broker::Handle handle) override {
        // A refused handle is not recorded, so `registered` holds just those that went in.
        if (insert_error) return std::unexpected(*insert_error);
        registered.push_back(std::move(handle));
        return {};
    }
    std::expected<agents::session::Json, std::string> mint_local(const std::string& sid) override {
        if (local_error) return std::unexpected(*local_error);
        return agents::session::Json{{"name", "secrets"}, {"command", "secrets"}, {"args", {sid}},
                                     {"env", nlohmann::ordered_json::array()}};
    }
    void revoke(const std::string& sid) override { revoked.push_back(sid); }
    std::string named_server(const std::string& sid) override { return "corvane-" + sid; }
    std::optional<std::string> injection_block;
    std::optional<std::string> injection_blocked_by_config(
        std::string_view, const std::optional<agents::engines::CorvaneTools>&) override {
        return injection_block;
    }
    std::optional<std::string> codex_error;
    std::vector<agents::session::Json> codex_servers;  // of the last call
    std::expected<std::string, std::string> codex_config(const std::vector<agents::session::Json>& servers,
                                                         bool has_own_entry) override {
        // Stored before the error check, so the servers can be examined even when the call is made
        // to fail. Each call replaces the previous list.
        codex_servers = servers;
        if (codex_error) return std::unexpected(*codex_error);
        // The two fixed texts show in the result which value of `has_own_entry` was passed.
        return has_own_entry ? std::string{"[own]"} : std::string{"[mcp_servers]"};
    }
};

}  // namespace corvane::support
