/*
 * Wires up the services a start calls on and owns the default ones. The plain constructor fills in
 * the broker, resource, token and usage parts; the one taking the app builds on it and points four
 * slots at a single AppNotes. Those pointers borrow from Defaults, so they must not be used after
 * the StartServices object is gone. start_services creates the app's instance when none is found
 * and otherwise returns the existing one.
 */
#include "agents/commands/launch/spawn/start_services.h"

#include "agents/capacity/usage/usage.h"
#include "agents/engines/claude_token/claude_token.h"
#include "agents/supervisor/start_notes/app_notes.h"
#include "agents/resources/model/mod.h"
#include "agents/runtime/limits/checks/usage_probes.h"
#include "framework/app.h"

namespace corvane::agents::commands {

namespace {

// Without a broker the grant fails here: a person's session starts without
// brokered tools and an agent's start is refused with the grant's text.
struct NoBroker final : broker::StartBroker, broker::SessionGrants {
    // Succeeds with no more than the sid. The refusals come from the methods that return an error
    // text, such as insert_if_live and mint_local.
    std::expected<session::Json, std::string> grant_body(const broker::GrantSubject& subject) override {
        return session::Json{{"sid", subject.sid}};
    }
    std::expected<std::optional<std::uint64_t>, std::string> grant_source_epoch(
        const session::SessionAnchor&, const std::optional<session::AgentProvenance>&) override {
        return std::nullopt;
    }
    void stamp_host_versions(session::Json&) override {}
    std::optional<std::uint64_t> ensure_listening(const std::string&) override { return std::nullopt; }
    session::Json mcp_entry_named(const std::string&, const std::string&, const std::string&) override {
        return session::Json::object();
    }
    std::expected<void, std::string> insert_if_live(std::uint64_t, broker::Handle) override {
        return std::unexpected(std::string{"the local broker listener stopped while minting"});
    }
    std::expected<session::Json, std::string> mint_local(const std::string&) override {
        return std::unexpected(std::string{"workspace secrets are unavailable"});
    }
    void revoke(const std::string&) override {}
    // Still gives a usable name without a broker: sid "a1" becomes "corvane-a1".
    std::string named_server(const std::string& sid) override { return "corvane-" + sid; }
    std::optional<std::string> injection_blocked_by_config(std::string_view,
                                                           const std::optional<engines::CorvaneTools>&) override {
        return std::nullopt;
    }
    std::expected<std::string, std::string> codex_config(const std::vector<session::Json>&, bool) override {
        return std::unexpected(std::string{"could not build the Codex broker configuration: no broker"});
    }

    // Answers at once and ignores the timeout, so a start does not sit waiting for a grant that
    // cannot arrive.
    boost::asio::awaitable<broker::GrantWait> wait_ready(std::string, std::chrono::milliseconds) override {
        co_return broker::GrantWait::gone;
    }
    std::expected<session::Json, std::string> rotate_entry(const std::string&) override {
        return std::unexpected(std::string{"the local broker socket is unavailable"});
    }
    // Nothing was granted, so nothing is left to revoke.
    boost::asio::awaitable<bool> revoke_reserved(std::string, std::optional<session::AgentProvenance>) override {
        // Has to be true: on false, retire_failed_attempt would replace the real failure with
        // revoke_unconfirmed_text.
        co_return true;
    }
};

}  // namespace

// Lives behind a pointer, so the addresses handed out from it do not depend on where StartServices
// itself sits. The supervisor stays null unless the constructor taking the app fills it.
struct StartServices::Defaults {
    NoBroker broker;
    std::unique_ptr<supervisor::AppNotes> supervisor;
};

// The delegated constructor has to run first, because it allocates defaults_.
StartServices::StartServices(framework::App& app) : StartServices() {
    defaults_->supervisor = std::make_unique<supervisor::AppNotes>(app);
    notes = defaults_->supervisor.get();
    admission_notes = defaults_->supervisor.get();
    supervisor = defaults_->supervisor.get();
    start_notes = defaults_->supervisor.get();
}

StartServices::StartServices() : defaults_{std::make_unique<Defaults>()} {
    // One object fills both slots, as NoBroker implements both interfaces.
    broker = &defaults_->broker;
    grants = &defaults_->broker;
    enforcer = &resources::enforcer();
    tokens = &claude_token::platform_store();
    // Turns the result round: an error is returned as a value, and nullopt means the token is
    // ready. No account is passed on as a null pointer.
    neighbours.token_ready = [](engines::EngineId engine,
                                const std::optional<profiles::Profile>& account) -> std::optional<engines::TokenError> {
        auto ready = claude_token::ready(engines::spec(engine), account ? &*account : nullptr);
        if (!ready) return std::move(ready.error());
        return std::nullopt;
    };
    neighbours.admission = [](const PreparedNeighbours::AdmissionAsk& ask) {
        // A label is given only for a third-party provider that has one. It is a view into the
        // account's own string, so it holds only while ask.account does. Missing billing is passed
        // as unknown.
        std::optional<std::string_view> label;
        if (ask.account != nullptr && ask.account->provider &&
            ask.account->provider->kind == engines::ProviderKind::third_party && ask.account->provider->label)
            label = *ask.account->provider->label;
        return usage::admission(ask.limits, ask.model, ask.now, ask.billing.value_or(engines::Billing::unknown),
                                ask.allow_paid_usage, label);
    };
    neighbours.capacity_models = usage::capacity_models;
    probe_account_usage = [](framework::App& app, engines::EngineId engine, const std::string& account) {
        probe_usage(app, false, ProbeOneAccount{.engine = engine, .account = account});
    };
}

// Defined here because Defaults is complete only in this file, and the unique_ptr needs the full
// type to delete it.
StartServices::~StartServices() = default;

// Returns a copy with the note slots as they are at the time of the call, so changing them later
// does not affect copies already given out.
PreparedNeighbours StartServices::prepared() const {
    PreparedNeighbours out = neighbours;
    out.notes = notes;
    out.admission_notes = admission_notes;
    return out;
}

StartServices& start_services(framework::App& app) {
    // Looking first keeps an instance that was put into the app earlier, instead of building a
    // second one over it.
    if (auto* found = app.try_state<StartServices>()) return *found;
    app.manage<StartServices>(app);
    return app.state<StartServices>();
}

}  // namespace corvane::agents::commands
