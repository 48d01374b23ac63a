#pragma once

// The per-account model-option catalogs: the option lists each engine
// account last advertised, kept in memory only and bound to the sign-in and
// account state under which they were seen. A list seen under an older
// sign-in or account state, or older than one already accepted, is refused,
// so a slow session can never overwrite what a newer one reported.
//
// Not thread-safe: the agent side keeps the one instance behind its own
// mutex and holds it for one call at a time.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/engines/rows/rows.h"

namespace corvane::agents::options {

using Json = nlohmann::ordered_json;

// Model id to its reasoning-effort level names, in the engine's order.
using EffortMap = std::map<std::string, std::vector<std::string>>;

// (engine wire name, account id)
using ScopeKey = std::pair<std::string, std::string>;

// Who is signed in behind a scope, as the account row shows it.
struct Identity {
    engines::SignedIn::State state = engines::SignedIn::State::unknown;
    std::optional<std::string> method;
    std::optional<std::string> email;
    std::optional<std::string> provider_host;
    friend bool operator==(const Identity&, const Identity&) = default;
};

struct SlotData {
    std::string source_sid;  // a session id, or "usage read"
    Json config_options;
    std::uint64_t observed_at = 0;
    EffortMap effort_by_model;
    friend bool operator==(const SlotData&, const SlotData&) = default;
};

struct Slot {
    std::optional<Identity> identity;
    std::optional<SlotData> data;   // none after a wipe
    std::uint64_t revision = 0;     // the catalogs' revision at its last acceptance or wipe
    std::uint64_t accepted = 0;     // receipt of the last accepted list; a wipe keeps it
    friend bool operator==(const Slot&, const Slot&) = default;
};

// The catalogs' state when a session or usage read started, before the
// engine was asked anything.
struct CatalogSource {
    std::optional<std::uint64_t> owner;
    std::string origin;
    std::string engine;
    std::string profile;
    std::uint64_t owner_generation = 0;
    std::uint64_t engine_generation = 0;
    std::uint64_t scope_generation = 0;
    friend bool operator==(const CatalogSource&, const CatalogSource&) = default;
};

// One advertised list as a session saw it.
struct OptionsObservation {
    Json config_options;
    std::uint64_t receipt = 0;  // the connection's receipt number
    std::uint64_t at = 0;       // whole seconds since the Unix epoch
};

struct CatalogScope {
    std::string origin;
    std::optional<std::uint64_t> owner;
    std::string engine;
    std::string profile;
    std::string credential_generation;  // "<started_at>-<engine gen>.<scope gen>"
    friend bool operator==(const CatalogScope&, const CatalogScope&) = default;
};

// The read-out of one scope.
struct ModelCatalog {
    enum class State : std::uint8_t { last_advertised, unknown };
    std::uint32_t version = 1;
    CatalogScope scope;
    std::string epoch;  // "<started_at>-<owner_generation>"
    std::uint64_t revision = 0;
    State state = State::unknown;
    std::optional<std::uint64_t> observed_at;
    std::optional<std::string> source_sid;
    Json config_options;  // null when unknown
    EffortMap effort_by_model;
    friend bool operator==(const ModelCatalog&, const ModelCatalog&) = default;
};

// Members in ascending byte order of the model id.
[[nodiscard]] Json to_json(const EffortMap& efforts);
[[nodiscard]] std::string_view wire_word(ModelCatalog::State state);
[[nodiscard]] Json to_json(const CatalogScope& scope);
[[nodiscard]] Json to_json(const ModelCatalog& catalog);

// Why a list was not taken; the caller only logs it.
enum class Refusal : std::uint8_t { no_list, no_owner, sign_in_changed, account_changed, older };
// "no list", "no established owner", "sign-in changed", "account changed",
// "older than an accepted observation"
[[nodiscard]] std::string_view to_message(Refusal refusal);

class Catalogs {
public:
    Catalogs() = default;
    // Empty catalogs with no owner; `started_at` is the agent side's start in
    // whole seconds since the Unix epoch and stays for the process's life.
    [[nodiscard]] static Catalogs make(std::string origin, std::uint64_t started_at);

    [[nodiscard]] static ScopeKey key(std::string_view engine, std::string_view profile);
    // (engine generation, scope generation); missing counts as 0.
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> generation(std::string_view engine,
                                                                     std::string_view profile) const;

    [[nodiscard]] CatalogSource capture(std::string_view engine, std::string_view profile) const;
    // Takes the list into the source's scope and gives the slot as it now
    // is; a refusal changes nothing.
    [[nodiscard]] std::expected<Slot, Refusal> observe(const CatalogSource& source, std::string source_sid,
                                                       const OptionsObservation& observation,
                                                       std::optional<Identity> identity);
    // True when the origin or owner changed, which wipes every scope.
    bool set_owner(std::string origin, std::optional<std::uint64_t> owner);
    // True when the scope held another identity and was wiped for it.
    bool note_identity(std::string_view engine, std::string_view profile, Identity identity);

    void invalidate(std::string_view engine, std::string_view profile);
    void invalidate_engine(std::string_view engine);
    void tombstone(const ScopeKey& scope);

    [[nodiscard]] ModelCatalog catalog_for(std::string_view engine, std::string_view profile) const;

    [[nodiscard]] const std::optional<std::uint64_t>& owner() const { return owner_; }
    [[nodiscard]] const std::string& origin() const { return origin_; }
    [[nodiscard]] std::uint64_t started_at() const { return started_at_; }
    [[nodiscard]] std::uint64_t owner_generation() const { return owner_generation_; }
    [[nodiscard]] std::uint64_t revision() const { return revision_; }
    [[nodiscard]] const Slot* slot(std::string_view engine, std::string_view profile) const;

private:
    Slot& slot_for(const ScopeKey& scope);
    void wipe(Slot& slot);

    std::optional<std::uint64_t> owner_;
    std::string origin_;
    std::map<std::string, std::uint64_t, std::less<>> engine_generations_;
    std::map<ScopeKey, std::uint64_t> scope_generations_;
    std::map<ScopeKey, Slot> slots_;
    std::uint64_t started_at_ = 0;
    std::uint64_t owner_generation_ = 0;
    std::uint64_t revision_ = 0;
};

// The identity an account row shows.
[[nodiscard]] Identity identity_of(const engines::ProfileReadiness& row);
// A row whose sign-in check stalled keeps the previous row's account,
// billing and provider facts instead of blanking them.
void stalled_carry(engines::ProfileReadiness& row, const engines::ProfileReadiness* previous);

}  // namespace corvane::agents::options
