// Engine accounts: add, adopt, rename, forget, sign-in records, lookups,
// labels in the engine rows, and the folder helpers.

#include <sys/stat.h>

#include <chrono>
#include <fmt/format.h>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/rows/rows.h"
#include "agents/recovery/journal/journal.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/accounts/profiles/support.h"
#include "rt/random_id.h"
#include "text/trim.h"

namespace corvane::agents::profiles {

namespace {

constexpr std::string_view limit_sentence =
    "There are already {} extra accounts for this engine on this computer. Forget one before adding another.";
constexpr std::string_view default_refusal =
    "\"default\" is the account this computer already had — it cannot be added or forgotten";
constexpr std::string_view already_account = "That folder is already the account \"{}\". Choose a different folder.";

// The one name rule for add, adopt and rename: the text is trimmed and cut by trimmed_label, and a
// blank one is refused.
std::expected<std::string, std::string> label_rule(std::string_view text) {
    auto label = trimmed_label(text);
    if (!label) return std::unexpected(std::string{"Give this account a name."});
    return std::move(*label);
}

std::string limit_text() { return fmt::format(fmt::runtime(limit_sentence), account_limit); }

}  // namespace


// The id also becomes the last part of a created account's folder, so it has to be unique and
// usable as a file name.
std::string new_account_id() { return rt::random_uuid(); }

// A clock set before 1970 gives a negative count. It becomes 0, since a cast of -5 to unsigned
// would land near the largest 64-bit value.
std::uint64_t now_seconds() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool is_engine(std::string_view engine) { return engines::parse_engine(engine).has_value(); }

std::expected<Profile, std::string> Profiles::add(const std::filesystem::path& data_dir, std::string_view engine,
                                                  std::string_view label) {
    return add_at_limit(data_dir, engine, label, new_account_id(), now_seconds(), Limit::enforce);
}

// The form of add with the id, the time and the use of the limit chosen by the caller. Name and
// room are checked before the folder is made, so a refusal leaves nothing on disk. The account is
// listed only once its folder exists.
std::expected<Profile, std::string> Profiles::add_at_limit(const std::filesystem::path& data_dir,
                                                           std::string_view engine, std::string_view label,
                                                           std::string id, std::uint64_t created, Limit limit) {
    auto name = label_rule(label);
    if (!name) return std::unexpected(name.error());
    if (limit == Limit::enforce)
        if (auto room = room_for(engine); !room) return std::unexpected(room.error());
    const auto folder = dir_for(data_dir, engine, id);
    if (auto made = ensure_dir(folder); !made) return std::unexpected(made.error());
    // `created` fills both time fields, so a new account counts as used at the moment it was made.
    Profile profile{std::move(id), std::move(*name), folder, created, created, false, std::nullopt};
    by_engine[std::string{engine}].push_back(profile);
    changed = true;
    return profile;
}

std::expected<Profile, std::string> Profiles::adopt(std::string_view engine, std::string_view label,
                                                    const std::filesystem::path& folder) {
    return adopt_at(engine, label, folder, new_account_id(), now_seconds());
}

// Records a folder that already exists and marks the account as adopted. The folder is neither
// created nor changed here, and that mark later keeps commit_forget from deleting anything in it.
std::expected<Profile, std::string> Profiles::adopt_at(std::string_view engine, std::string_view label,
                                                       const std::filesystem::path& folder, std::string id,
                                                       std::uint64_t created) {
    auto name = label_rule(label);
    if (!name) return std::unexpected(name.error());
    if (auto room = room_for(engine); !room) return std::unexpected(room.error());
    // Goes through the accounts of every engine, not just this one, so a folder cannot serve two
    // engines. The refusal names the account that already holds it.
    for (const auto& [other_engine, accounts] : by_engine)
        for (const auto& account : accounts)
            if (same_folder(account.config_dir, folder))
                return std::unexpected(fmt::format(fmt::runtime(already_account), account.label));
    Profile profile{std::move(id), std::move(*name), folder, created, created, true, std::nullopt};
    by_engine[std::string{engine}].push_back(profile);
    changed = true;
    return profile;
}

// An engine without a list has room. A list at the limit is full, and the comparison also covers
// one that grew past it through an add that did not enforce the limit.
std::expected<void, std::string> Profiles::room_for(std::string_view engine) const {
    auto list = by_engine.find(std::string{engine});
    if (list != by_engine.end() && list->second.size() >= account_limit) return std::unexpected(limit_text());
    return {};
}

// Gives an account a new label and raises the label revision. Each refusal comes before the first
// write, so a failed rename leaves labels, revision and `changed` as they were.
std::expected<AccountLabel, std::string> Profiles::rename(std::string_view engine, std::string_view id,
                                                          std::string_view label) {
    if (!is_engine(engine)) return std::unexpected(std::string{"unknown profile"});
    auto name = label_rule(label);
    if (!name) return std::unexpected(name.error());
    // Refused at the largest value, because one more step would wrap to 0 and make the newest
    // labels look like the oldest.
    if (label_revision == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(std::string{"account label revision exhausted"});
    // The default account has no Profile in by_engine, so its label lives in a map of its own, by
    // engine.
    if (id == default_id) {
        default_labels[std::string{engine}] = *name;
    } else {
        auto* found = find_mut(*this, engine, id);
        if (found == nullptr) return std::unexpected(std::string{"unknown profile"});
        found->label = *name;
    }
    // apply_labels copies this number into the engine rows, so rows carrying older labels can be
    // told apart from rows with the new ones.
    ++label_revision;
    changed = true;
    return AccountLabel{std::string{id}, std::move(*name)};
}

// Takes the account out of the list and returns it, so the caller still knows its folder and
// whether it was adopted. Nothing on disk is touched here.
std::expected<Profile, std::string> Profiles::forget(std::string_view engine, std::string_view id) {
    if (id == default_id) return std::unexpected(std::string{default_refusal});
    auto list = by_engine.find(std::string{engine});
    if (list != by_engine.end()) {
        auto& accounts = list->second;
        for (auto it = accounts.begin(); it != accounts.end(); ++it) {
            if (it->id != id) continue;
            // Moved out before the erase, which destroys the element `it` points to.
            Profile removed = std::move(*it);
            accounts.erase(it);
            // An engine whose last account goes loses its entry too. `accounts` and `it` are
            // dangling after this, which is why the function returns without using them again.
            if (accounts.empty()) by_engine.erase(list);
            changed = true;
            return removed;
        }
    }
    return std::unexpected(std::string{"unknown profile"});
}

// Stores the sign-in record of an extra account, or clears it when `sign_in` is none. The default
// account is refused, as it has no Profile to hold one.
std::expected<void, std::string> Profiles::set_sign_in(std::string_view engine, std::string_view id,
                                                        const std::optional<SignIn>& sign_in) {
    if (id == default_id) return std::unexpected(std::string{default_refusal});
    auto* found = find_mut(*this, engine, id);
    if (found == nullptr) return std::unexpected(std::string{"unknown profile"});
    // An equal record returns before `changed` is set, so repeating the same sign-in does not
    // count as a change.
    if (found->sign_in == sign_in) return {};
    found->sign_in = sign_in;
    changed = true;
    return {};
}

// Stamps the account as used now. The default account and unknown ids are passed over silently, so
// callers need not check first.
void Profiles::touch(std::string_view engine, std::string_view id) {
    if (id == default_id) return;
    if (auto* found = find_mut(*this, engine, id); found != nullptr) {
        found->last_used = now_seconds();
        changed = true;
    }
}

// The pointer leads into the engine's vector, so it must not be kept across an add, adopt or
// forget. Null means an unknown account and also the default one, which is not stored there.
const Profile* Profiles::find(std::string_view engine, std::string_view id) const {
    if (id == default_id) return nullptr;
    auto list = by_engine.find(std::string{engine});
    if (list == by_engine.end()) return nullptr;
    for (const auto& profile : list->second)
        if (profile.id == id) return &profile;
    return nullptr;
}

// Returns a copy, which stays valid when the lists change later.
std::optional<Profile> Profiles::get(std::string_view engine, std::string_view id) const {
    const auto* found = find(engine, id);
    return found != nullptr ? std::optional<Profile>{*found} : std::nullopt;
}

// The default account counts as known under any engine text; only other ids are looked up.
bool Profiles::known(std::string_view engine, std::string_view id) const {
    return id == default_id || find(engine, id) != nullptr;
}

// For the default id there is always a label: the saved one, or "Default" until it is renamed.
// Other ids give none when they are unknown.
std::optional<std::string> Profiles::label(std::string_view engine, std::string_view id) const {
    if (id == default_id) {
        auto saved = default_labels.find(std::string{engine});
        return saved != default_labels.end() ? saved->second : std::string{"Default"};
    }
    const auto* found = find(engine, id);
    return found != nullptr ? std::optional<std::string>{found->label} : std::nullopt;
}

// None stands for both an unknown account and the default one, so a caller that must tell them
// apart has to compare the id first.
std::optional<std::filesystem::path> Profiles::dir_of(std::string_view engine, std::string_view id) const {
    const auto* found = find(engine, id);
    return found != nullptr ? std::optional<std::filesystem::path>{found->config_dir} : std::nullopt;
}

// None once the engine is listed in default_conversions. Otherwise the label can be dereferenced
// directly, because the default id always has one.
std::optional<AccountLabel> Profiles::shared_default(std::string_view engine) const {
    if (default_conversions.contains(std::string{engine})) return std::nullopt;
    return AccountLabel{std::string{default_id}, *label(engine, default_id)};
}

// Brings engine rows in line with the registry: labels and revision are set, and accounts it no
// longer offers are dropped. With the default converted and only "a1" registered, the accounts
// default, a1, b2 become just a1. The order of those kept does not change.
void Profiles::apply_labels(std::vector<engines::EngineReadiness>& rows) const {
    for (auto& row : rows) {
        const auto engine = engines::wire_name(row.id);
        row.shared_default = shared_default(engine);
        row.profile_labels_revision = label_revision;
        std::vector<engines::ProfileReadiness> kept;
        for (auto& account : row.profiles) {
            if (account.id == default_id) {
                if (default_conversions.contains(std::string{engine})) continue;
            } else if (find(engine, account.id) == nullptr) {
                continue;
            }
            // Never empty here: the account is either the default or was just found by the test
            // above.
            account.label = *label(engine, account.id);
            kept.push_back(std::move(account));
        }
        row.profiles = std::move(kept);
    }
}

// Created Codex accounts are left out; their folders follow from dir_for, while adopted ones may
// lie anywhere.
std::vector<std::filesystem::path> Profiles::adopted_codex_dirs() const {
    std::vector<std::filesystem::path> out;
    if (auto list = by_engine.find(std::string{engines::wire_name(engines::EngineId::codex)}); list != by_engine.end())
        for (const auto& account : list->second)
            if (account.adopted) out.push_back(account.config_dir);
    return out;
}

// Adds an account and saves the registry in one step. The change is made on a copy handed out by
// commit, but the folder is made on the real disk, so a failed save has to be undone by hand.
std::expected<Profile, std::string> Profiles::commit_add(const std::filesystem::path& path,
                                                         const std::filesystem::path& data_dir,
                                                         std::string_view engine, std::string_view label,
                                                         durable::FileOps& ops) {
    std::optional<std::filesystem::path> made;
    auto added = commit(
        path,
        [&](Profiles& copy) {
            auto profile = copy.add(data_dir, engine, label);
            // Set only when the add itself succeeded, so a refused name or a full list leaves
            // nothing to remove.
            if (profile) made = profile->config_dir;
            return profile;
        },
        ops);
    // The add worked but the commit did not. The folder was made moments ago under a new id, so it
    // is removed whole, and the commit's error is what the caller gets.
    if (!added && made) {
        std::error_code ignored;
        std::filesystem::remove_all(*made, ignored);
    }
    return added;
}

// Needs no clean-up after a failed commit, because adopt creates nothing on disk.
std::expected<Profile, std::string> Profiles::commit_adopt(const std::filesystem::path& path,
                                                           std::string_view engine, std::string_view label,
                                                           const std::filesystem::path& folder,
                                                           durable::FileOps& ops) {
    return commit(path, [&](Profiles& copy) { return copy.adopt(engine, label, folder); }, ops);
}

std::expected<Profile, std::string> Profiles::commit_forget(const std::filesystem::path& path,
                                                            std::string_view engine, std::string_view id,
                                                            durable::FileOps& ops) {
    // The registry is saved first. If that fails, the account stays listed and its settings file
    // is left in place.
    auto removed = commit(path, [&](Profiles& copy) { return copy.forget(engine, id); }, ops);
    // A created account's settings may hold a provider key in clear; the
    // rest of the folder stays. Adopted folders are the person's own.
    if (removed && !removed->adopted) {
        std::error_code ignored;
        std::filesystem::remove(removed->config_dir / "settings.json", ignored);
    }
    return removed;
}

// Blanks around the word are ignored, but the match is exact and case counts: " add " gives add,
// "Add" gives none.
std::optional<Op> Op::parse(std::string_view text) {
    const auto word = text::trim(text, text::unicode_space);
    constexpr std::pair<std::string_view, Kind> words[] = {
        {"add", add}, {"isolate", isolate}, {"adopt", adopt}, {"rename", rename}, {"forget", forget}};
    for (const auto& [name, kind] : words)
        if (word == name) return Op{kind};
    return std::nullopt;
}

// Collects the ids of indexed sessions that belong to one extra account of one engine. Entries
// without a profile belong to no extra account and are skipped, and the default id always gives an
// empty list.
std::vector<std::string> orphaned(const std::vector<journal::IndexEntry>& index, std::string_view engine,
                                  std::string_view id) {
    std::vector<std::string> out;
    if (id == default_id) return out;
    for (const auto& entry : index)
        if (entry.engine == engine && entry.profile && *entry.profile == id) out.push_back(entry.sid);
    return out;
}

// Only builds the path and touches no disk. Engine "x" and id "7" under /d give
// /d/agents/profiles/x/7.
std::filesystem::path dir_for(const std::filesystem::path& data_dir, std::string_view engine, std::string_view id) {
    return data_dir / "agents" / "profiles" / std::string{engine} / std::string{id};
}

// An existing directory is no error, so this can be called again at any time. Parents are created
// as needed, but only the last directory is narrowed to its owner (0700).
std::expected<void, std::string> ensure_dir(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return std::unexpected(fmt::format("create the account's config directory: {}", error.message()));
    static_cast<void>(::chmod(path.c_str(), 0700));
    return {};
}

// A created account's folder is made again when it is missing. An adopted one must already be
// there: creating it would put an empty folder in place of the person's own, for instance while
// its drive is unplugged.
std::expected<void, std::string> ensure_profile_dir(const Profile& account) {
    if (!account.adopted) return ensure_dir(account.config_dir);
    std::error_code error;
    if (!std::filesystem::is_directory(account.config_dir, error))
        return std::unexpected(
            fmt::format("{}'s folder is not on this computer — reconnect it, or forget this account", account.label));
    return {};
}

// Removes one separator at most and keeps the root: "/a/b/" becomes "/a/b", "/a//" becomes "/a/",
// and "/" stays as it is.
std::filesystem::path strip_trailing_separator(const std::filesystem::path& path) {
    const auto& text = path.native();
    if (text.size() > 1 && text.back() == '/') return std::filesystem::path{text.substr(0, text.size() - 1)};
    return path;
}

// When both folders exist their canonical forms are compared, so a link and its target are the
// same folder. If either cannot be resolved, the spelling decides: "/h/x/" and "/h/./x" both
// reduce to "/h/x" and match, but links are no longer followed.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error_a;
    std::error_code error_b;
    const auto canonical_a = std::filesystem::canonical(a, error_a);
    const auto canonical_b = std::filesystem::canonical(b, error_b);
    if (!error_a && !error_b) return canonical_a == canonical_b;
    // Component-wise, so repeated separators do not matter.
    return strip_trailing_separator(a).lexically_normal() == strip_trailing_separator(b).lexically_normal();
}

// None for missing or blank text. Trimming comes before the cut, so leading blanks do not use up
// part of label_limit.
std::optional<std::string> trimmed_label(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const auto trimmed = text::trim(*text, text::unicode_space);
    if (trimmed.empty()) return std::nullopt;
    return std::string{first_characters(trimmed, label_limit)};
}

// Decides whether a folder may be adopted for an engine, and answers with a sentence the person
// can act on. The cheap and general refusals come first, then the comparisons with folders in use,
// and last the look for sign-in files. Nothing is recorded here.
std::expected<std::filesystem::path, std::string> adoptable(
    const std::filesystem::path& folder, const std::filesystem::path& home,
    const std::vector<std::filesystem::path>& shared_folders,
    const std::vector<std::pair<std::string, std::filesystem::path>>& existing, const engines::EngineSpec& engine) {
    const auto shown = folder.string();
    const auto name = engine.label;
    if (folder.empty()) return std::unexpected(fmt::format("Choose the folder {} signs in from.", name));
    std::error_code error;
    // Resolves links first, so a link to a file or to the root is judged by what it points to. A
    // folder that cannot be resolved is reported as missing.
    const auto canonical = std::filesystem::canonical(folder, error);
    if (error) return std::unexpected(fmt::format("{} does not exist. Choose a folder that does.", shown));
    if (!std::filesystem::is_directory(canonical, error))
        return std::unexpected(
            fmt::format("{} is a file, not a folder. Choose the folder {} signs in from.", shown, name));
    if (canonical == canonical.root_path())
        return std::unexpected(fmt::format(
            "The top of a drive is not a sign-in folder. Choose the folder {} signs in from.", name));
    if (same_folder(folder, home))
        return std::unexpected(fmt::format("Your home folder is not a sign-in folder. Choose Sign in instead to sign "
                                           "in to {} in a folder of its own.",
                                           name));
    for (const auto& shared : shared_folders)
        if (same_folder(folder, shared))
            return std::unexpected(fmt::format("{0} is where {1} signs in for the rest of this computer, and My Corvane "
                                               "keeps its accounts separate from it. Choose Sign in instead to sign "
                                               "in to {1} in a folder of its own.",
                                               shown, name));
    // adopt_at makes the same comparison against the registry when the account is recorded.
    for (const auto& [label, other] : existing)
        if (same_folder(folder, other)) return std::unexpected(fmt::format(fmt::runtime(already_account), label));
    // An engine that lists no account files skips this test, since there is nothing to recognise
    // its folder by.
    if (!engine.account_files.empty()) {
        bool found = false;
        std::string names;
        // One file is enough. The loop still runs to the end so the refusal can name them all:
        // with "a" and "b" it reads "holds no a or b".
        for (const auto& marker : engine.account_files) {
            if (!names.empty()) names += " or ";
            names += marker;
            std::error_code ignored;
            if (std::filesystem::exists(folder / std::string{marker}, ignored)) found = true;
        }
        if (!found)
            return std::unexpected(fmt::format("{0} does not look like a {1} sign-in folder, because it holds no {2}. "
                                               "Choose a folder {1} has signed in from, or choose Sign in instead.",
                                               shown, name, names));
    }
    // Keeps the person's own spelling rather than the canonical path, so a folder chosen through a
    // link stays recorded through that link.
    return strip_trailing_separator(folder);
}

}  // namespace corvane::agents::profiles
