#pragma once

// The accounts registry "agents/profiles.json": the engine accounts of this
// computer and the accounts platform agents run under. One value lives in
// the agent state behind its lock; every operation here runs while the
// caller holds that lock, and none of them saves except `save`, `commit`
// and the commit forms below. Errors are the sentences a person reads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/accounts/profiles/account_label/account_label.h"
#include "durable/file_ops.h"
#include "text/words.h"

namespace corvane::agents::engines {
struct EngineReadiness;
struct EngineSpec;
}  // namespace corvane::agents::engines
namespace corvane::agents::journal {
struct IndexEntry;
}

namespace corvane::agents::profiles {

// One platform agent on this computer. Equal when all five fields are.
struct BindingKey {
    std::uint64_t ownership_epoch = 0;
    std::string origin;
    std::uint64_t owner = 0;
    std::uint64_t group = 0;
    std::uint64_t agent = 0;
    friend bool operator==(const BindingKey&, const BindingKey&) = default;
};

struct WorkspaceKey {
    std::string origin;
    std::uint64_t owner = 0;
    std::uint64_t group = 0;
    friend bool operator==(const WorkspaceKey&, const WorkspaceKey&) = default;
};

// A worker agent runs under its parent's binding, re-keyed to the worker.
struct WorkerLink {
    BindingKey worker;
    BindingKey parent;
    std::uint32_t worker_index = 0;
    friend bool operator==(const WorkerLink&, const WorkerLink&) = default;
};

// A backup of a binding, or one entry of a workspace list.
struct FallbackAccount {
    // The stored `follow` value as compact JSON text ("\"type\"" follows the
    // model type); none when absent or null. Other values are kept as they
    // came and refused by follows_type().
    std::optional<std::string> follow{};
    std::string engine{};
    std::string profile{};
    std::optional<std::string> model{};
    std::optional<std::string> effort{};
    friend bool operator==(const FallbackAccount&, const FallbackAccount&) = default;

    // True: follows the model type; false: pinned; or the policy's refusal.
    [[nodiscard]] std::expected<bool, std::string> follows_type() const;
};

struct AgentBinding {
    std::uint64_t ownership_epoch = 0;
    std::string origin{};
    std::uint64_t owner = 0;
    std::uint64_t group = 0;
    std::uint64_t agent = 0;
    std::string engine{};
    std::string profile{};
    std::vector<FallbackAccount> fallbacks{};
    std::optional<std::vector<std::string>> capacity_models{};
    friend bool operator==(const AgentBinding&, const AgentBinding&) = default;

    [[nodiscard]] BindingKey key() const { return {ownership_epoch, origin, owner, group, agent}; }
    void set_key(const BindingKey& key);
};

struct WorkspaceAccounts {
    std::string origin;
    std::uint64_t owner = 0;
    std::uint64_t group = 0;
    std::vector<FallbackAccount> accounts;
    friend bool operator==(const WorkspaceAccounts&, const WorkspaceAccounts&) = default;

    [[nodiscard]] WorkspaceKey key() const { return {origin, owner, group}; }
};

// {"ownership_epoch":0,"origin":"o","owner":1,"group":2,"agent":3}
[[nodiscard]] std::string compact_text(const BindingKey& key);
// One JSON object or a five-element array, white space around it allowed.
[[nodiscard]] std::expected<BindingKey, std::string> read_key(std::string_view text);
// Compact JSON of a record, as command replies carry it.
[[nodiscard]] std::string compact_text(const AgentBinding& binding);
[[nodiscard]] std::string compact_text(const FallbackAccount& backup);
[[nodiscard]] std::expected<AgentBinding, std::string> read_binding(std::string_view text);
[[nodiscard]] std::expected<FallbackAccount, std::string> read_fallback(std::string_view text);
[[nodiscard]] std::expected<WorkspaceAccounts, std::string> read_workspace_accounts(std::string_view text);

enum class SignInKind : std::uint8_t { token, browser };

inline constexpr auto sign_in_kind_words = text::words<SignInKind>({
    {SignInKind::token, "token"},
    {SignInKind::browser, "browser"},
});

struct SignIn {
    text::OpenWord<SignInKind> kind;  // one outside the table is kept as read
    std::optional<std::uint64_t> created;
    std::optional<std::uint64_t> expires_at;
    std::optional<std::uint64_t> witnessed_at;
    friend bool operator==(const SignIn&, const SignIn&) = default;
};

// One isolated engine account.
struct Profile {
    std::string id;
    std::string label;
    std::filesystem::path config_dir{};
    std::uint64_t created = 0;
    std::uint64_t last_used = 0;
    bool adopted = false;
    std::optional<SignIn> sign_in{};
    friend bool operator==(const Profile&, const Profile&) = default;
};

struct Orphaned {
    std::uint64_t count = 0;
    std::vector<std::string> sids;
    friend bool operator==(const Orphaned&, const Orphaned&) = default;
};

[[nodiscard]] std::string compact_text(const Profile& profile);

// The operation word of the account command.
struct Op {
    enum Kind : std::uint8_t { add, isolate, adopt, rename, forget };
    Kind kind;
    friend bool operator==(const Op&, const Op&) = default;
    // Trimmed, then exactly one of the five words.
    [[nodiscard]] static std::optional<Op> parse(std::string_view text);
};

inline constexpr std::size_t account_limit = 8;
inline constexpr std::size_t label_limit = 60;  // characters
inline constexpr std::string_view default_id = "default";

// The shared default (no record) or a copy of an isolated account.
struct ResolvedAccount {
    std::optional<Profile> isolated;  // none: the engine's shared default
    friend bool operator==(const ResolvedAccount&, const ResolvedAccount&) = default;
};

// Why a binding's accounts were refused. An engine or account this computer
// does not know is answered in those words alone; every other refusal also
// says what was left unchanged.
struct BindingRefusal {
    enum class Kind { unknown, invalid };
    Kind kind = Kind::invalid;
    std::string sentence;
};

struct Profiles {
    std::uint32_t version = 1;
    std::map<std::string, std::vector<Profile>> by_engine;  // engine wire name
    std::map<std::string, std::string> default_labels;
    std::map<std::string, std::string> default_conversions;  // "" : retired without successor
    std::uint64_t label_revision = 0;
    std::vector<AgentBinding> agent_bindings;
    std::vector<WorkspaceAccounts> workspace_accounts;
    // Runtime only: replaced as a pair by the supervisor's publication.
    std::vector<WorkerLink> worker_links;
    std::vector<BindingKey> followers;
    bool changed = false;  // runtime only: changes not yet in the file

    friend bool operator==(const Profiles&, const Profiles&) = default;

    // Never fails: the empty registry when no usable content can be had.
    [[nodiscard]] static Profiles load(const std::filesystem::path& path,
                                       durable::FileOps& ops = durable::system_ops());
    // The file's bytes; fails only on a folder path that is not UTF-8.
    [[nodiscard]] std::expected<std::string, std::string> to_bytes() const;
    // Writes the whole registry; leaves `changed` alone.
    [[nodiscard]] std::expected<void, std::string> save(const std::filesystem::path& path,
                                                        durable::FileOps& ops = durable::system_ops()) const;
    // A direct save of the live registry: clears `changed` only once saved.
    [[nodiscard]] std::expected<void, std::string> save_live(const std::filesystem::path& path,
                                                             durable::FileOps& ops = durable::system_ops());
    [[nodiscard]] Profiles clone() const { return *this; }

    // Runs `change` (Profiles& -> std::expected<T, std::string>) on a copy,
    // saves the copy even when nothing changed, and puts it in place only
    // once saved. Any failure leaves this registry exactly as it was. The
    // caller holds the registry lock across the write: call it on the
    // blocking pool, not on a runtime worker or the GUI thread.
    template <typename F>
    auto commit(const std::filesystem::path& path, F&& change, durable::FileOps& ops = durable::system_ops())
        -> std::invoke_result_t<F&, Profiles&> {
        Profiles copy = clone();
        auto result = change(copy);
        if (!result) return result;
        if (auto saved = copy.save(path, ops); !saved) return std::unexpected(saved.error());
        copy.changed = false;
        *this = std::move(copy);
        return result;
    }

    // Engine accounts.
    [[nodiscard]] std::expected<Profile, std::string> add(const std::filesystem::path& data_dir,
                                                          std::string_view engine, std::string_view label);
    enum class Limit : bool { enforce, skip };
    [[nodiscard]] std::expected<Profile, std::string> add_at_limit(const std::filesystem::path& data_dir,
                                                                   std::string_view engine, std::string_view label,
                                                                   std::string id, std::uint64_t created,
                                                                   Limit limit);
    [[nodiscard]] std::expected<Profile, std::string> adopt(std::string_view engine, std::string_view label,
                                                            const std::filesystem::path& folder);
    [[nodiscard]] std::expected<Profile, std::string> adopt_at(std::string_view engine, std::string_view label,
                                                               const std::filesystem::path& folder, std::string id,
                                                               std::uint64_t created);
    [[nodiscard]] std::expected<void, std::string> room_for(std::string_view engine) const;
    [[nodiscard]] std::expected<AccountLabel, std::string> rename(std::string_view engine, std::string_view id,
                                                                  std::string_view label);
    [[nodiscard]] std::expected<Profile, std::string> forget(std::string_view engine, std::string_view id);
    [[nodiscard]] std::expected<void, std::string> set_sign_in(std::string_view engine, std::string_view id,
                                                               const std::optional<SignIn>& sign_in);
    void touch(std::string_view engine, std::string_view id);
    [[nodiscard]] std::optional<Profile> get(std::string_view engine, std::string_view id) const;
    [[nodiscard]] bool known(std::string_view engine, std::string_view id) const;
    [[nodiscard]] std::optional<std::string> label(std::string_view engine, std::string_view id) const;
    [[nodiscard]] std::optional<std::filesystem::path> dir_of(std::string_view engine, std::string_view id) const;
    [[nodiscard]] std::optional<AccountLabel> shared_default(std::string_view engine) const;
    void apply_labels(std::vector<engines::EngineReadiness>& rows) const;
    // The record itself, for readers that must not copy; null when unknown.
    [[nodiscard]] const Profile* find(std::string_view engine, std::string_view id) const;
    // The `config_dir` of every adopted Codex account, in list order.
    [[nodiscard]] std::vector<std::filesystem::path> adopted_codex_dirs() const;

    // The account command's add, adopt and forget, each in one commit so a
    // failed save reaches the caller and leaves the registry as it was. A
    // failed add removes the folder it made; a saved forget of a created
    // account removes its "settings.json", which may hold a provider key.
    [[nodiscard]] std::expected<Profile, std::string> commit_add(const std::filesystem::path& path,
                                                                 const std::filesystem::path& data_dir,
                                                                 std::string_view engine, std::string_view label,
                                                                 durable::FileOps& ops = durable::system_ops());
    [[nodiscard]] std::expected<Profile, std::string> commit_adopt(const std::filesystem::path& path,
                                                                   std::string_view engine, std::string_view label,
                                                                   const std::filesystem::path& folder,
                                                                   durable::FileOps& ops = durable::system_ops());
    [[nodiscard]] std::expected<Profile, std::string> commit_forget(const std::filesystem::path& path,
                                                                    std::string_view engine, std::string_view id,
                                                                    durable::FileOps& ops = durable::system_ops());

    // Shared default conversion.
    [[nodiscard]] std::expected<Profile, std::string> isolate_default(const std::filesystem::path& data_dir,
                                                                      std::string_view engine);
    [[nodiscard]] std::expected<bool, std::string> retire_defaults(const std::filesystem::path& data_dir);

    // Bindings and workspace lists.
    [[nodiscard]] std::expected<ResolvedAccount, std::string> resolve_account(
        std::string_view engine, std::optional<std::string_view> account) const;
    [[nodiscard]] std::expected<ResolvedAccount, BindingRefusal> check_account(
        std::string_view engine, std::optional<std::string_view> account) const;
    [[nodiscard]] std::expected<void, BindingRefusal> validate_binding(const AgentBinding& binding) const;
    [[nodiscard]] std::expected<void, BindingRefusal> validate_roster(const AgentBinding& binding) const;
    [[nodiscard]] std::expected<AgentBinding, BindingRefusal> prepare_binding(
        const BindingKey& key, std::string_view engine, std::string_view account,
        const std::optional<std::vector<FallbackAccount>>& fallbacks) const;
    [[nodiscard]] std::expected<AgentBinding, std::string> set_binding(const AgentBinding& binding);
    [[nodiscard]] bool clear_binding(const BindingKey& key);
    [[nodiscard]] std::expected<AgentBinding, std::string> validate_workspace_accounts(
        const WorkspaceKey& workspace, const std::vector<FallbackAccount>& entries) const;
    [[nodiscard]] std::expected<void, std::string> set_workspace_accounts(const WorkspaceKey& workspace,
                                                                          const std::vector<FallbackAccount>& entries);
    [[nodiscard]] std::optional<AgentBinding> binding(const BindingKey& key) const;
    [[nodiscard]] std::optional<AgentBinding> derived_binding(const BindingKey& key) const;
    [[nodiscard]] std::optional<AgentBinding> effective_binding(const BindingKey& key) const;
    [[nodiscard]] std::optional<AgentBinding> rekeyed(const BindingKey& parent, const BindingKey& asking) const;
    // The link the key runs through when its binding comes from its parent.
    [[nodiscard]] const WorkerLink* worker_link_of(const BindingKey& key) const;
    [[nodiscard]] BindingKey folder_owner(const BindingKey& key) const;
    [[nodiscard]] bool binds(std::string_view engine, std::string_view account) const;
};

// Folder helpers, shared with other stores of the agent side.
[[nodiscard]] std::filesystem::path dir_for(const std::filesystem::path& data_dir, std::string_view engine,
                                            std::string_view id);
// Creates the folder with its parents and restricts the folder itself to
// its owner (a failure of that last step is ignored).
[[nodiscard]] std::expected<void, std::string> ensure_dir(const std::filesystem::path& path);
[[nodiscard]] std::expected<void, std::string> ensure_profile_dir(const Profile& account);
[[nodiscard]] bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
[[nodiscard]] std::filesystem::path strip_trailing_separator(const std::filesystem::path& path);
[[nodiscard]] std::optional<std::string> trimmed_label(std::optional<std::string_view> text);

// Checks a folder picked for adoption; the folder with one trailing "/"
// removed, or the sentence of the first failing check.
[[nodiscard]] std::expected<std::filesystem::path, std::string> adoptable(
    const std::filesystem::path& folder, const std::filesystem::path& home,
    const std::vector<std::filesystem::path>& shared_folders,
    const std::vector<std::pair<std::string, std::filesystem::path>>& existing, const engines::EngineSpec& engine);

[[nodiscard]] std::vector<std::string> orphaned(const std::vector<journal::IndexEntry>& index, std::string_view engine,
                                                std::string_view id);

// A binding from a list's entries: the first names the main account, the
// rest are the backups. None for an empty list.
[[nodiscard]] std::optional<AgentBinding> list_binding(const BindingKey& key,
                                                       const std::vector<FallbackAccount>& entries);
// New backups keep the model and effort of the first previous backup with
// the same account, unless they follow the model type.
[[nodiscard]] std::vector<FallbackAccount> keep_pins(std::vector<FallbackAccount> fresh,
                                                     const std::vector<FallbackAccount>& previous);

}  // namespace corvane::agents::profiles
