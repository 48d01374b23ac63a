/*
 * Holds value types that are copied freely and compared field by field. An account row nests its
 * sign-in, billing, limits and provider records; an engine row nests the account rows and repeats
 * some of the first one's fields beside them. That repetition is a copy which does not follow
 * later changes by itself. Equality also takes in fields that the JSON form leaves out, so two
 * rows can differ and still write the same text.
 */
#pragma once

// The records of the engine readiness rows: one row per engine with one
// account row per account, and the identity check an account row carries.
// Plain records, so the accounts registry below the engine catalogue can
// read and label the rows; their JSON form, their builders and the bodies
// of the row's member functions are the catalogue's (readiness.h there).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/accounts/profiles/account_label/account_label.h"
#include "agents/engines/rows/identity/identity_check.h"
#include "text/overloaded.h"
#include "text/words.h"

namespace corvane::agents::engines {

using Json = nlohmann::ordered_json;

struct CliInfo {
    std::filesystem::path path;
    std::string version;
    friend bool operator==(const CliInfo&, const CliInfo&) = default;
};

struct NodeInfo {
    std::filesystem::path path;
    std::string version;
    std::uint32_t major = 0;
    friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

struct BundledCli {
    std::string version;
    friend bool operator==(const BundledCli&, const BundledCli&) = default;
};

// Unknown and no are different answers: unknown is the default before anything is established,
// while no is what an engine without accounts gets.
struct SignedIn {
    enum class State : std::uint8_t { yes, no, unknown, stalled, not_required };
    State state = State::unknown;
    std::optional<std::string> method;
    friend bool operator==(const SignedIn&, const SignedIn&) = default;
};

// The words used in the JSON form. A new state needs an entry here as well as in the enum.
inline constexpr auto signed_in_state_words = text::words<SignedIn::State>({
    {SignedIn::State::yes, "yes"},
    {SignedIn::State::no, "no"},
    {SignedIn::State::unknown, "unknown"},
    {SignedIn::State::stalled, "stalled"},
    {SignedIn::State::not_required, "not_required"},
});

// Each field can be missing on its own, and a missing one is written as null, so readers must not
// infer one field from another.
struct Account {
    std::optional<std::string> email;
    std::optional<std::string> plan;
    std::optional<std::string> method;
    std::optional<std::string> account_id;
    std::optional<std::string> organization_id;
    std::optional<std::string> organization_name;
    std::optional<std::int64_t> observed_at;
    std::optional<std::string> provider_host;
    friend bool operator==(const Account&, const Account&) = default;
};

// One alternative at a time, each carrying just the data that makes sense for it, so a version
// cannot linger beside a missing adapter.
struct AdapterState {
    struct Installed {
        std::string version;
        std::filesystem::path entry;
        friend bool operator==(const Installed&, const Installed&) = default;
    };
    struct Missing {
        friend bool operator==(const Missing&, const Missing&) = default;
    };
    struct Stale {
        std::string installed;
        std::string pinned;
        friend bool operator==(const Stale&, const Stale&) = default;
    };
    struct NotRequired {
        friend bool operator==(const NotRequired&, const NotRequired&) = default;
    };
    // Spelled out because a variant otherwise starts as its first alternative, which here would be
    // an installed adapter with an empty version and entry.
    std::variant<Installed, Missing, Stale, NotRequired> state{Missing{}};

    // Null for a stale adapter too, although files of another version are on disk; version_on_disk
    // covers that case. The pointer holds only until the state changes.
    [[nodiscard]] const Installed* installed() const { return std::get_if<Installed>(&state); }
    // The version in the adapters folder, whether it is the pinned one or not.
    [[nodiscard]] std::optional<std::string> version_on_disk() const {
        using Version = std::optional<std::string>;
        // Stale with installed "1.2" and pinned "1.3" gives "1.2". There is no catch-all, so a new
        // alternative fails to compile until it is handled here.
        return std::visit(text::overloaded{
                              [](const Installed& installed) -> Version { return installed.version; },
                              [](const Stale& stale) -> Version { return stale.installed; },
                              [](const Missing&) -> Version { return std::nullopt; },
                              [](const NotRequired&) -> Version { return std::nullopt; },
                          },
                          state);
    }
    friend bool operator==(const AdapterState&, const AdapterState&) = default;
};

struct CorvaneTools {
    enum class State : std::uint8_t { configured, not_configured, unknown };
    State state = State::unknown;
    std::string scope;  // configured only; "user"
    friend bool operator==(const CorvaneTools&, const CorvaneTools&) = default;
};

// The JSON words come from wire_word in a switch, not from a table beside the enum, so a new value
// has to be added there.
enum class Billing : std::uint8_t { subscription, api_key, unknown, third_party };

enum class ProviderKind : std::uint8_t { anthropic, third_party };

struct Provider {
    ProviderKind kind = ProviderKind::third_party;
    std::optional<std::string> host{};
    std::optional<std::string> label{};
    std::string source = "account_settings";
    // Still part of equality: two providers that differ only here are unequal yet have the same
    // JSON.
    bool credential = false;  // not written
    friend bool operator==(const Provider&, const Provider&) = default;
};

struct LimitsProbe {
    enum class State : std::uint8_t { ok, failed };
    State state = State::ok;
    std::int64_t at = 0;
    // When unset, the key is missing from the JSON instead of being null.
    std::optional<std::string> reason;
    friend bool operator==(const LimitsProbe&, const LimitsProbe&) = default;
};

inline constexpr auto limits_probe_state_words = text::words<LimitsProbe::State>({
    {LimitsProbe::State::ok, "ok"},
    {LimitsProbe::State::failed, "failed"},
});

// A long-lived token that could not be given to the account's processes.
enum class TokenProblem : std::uint8_t { missing, unreadable };
// The kind decides the account's state, the sentence is what the person is
// told (its row's fix, a start's refusal).
struct TokenError {
    TokenProblem kind;
    std::string sentence;
    friend bool operator==(const TokenError&, const TokenError&) = default;
};

// An account starts out not ready and with no login offered, so a builder that forgets a field
// errs towards not using the account.
struct ProfileReadiness {
    std::optional<identity::Check> identity_check;
    std::string id;
    std::string label;
    // Unset is a valid state, written as null; missing_folder_row leaves it so for an account that
    // is not adopted.
    std::optional<std::filesystem::path> folder;
    SignedIn signed_in;
    Billing billing = Billing::unknown;
    std::optional<Account> account;
    CorvaneTools corvane_tools;
    std::optional<Json> limits;
    std::optional<LimitsProbe> limits_probe;
    std::optional<Json> capacity;       // the capacity ledger's snapshot
    // The sentence shown as the remedy. settle_row overwrites it while a blocked CLI keeps the
    // engine from launching, and clears token_problem with it.
    std::optional<std::string> fix;
    // Set while the fix is that problem's, which refreshes then keep.
    std::optional<TokenProblem> token_problem;
    bool can_login = false;
    bool ready = false;
    std::optional<Json> model_catalog;  // the account's model catalog
    std::optional<Provider> provider;
    std::optional<Json> sign_in_term;   // how long the sign-in lasts
    friend bool operator==(const ProfileReadiness&, const ProfileReadiness&) = default;
};

// Signed_in, billing, account, corvane_tools, limits, fix and can_login repeat the first account's
// values. Code that changes that account must call settle_row or mirror_default_profile
// afterwards, or the row contradicts itself.
struct EngineReadiness {
    std::optional<profiles::AccountLabel> shared_default;
    std::uint64_t identity_revision = 0;
    // The default is a real engine, so the id must be set before engine_ready is asked, or the
    // answer is about the wrong one.
    EngineId id = EngineId::claude;
    std::string label;
    std::optional<CliInfo> cli;
    std::optional<CliInstaller> cli_installer;
    std::optional<std::string> cli_blocked;
    std::optional<BundledCli> bundled_cli;
    // Order carries meaning: the front entry is the one the summary fields are copied from.
    std::vector<ProfileReadiness> profiles;
    SignedIn signed_in;
    AdapterState adapter;
    std::optional<NodeInfo> node;
    CorvaneTools corvane_tools;
    Billing billing = Billing::unknown;
    std::optional<Account> account;
    std::optional<Json> limits;
    // set_advertised replaces two keys in here and leaves the rest, so other writers can keep
    // their own keys in the same object.
    std::optional<Json> capabilities;
    std::optional<std::string> fix;
    bool can_login = false;
    // engine_row does not set the flags that default to true, so a new row offers those features
    // unless someone turns them off.
    bool profile_login = true;
    bool profile_rename_default = true;
    std::uint64_t profile_labels_revision = 0;
    bool profile_continue = true;
    bool profile_fallback = true;
    bool profile_adopt = true;
    // engine_row sets this from whether the engine's spec names a settings file; login_in_app,
    // profile_token, capacity_supported and multi_account are derived from optional parts of the
    // spec in the same way.
    bool profile_provider = false;
    std::optional<std::string> effort_option;
    bool login_in_app = false;
    bool profile_token = false;
    std::uint64_t model_catalog_revision = 0;
    std::optional<Json> login_state;
    bool capacity_supported = false;
    bool multi_account = false;
    bool node_required = false;
    bool cli_built_in = false;
    bool degraded_path = false;
    // The path folders as text, filled by engine_row only when degraded_path is true.
    std::vector<std::string> searched;
    bool workflow_commands = false;

    void set_advertised(const Json& config_options, const Json& effort_by_model);
    // The engine can be launched now.
    [[nodiscard]] bool engine_ready() const;
    [[nodiscard]] const ProfileReadiness* profile(std::string_view id) const;
    // Changing the first account through this pointer does not update the engine's summary fields.
    [[nodiscard]] ProfileReadiness* profile(std::string_view id);
    friend bool operator==(const EngineReadiness&, const EngineReadiness&) = default;
};


}  // namespace corvane::agents::engines
