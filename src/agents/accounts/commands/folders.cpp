/*
 * Keeps the record of which local folders belong to which key, for the pages and for orders. An
 * agent's folders have two key forms: pages write `agent:group:agent:epoch`, while the record uses
 * the text of `folder_storage_key`. `verified_folder_key` goes from the first to the second after
 * checking ownership, and `agent_repos` goes back for display. Changes run under the sign-in
 * fence, edit a copy inside `commit`, and invalidate the storage key only if the commit succeeded.
 * The page commands await `in_fence`, while the two functions for orders block in `fenced`.
 */
#include "agents/accounts/commands/folders.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/accounts/commands/owned_reads.h"
#include "agents/accounts/commands/picker.h"
#include "agents/accounts/profiles/state.h"
#include "agents/commands/launch/checks/start_checks.h"
#include <boost/asio/awaitable.hpp>
#include "agents/session/lifecycle/lifecycle.h"
#include "auth/state.h"
#include "framework/app.h"
#include "headless/clone/repository/repository.h"
#include "text/trim.h"

namespace corvane::agents::commands {

namespace {

using Json = nlohmann::ordered_json;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using repos::RepoEntry;
using repos::Repos;

// Neither prefix is the beginning of the other, so a key starting with "owned-agent:" is not also
// taken for a page key.
constexpr std::string_view owned_prefix = "owned-agent:";
constexpr std::string_view page_prefix = "agent:";
constexpr std::string_view ownership_text = "agent ownership changed — reopen setup";
constexpr std::string_view not_listed_text = "that folder is not in this workspace's folders";
using Result = std::expected<RepoEntry, std::string>;

fs::path repos_file(const repos::ReposState& state) { return state.data_dir() / "agents" / "repos.json"; }

// An optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
    // `from_chars` does not accept a plus sign itself. One is removed, so "+12" gives 12 while
    // "++12" fails.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: "12a" parses as 12 without an error but stops before the end, and
    // 18446744073709551616 reaches the end but is out of range.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The same layout that `folder_agent_target` takes apart, so the two must change together. Group
// 7, agent 12, epoch 3 gives "agent:7:12:3".
std::string page_key(const profiles::BindingKey& key) {
    return fmt::format("agent:{}:{}:{}", key.group, key.agent, key.ownership_epoch);
}

// Agent and epoch must both match, so a key from an earlier ownership finds nothing. The pointer
// leads into `owned` and is valid only while that vector stands unchanged.
const OwnedAgent* owned_with(const std::vector<OwnedAgent>& owned, std::uint64_t agent, std::uint64_t epoch) {
    const auto found = std::ranges::find_if(
        owned, [&](const OwnedAgent& a) { return a.key.agent == agent && a.key.ownership_epoch == epoch; });
    return found == owned.end() ? nullptr : &*found;
}

// Compares with `same_path` and not by text, as the other folder comparisons here do. A key
// without a list answers false.
bool listed_in(const Repos& record, const std::string& key, const fs::path& folder) {
    const auto list = record.mappings.find(key);
    return list != record.mappings.end() &&
           std::ranges::any_of(list->second, [&](const RepoEntry& e) { return repos::same_path(e.path, folder); });
}

}  // namespace

// Three outcomes: an error for a private or malformed agent key, an empty optional for a key that
// does not concern an agent, and a target otherwise. The outer result must be tested before the
// optional. Storage keys are refused here, so a page cannot name one directly.
std::expected<std::optional<FolderTarget>, std::string> folder_agent_target(std::string_view key) {
    if (key.size() >= owned_prefix.size() && key.starts_with(owned_prefix))
        return std::unexpected(std::string{"private folder key"});
    if (key.size() < page_prefix.size() || !key.starts_with(page_prefix)) return std::nullopt;
    std::vector<std::string_view> parts;
    // Empty parts are kept, so the count stays honest: "agent:7::3" has four parts and fails on
    // the empty agent, while "agent:12" has two and gets the request to update.
    for (std::size_t start = 0;;) {
        const auto colon = key.find(':', start);
        parts.push_back(key.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 4) return std::unexpected(std::string{"update My Corvane to choose this agent's folder"});
    const auto group = decimal(parts[1]);
    if (!group) return std::unexpected(std::string{"invalid folder workspace"});
    const auto agent = decimal(parts[2]);
    if (!agent) return std::unexpected(std::string{"invalid folder agent"});
    const auto epoch = decimal(parts[3]);
    if (!epoch) return std::unexpected(std::string{"invalid ownership epoch"});
    // Zero is refused for group and agent but accepted as an epoch; `agent_repos` treats epoch 0
    // as a case of its own.
    if (*group == 0 || *agent == 0) return std::unexpected(std::string{"invalid agent folder key"});
    return FolderTarget{.group = *group, .agent = *agent, .ownership_epoch = *epoch};
}

// Turns a page's key into the one used in the record. A key that does not concern an agent comes
// back unchanged, without an ownership read. The fence tests the caller's `context`, not the one
// from the read, so the key holds for the same sign-in the caller will write under.
asio::awaitable<std::expected<std::string, std::string>> verified_folder_key(framework::App& app,
                                                                             auth::AuthContext context,
                                                                             std::string key) {
    auto target = folder_agent_target(key);
    if (!target) co_return std::unexpected(std::move(target.error()));
    if (!*target) co_return key;
    auto read = co_await lookup_owned_agents(app, (*target)->group);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // Starts as the refusal, so it already is the answer when `check` finds no owned agent with
    // this epoch.
    std::expected<std::string, std::string> storage = std::unexpected(std::string{ownership_text});
    const std::function<void()> check = [&] {
        if (const auto* agent = owned_with(read->second, (*target)->agent, (*target)->ownership_epoch))
            storage = folder_storage_key(agent->key);
    };
    if (auto refused = co_await in_fence(app, context, check)) co_return std::unexpected(std::move(*refused));
    co_return storage;
}

// A missing word and one of blanks only both mean the fallback: with fallback "set", "  " gives
// "set". The match is exact, so "Set" is refused. The unknown word is written as a JSON string,
// which quotes and escapes it in the message.
std::expected<std::string, std::string> repo_op(std::optional<std::string_view> word, std::string_view fallback,
                                                const std::vector<std::string_view>& allowed) {
    std::string_view trimmed = word ? text::trim(*word, text::unicode_space) : std::string_view{};
    if (trimmed.empty()) trimmed = fallback;
    if (std::ranges::find(allowed, trimmed) == allowed.end())
        return std::unexpected("unknown repo op " + Json(std::string{trimmed}).dump());
    return std::string{trimmed};
}

// None means the folder may be used. A folder without an origin, or with one that cannot be
// normalised, is refused just like one with another repository. The comparison is exact, so
// `repository` must be in the form `normalize_remote` gives.
std::optional<std::string> swap_holds(std::string_view repository, const std::optional<std::string>& origin) {
    const auto normal = origin ? headless::clone::normalize_remote(*origin) : std::nullopt;
    if (!normal || *normal != repository) return std::string{"That folder holds a different repository."};
    return std::nullopt;
}

// Shows each worker of the given agents its parent's folders under the worker's own page key. Only
// `listing` changes; nothing is stored for the worker. The folders come from `record`, because
// `listing` has lost its storage keys by the time this is called.
void publish_worker_folders(Repos& listing, const Repos& record, const profiles::Profiles& registry,
                            const std::vector<profiles::BindingKey>& keys) {
    for (const auto& link : registry.worker_links) {
        if (std::ranges::find(keys, link.parent) == keys.end()) continue;
        const auto list = record.mappings.find(folder_storage_key(link.parent));
        if (list == record.mappings.end()) continue;
        listing.mappings[page_key(link.worker)] = list->second;
    }
}

// Tidies the stored record and then builds what the page may see. Without a group `owned` stays
// empty, so the reply has no agent folders, only the keys that belong to no agent.
asio::awaitable<std::expected<Json, std::string>> agent_repos(framework::App& app, std::optional<std::uint64_t> group) {
    auth::AuthContext context;
    std::vector<OwnedAgent> owned;
    if (group) {
        auto read = co_await shared_owned_agents(app, *group);
        if (!read) co_return std::unexpected(std::move(read.error()));
        context = std::move(read->first);
        owned = std::move(read->second);
    } else {
        auto current = app.state<auth::AuthState>().context();
        if (!current) co_return std::unexpected(std::string{auth::to_message(current.error())});
        context = std::move(*current);
    }

    auto& repos_state = app.state<repos::ReposState>();
    auto& profiles_state = app.state<profiles::ProfilesState>();
    // `list` replaces this on each path, and it is read only after the fence has let `list` run.
    std::expected<Json, std::string> reply = std::unexpected(std::string{});
    const std::function<void()> list = [&] {
        profiles_state.profiles.with([&](const profiles::Profiles& registry) {
            repos_state.repos.with([&](Repos& record) {
                // Pruning and moving are done on a copy, which replaces the record only once it is
                // saved. A failed save therefore leaves the record in memory as it was.
                Repos copy = record;
                const auto dropped = copy.prune();
                for (const auto& agent : owned) {
                    const auto storage = folder_storage_key(agent.key);
                    // An old key names only the agent, so it is handed over just when it clearly
                    // fits: epoch 0, an explicit binding on this computer, and no list under the
                    // storage key yet.
                    if (agent.key.ownership_epoch != 0 || !registry.binding(agent.key) ||
                        copy.mappings.contains(storage))
                        continue;
                    // `extract` takes the list out under its old key, so for agent 12 the folders
                    // of "agent:12" move and are not duplicated. An empty node means there was no
                    // such key.
                    auto legacy = copy.mappings.extract(fmt::format("agent:{}", agent.key.agent));
                    if (!legacy.empty()) copy.mappings.emplace(storage, std::move(legacy.mapped()));
                }
                // Written only if something changed or `rewritten` is set, so an ordinary listing
                // does not touch the file.
                if (copy.to_json() != record.to_json() || record.rewritten != 0) {
                    if (auto saved = copy.save(repos_file(repos_state)); !saved) {
                        reply = std::unexpected(std::move(saved.error()));
                        return;
                    }
                    // Reset before the copy becomes the record; otherwise the next listing would
                    // save again without a change.
                    copy.rewritten = 0;
                    record = std::move(copy);
                }

                Repos listing = record;
                // All agent keys are removed first and only those of `owned` are put back, under
                // their page form. Storage keys and other people's agents thus never reach the
                // page through the mappings.
                std::erase_if(listing.mappings, [](const auto& item) {
                    return item.first.starts_with(page_prefix) || item.first.starts_with(owned_prefix);
                });
                std::vector<profiles::BindingKey> keys;
                for (const auto& agent : owned) {
                    keys.push_back(agent.key);
                    if (auto found = record.mappings.find(folder_storage_key(agent.key)); found != record.mappings.end())
                        listing.mappings[page_key(agent.key)] = found->second;
                }
                publish_worker_folders(listing, record, registry, keys);

                // Folders recorded for agents of another sign-in on this computer. They are needed
                // because the recent list carries no key that would tell whose folder an entry is.
                std::vector<fs::path> foreign;
                for (const auto& [key, entries] : record.mappings) {
                    if (!key.starts_with(owned_prefix)) continue;
                    auto owner = profiles::read_key(std::string_view{key}.substr(owned_prefix.size()));
                    if (!owner) continue;
                    // The owner counts as the same only if origin and user both match. Without a
                    // signed-in user each readable storage key is foreign.
                    if (!context.user_id || owner->origin != context.api_base || owner->owner != *context.user_id)
                        for (const auto& entry : entries) foreign.push_back(entry.path);
                }
                // Works by path, so a folder that another sign-in's agent also uses is hidden from
                // the recent list, even if this person has used it too. The stored list is not
                // changed.
                std::erase_if(listing.recent, [&](const RepoEntry& entry) {
                    return std::ranges::any_of(foreign, [&](const fs::path& p) { return repos::same_path(p, entry.path); });
                });

                Json out = listing.to_json();
                out["scoped_agents"] = true;
                Json gone = Json::array();
                // Pruned storage keys are kept out of the reply, as they are in the mappings.
                for (const auto& key : dropped)
                    if (!key.starts_with(owned_prefix)) gone.push_back(key);
                out["dropped"] = std::move(gone);
                reply = std::move(out);
            });
        });
    };
    if (auto refused = co_await in_fence(app, context, list)) co_return std::unexpected(std::move(*refused));
    co_return reply;
}

// Ownership is verified first, in a fence of its own, and the change then runs in a second one
// with the same context. A sign-in that changes between them is refused by the second.
asio::awaitable<std::expected<Json, std::string>> agent_repo_set(framework::App& app, std::string key,
                                                                std::string path, std::optional<std::string> op) {
    const auto trimmed = std::string{text::trim(key, text::unicode_space)};
    if (trimmed.empty()) co_return std::unexpected(std::string{"a repository mapping needs a key"});
    auto word = repo_op(op, "set", {"set", "primary", "remove"});
    if (!word) co_return std::unexpected(std::move(word.error()));
    auto context = app.state<auth::AuthState>().context();
    if (!context) co_return std::unexpected(std::string{auth::to_message(context.error())});
    auto storage = co_await verified_folder_key(app, *context, trimmed);
    if (!storage) co_return std::unexpected(std::move(storage.error()));

    const auto& accounts = app.state<profiles::ProfilesState>();
    auto& repos_state = app.state<repos::ReposState>();
    Result result = std::unexpected(std::string{});
    const std::function<void()> change = [&] {
        auto folder = session::validate_cwd(path, accounts.home().string());
        if (!folder) {
            result = std::unexpected(std::move(folder.error()));
            return;
        }
        const auto now = record_now(accounts.clock());
        repos_state.repos.with([&](Repos& record) {
            result = record.commit(repos_file(repos_state), [&](Repos& copy) -> Result {
                // "set" accepts only a folder the record already knows, so a path typed into the
                // request cannot introduce a new one; that takes the picker. "primary" and
                // "remove" go further and need the folder in this key's own list.
                if (*word == "set") {
                    if (!copy.is_recorded(*folder))
                        return std::unexpected(std::string{"choose that folder with the repository picker first"});
                    return copy.set_at(*storage, *folder, now);
                }
                auto entry = *word == "primary" ? copy.promote(*storage, *folder) : copy.remove(*storage, *folder);
                if (!entry) return std::unexpected(std::string{not_listed_text});
                return *entry;
            });
            // Still inside `repos.with`, directly after the commit. A failed commit skips it, as
            // the folders have not changed.
            if (result) account_neighbours(app).invalidate_folders(app, {*storage});
        });
    };
    if (auto refused = co_await in_fence(app, *context, change)) co_return std::unexpected(std::move(*refused));
    if (!result) co_return std::unexpected(std::move(result.error()));
    // Only after a stored change, so a failed attempt leaves the standing "folder" refusals in
    // place.
    account_neighbours(app).clear_page_refusal(app, "folder");
    co_return repos::to_json(*result);
}

// Validates what it can before opening the dialog, and checks again afterwards what may have
// changed meanwhile. Without a key the picked folder is only noted with `touch_at` and joins no
// list.
asio::awaitable<std::expected<Json, std::string>> agent_repo_pick(framework::App& app, RepoPick pick) {
    auto word = repo_op(pick.op, "add", {"add", "primary", "swap"});
    if (!word) co_return std::unexpected(std::move(word.error()));
    std::string expected_repository;
    if (*word == "swap") {
        // The dereferences of `storage` and `pick.from` further down rely on this test. The other
        // words do not need these fields.
        if (!pick.key || !pick.repository || !pick.from)
            co_return std::unexpected(
                std::string{"a Change names the folder set, the repository and the folder it replaces"});
        auto repository = headless::clone::parse_repository(text::trim(*pick.repository, text::unicode_space));
        if (!repository) co_return std::unexpected(std::string{"not a GitHub repository"});
        // The owner/name form that `swap_holds` compares with the folder's normalised origin, such
        // as "acme/site".
        expected_repository = repository->owner + "/" + repository->name;
    }
    auto context = app.state<auth::AuthState>().context();
    if (!context) co_return std::unexpected(std::string{auth::to_message(context.error())});
    std::optional<std::string> storage;
    if (pick.key) {
        auto verified = co_await verified_folder_key(app, *context, *pick.key);
        if (!verified) co_return std::unexpected(std::move(verified.error()));
        storage = std::move(*verified);
    }
    const auto& accounts = app.state<profiles::ProfilesState>();
    auto& repos_state = app.state<repos::ReposState>();
    // Refuses before the dialog, so the person does not pick a folder in vain. It does not replace
    // the check at the commit, because the list can change while the dialog is open.
    if (*word == "swap") {
        const bool listed = repos_state.repos.with([&](const Repos& record) { return listed_in(record, *storage, *pick.from); });
        if (!listed) co_return std::unexpected(std::string{not_listed_text});
    }

    auto& neighbours = account_neighbours(app);
    auto chosen = co_await neighbours.pick(app, pick.window, PickKind::folder);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    // An empty choice is not an error: the reply is JSON null and nothing is changed or announced.
    if (chosen->empty()) co_return Json(nullptr);
    const fs::path picked = chosen->front();
    if (pick.key) {
        // The ownership may have changed while the dialog was open.
        auto verified = co_await verified_folder_key(app, *context, *pick.key);
        if (!verified) co_return std::unexpected(std::move(verified.error()));
        storage = std::move(*verified);
    }

    Result result = std::unexpected(std::string{});
    const std::function<void()> change = [&] {
        auto folder = session::validate_cwd(picked.string(), accounts.home().string());
        if (!folder) {
            result = std::unexpected(std::move(folder.error()));
            return;
        }
        if (*word == "swap") {
            // The origin is read from the validated folder and not from the picked text, and
            // before the record is entered. A mismatch leaves the record alone.
            if (auto refused = swap_holds(expected_repository, headless::clone::origin_url(*folder))) {
                result = std::unexpected(std::move(*refused));
                return;
            }
        }
        const auto now = record_now(accounts.clock());
        repos_state.repos.with([&](Repos& record) {
            result = record.commit(repos_file(repos_state), [&](Repos& copy) -> Result {
                if (!storage) return copy.touch_at(*folder, now);
                if (*word == "add") return copy.add_at(*storage, *folder, now);
                if (*word == "primary") return copy.set_at(*storage, *folder, now);
                // The list is searched for `from` once more here; if that folder went away while
                // the dialog was open, the swap is refused and not turned into an add.
                auto entry = copy.swap_at(*storage, *pick.from, *folder, now);
                if (!entry) return std::unexpected(std::string{not_listed_text});
                return *entry;
            });
            if (result && storage) neighbours.invalidate_folders(app, {*storage});
        });
    };
    if (auto refused = co_await in_fence(app, *context, change)) co_return std::unexpected(std::move(*refused));
    if (!result) co_return std::unexpected(std::move(result.error()));
    neighbours.clear_page_refusal(app, "folder");
    co_return repos::to_json(*result);
}

// Sets an agent's folders without a dialog, for a caller that already holds the owned agents and
// their context. It blocks in the fence, so it must not run on a thread that serves coroutines.
std::expected<std::vector<RepoEntry>, std::string> set_folder_by_order(framework::App& app,
                                                                       const auth::AuthContext& context,
                                                                       const std::vector<OwnedAgent>& owned,
                                                                       std::uint64_t agent, std::uint64_t ownership_epoch,
                                                                       const std::vector<fs::path>& folders,
                                                                       bool replace) {
    const auto& accounts = app.state<profiles::ProfilesState>();
    auto& repos_state = app.state<repos::ReposState>();
    auto& neighbours = account_neighbours(app);
    // Stays as it is when `change` finds no owned agent with this epoch, which makes it the answer
    // in that case.
    std::expected<std::vector<RepoEntry>, std::string> result = std::unexpected(std::string{ownership_text});
    const std::function<void()> change = [&] {
        const auto* target = owned_with(owned, agent, ownership_epoch);
        if (target == nullptr) return;
        const auto storage = folder_storage_key(target->key);
        // All folders are validated before the record is touched, so one bad folder refuses the
        // whole order and nothing is stored in part.
        std::vector<fs::path> valid;
        for (const auto& folder : folders) {
            auto checked = session::validate_cwd(folder.string(), accounts.home().string());
            if (!checked) {
                result = std::unexpected(std::move(checked.error()));
                return;
            }
            valid.push_back(std::move(*checked));
        }
        // An empty order succeeds with an empty list and leaves the record as it was, even with
        // `replace`. Clearing the folders is the task of `clear_folder_by_order`.
        if (valid.empty()) {
            result = std::vector<RepoEntry>{};
            return;
        }
        const auto now = record_now(accounts.clock());
        repos_state.repos.with([&](Repos& record) {
            using Entries = std::expected<std::vector<RepoEntry>, std::string>;
            result = record.commit(repos_file(repos_state), [&](Repos& copy) -> Entries {
                // With `replace` the whole list is passed on. Without it only the first folder is
                // set: for a, b the call stores a, while b was validated but is otherwise unused.
                if (replace) return copy.replace_at(storage, valid, now);
                return std::vector<RepoEntry>{copy.set_at(storage, valid.front(), now)};
            });
            if (result) neighbours.invalidate_folders(app, {storage});
        });
    };
    if (auto refused = neighbours.fenced(app, context, change)) return std::unexpected(std::move(*refused));
    return result;
}

// True when a list was removed, false when the agent had none. Like the function above it blocks,
// and it takes the ownership from the caller's `owned`.
std::expected<bool, std::string> clear_folder_by_order(framework::App& app, const auth::AuthContext& context,
                                                       const std::vector<OwnedAgent>& owned, std::uint64_t agent,
                                                       std::uint64_t ownership_epoch) {
    auto& repos_state = app.state<repos::ReposState>();
    auto& neighbours = account_neighbours(app);
    std::expected<bool, std::string> result = std::unexpected(std::string{ownership_text});
    const std::function<void()> change = [&] {
        const auto* target = owned_with(owned, agent, ownership_epoch);
        if (target == nullptr) return;
        const auto storage = folder_storage_key(target->key);
        repos_state.repos.with([&](Repos& record) {
            result = record.commit(repos_file(repos_state), [&](Repos& copy) -> std::expected<bool, std::string> {
                return copy.mappings.erase(storage) != 0;
            });
            // Tests whether the commit succeeded, not the bool inside, so the folders are
            // invalidated even when there was nothing to erase.
            if (result) neighbours.invalidate_folders(app, {storage});
        });
    };
    if (auto refused = neighbours.fenced(app, context, change)) return std::unexpected(std::move(*refused));
    return result;
}

}  // namespace corvane::agents::commands
