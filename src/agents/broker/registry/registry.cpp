/*
 * Keeps the table from handle to grant, together with the listener slot that decides which
 * generation new records join. A session may own one platform grant and several local-server
 * records, all found by scanning for its sid. Registration, insertion, rotation and listener
 * failure hold the slot lock and then the table lock, so the generation can't change between the
 * check and the table update. Lookups return copies that share the `proof` and `stop` objects with
 * the table, which is how a waiter holding a copy is still woken.
 */
#include "agents/broker/registry/registry.h"

#include <algorithm>
#include <utility>

#include "rt/random_id.h"

namespace corvane::agents::broker {

namespace {

constexpr std::string_view not_up = "the local broker listener is not up";

// Key "k1" gives sid "step:k1". Registering and dropping a step both build the sid here, so the
// two forms can't drift apart.
std::string step_sid(std::string_view key) { return "step:" + std::string{key}; }

// The `proof` pointer is the attempt's identity: a renewal carries it over, while a rotation
// creates a new one.
bool same_attempt(const Grant& held, const Grant& copy) {
    return held.sid == copy.sid && held.proof == copy.proof;
}

}  // namespace

ListenerGeneration::ListenerGeneration(std::filesystem::path path) : path_{std::move(path)}, id_{0}, closed_{false} {
    // Shared by all generations, so ids start at 1 and the 0 set above does not outlast the
    // constructor.
    static std::atomic<std::uint64_t> next{1};
    id_ = next.fetch_add(1);
}

std::string_view server_name_of(LocalServer kind) {
    switch (kind) {
        case LocalServer::browser: return "redezidid_browser";
        case LocalServer::secrets: return "ruzazered_ivizuvu";
        case LocalServer::steps: return "redezidid";
    }
    return "redezidid";
}

std::string mint_handle() { return rt::random_hex(); }

BrokerState::BrokerState(std::filesystem::path dir, std::optional<net::HttpClient> client)
    : dir_{std::move(dir)}, client_{std::move(client)} {}

void BrokerState::set_step_lines(StepLines lines) {
    std::lock_guard lock{step_lines_mutex_};
    step_lines_ = std::move(lines);
}

// Returns a copy, so the caller can run it without holding the lock.
StepLines BrokerState::step_lines() const {
    std::lock_guard lock{step_lines_mutex_};
    return step_lines_;
}

std::shared_ptr<ListenerGeneration> BrokerState::listener() const {
    std::lock_guard lock{listener_mutex_};
    return listener_;
}

std::optional<Grant> BrokerState::lookup(std::string_view handle) const {
    std::lock_guard lock{grants_mutex_};
    const auto found = grants_.find(std::string{handle});
    if (found == grants_.end()) return std::nullopt;
    return found->second;
}

// Comparing the token as well makes a copy taken before a renewal stale, even though its handle
// and attempt still match.
bool BrokerState::is_current(const Grant& grant) const {
    std::lock_guard lock{grants_mutex_};
    const auto found = grants_.find(grant.handle);
    return found != grants_.end() && same_attempt(found->second, grant) && found->second.token == grant.token;
}

bool BrokerState::is_current_attempt(const Grant& grant) const {
    std::lock_guard lock{grants_mutex_};
    const auto found = grants_.find(grant.handle);
    return found != grants_.end() && same_attempt(found->second, grant);
}

std::optional<Grant> BrokerState::remote_grant(std::string_view sid) const {
    std::lock_guard lock{grants_mutex_};
    // `local` separates the platform grant from the session's local servers, which carry the same
    // sid. The generation is not compared here, unlike in `rotate`.
    for (const auto& [handle, grant] : grants_)
        if (grant.sid == sid && !grant.local) return grant;
    return std::nullopt;
}

std::optional<std::string> BrokerState::workspace_of(std::string_view sid) const {
    auto grant = remote_grant(sid);
    if (!grant) return std::nullopt;
    return std::move(grant->group);
}

std::expected<Registered, std::string> BrokerState::register_under(std::string sid, LocalServer kind,
                                                                   bool needs_grant) {
    std::lock_guard slot{listener_mutex_};
    if (!listener_) return std::unexpected(std::string{not_up});
    const auto generation = listener_;
    std::lock_guard table{grants_mutex_};
    const Grant* platform = nullptr;
    if (needs_grant) {
        // The platform grant must belong to the current generation; one bound to another listener
        // does not qualify the session.
        for (const auto& [handle, grant] : grants_)
            if (grant.sid == sid && grant.generation == generation && !grant.local) {
                platform = &grant;
                break;
            }
        if (platform == nullptr)
            return std::unexpected(std::string{"this session has no Corvane grant, so it gets no local server"});
    }
    // Makes registration repeatable: the same sid and kind get their existing handle back. After
    // the socket is bound anew the generation differs, so a new handle is minted.
    for (const auto& [handle, grant] : grants_)
        if (grant.sid == sid && grant.generation == generation && grant.local == kind)
            return Registered{.handle = handle, .socket = generation->path()};
    Grant record{.sid = std::move(sid),
                 .handle = mint_handle(),
                 .server_name = std::string{server_name_of(kind)},
                 .generation = generation,
                 .local = kind};
    // A local server takes its group and engine from the platform grant. Step records have no such
    // grant and leave both empty.
    if (platform != nullptr) {
        record.group = platform->group;
        record.engine = platform->engine;
    }
    // Built before the record is moved into the table, since its handle is read here.
    Registered out{.handle = record.handle, .socket = generation->path()};
    grants_.emplace(record.handle, std::move(record));
    return out;
}

std::expected<Registered, std::string> BrokerState::register_local(std::string_view sid, LocalServer kind) {
    return register_under(std::string{sid}, kind, true);
}

std::expected<Registered, std::string> BrokerState::register_step(std::string_view key) {
    return register_under(step_sid(key), LocalServer::steps, false);
}

std::expected<void, std::string> BrokerState::insert_if_live(const std::shared_ptr<ListenerGeneration>& generation,
                                                             Grant grant) {
    std::lock_guard slot{listener_mutex_};
    // Compares the shared object itself, not its path, so a listener bound again at the same path
    // is still a different generation.
    if (!listener_ || listener_ != generation)
        return std::unexpected(std::string{"the local broker listener stopped while minting"});
    grant.generation = generation;
    std::lock_guard table{grants_mutex_};
    // Copied out first because the record that holds it is moved in the same call.
    auto handle = grant.handle;
    grants_.insert_or_assign(std::move(handle), std::move(grant));
    return {};
}

std::optional<Grant> BrokerState::replace_remint(const Grant& old, Grant fresh) {
    std::lock_guard table{grants_mutex_};
    const auto found = grants_.find(old.handle);
    // The token check lets one renewal win. If two start from token A and the first stores B, the
    // second finds B where it expects A and gets nothing.
    if (found == grants_.end() || !same_attempt(found->second, old) || found->second.token != old.token)
        return std::nullopt;
    // These fields tie the renewed record to its running connections and waiters. Keeping handle,
    // `stop` and `proof` means a renewal neither disconnects nor unproves the session; token,
    // address, group and actions come from the fresh grant.
    fresh.handle = old.handle;
    fresh.stop = old.stop;
    fresh.proof = old.proof;
    fresh.server_name = old.server_name;
    fresh.engine = old.engine;
    fresh.generation = found->second.generation;
    fresh.local.reset();
    found->second = fresh;
    return fresh;
}

template <typename Match>
std::vector<Grant> BrokerState::remove_where(Match&& match, WakeProof proof) {
    std::vector<Grant> removed;
    {
        std::lock_guard table{grants_mutex_};
        for (auto it = grants_.begin(); it != grants_.end();) {
            if (match(it->second)) {
                // The record is moved out before its node is erased, which keeps its signals alive
                // for the wakes below.
                removed.push_back(std::move(it->second));
                it = grants_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Woken after the table lock is released, so whoever wakes can call back into the registry
    // without blocking on it. By then the records are gone, and a check such as `is_current`
    // already fails.
    for (const auto& grant : removed) {
        grant.stop->wake();
        if (proof == WakeProof::yes) grant.proof->notify.wake();
    }
    return removed;
}

std::optional<Grant> BrokerState::rotate(std::string_view sid) {
    std::optional<Grant> old;
    Grant moved;
    {
        std::lock_guard slot{listener_mutex_};
        if (!listener_) return std::nullopt;
        std::lock_guard table{grants_mutex_};
        const auto found = std::ranges::find_if(grants_, [&](const auto& pair) {
            // A grant of another generation is not moved, because its socket is no longer the one
            // in the slot.
            return pair.second.sid == sid && !pair.second.local && pair.second.generation == listener_;
        });
        if (found == grants_.end()) return std::nullopt;
        old = std::move(found->second);
        grants_.erase(found);
        // Everything but the handle and the two signals carries over, token included, so rotating
        // needs no new mint. The session's local-server records keep their own handles.
        moved = *old;
        moved.handle = mint_handle();
        moved.proof = std::make_shared<Proof>();
        moved.stop = std::make_shared<Signal>();
        grants_.emplace(moved.handle, moved);
    }
    // Wakes the old signals, not the new ones: `stop` is for users of the old handle, and the
    // `proof` wake ends a `wait_ready` still waiting on the old attempt.
    old->stop->wake();
    old->proof->notify.wake();
    return moved;
}

std::vector<Grant> BrokerState::fail_generation(const std::shared_ptr<ListenerGeneration>& generation) {
    std::vector<Grant> removed;
    {
        std::lock_guard slot{listener_mutex_};
        // A late or repeated report about a generation that has left the slot changes nothing and
        // returns an empty list, so it can't take down its successor.
        if (!listener_ || listener_ != generation) return {};
        listener_.reset();
        std::lock_guard table{grants_mutex_};
        for (auto it = grants_.begin(); it != grants_.end();) {
            // Step records go as well, unlike in `drop_sid` and `drain`: no handle outlives the
            // socket it was bound to.
            if (it->second.generation == generation) {
                removed.push_back(std::move(it->second));
                it = grants_.erase(it);
            } else {
                ++it;
            }
        }
        generation->close();
    }
    for (const auto& grant : removed) {
        grant.stop->wake();
        grant.proof->notify.wake();
    }
    return removed;
}

std::size_t BrokerState::drop_sid(std::string_view sid) {
    // An empty `local` also compares unequal to `steps`, so the platform grant is removed along
    // with the session's local servers.
    return remove_where([&](const Grant& grant) { return grant.sid == sid && grant.local != LocalServer::steps; },
                        WakeProof::yes)
        .size();
}

void BrokerState::drop_step(std::string_view key) {
    const auto sid = step_sid(key);
    static_cast<void>(remove_where(
        [&](const Grant& grant) { return grant.sid == sid && grant.local == LocalServer::steps; }, WakeProof::no));
}

std::vector<Grant> BrokerState::drain() {
    // Step records stay in the table, so revoking all sessions does not cut off a running step;
    // `drop_step` or a failed listener removes those.
    return remove_where([](const Grant& grant) { return grant.local != LocalServer::steps; }, WakeProof::yes);
}

}  // namespace corvane::agents::broker
