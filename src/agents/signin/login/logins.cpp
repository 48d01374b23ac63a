// Engine sign-in bookkeeping, the progress record's JSON and the start-up
// clean-up of sign-in leftovers.

#include "agents/signin/login/logins.h"

#include <signal.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "rt/clock.h"
#include "text/overloaded.h"

namespace corvane::agents::login {

using engines::EngineId;

// The words the progress record carries under "state". The switch has no default and lists each
// kind, so a compiler that checks enum switches can point out a newly added kind here.
std::string_view wire_word(LoginState::Kind kind) {
    switch (kind) {
        case LoginState::Kind::waiting_browser: return "waiting_browser";
        case LoginState::Kind::device_code: return "device_code";
        case LoginState::Kind::needs_code: return "needs_code";
        case LoginState::Kind::code_sent: return "code_sent";
        case LoginState::Kind::done: return "done";
        case LoginState::Kind::failed: return "failed";
    }
    // Reached only with a value outside the enumerators, which then reads as a failed sign-in.
    return "failed";
}

// Each kind writes only the fields that go with it: a needs_code state gives "state" and
// "verification_url", while a failed one gives "state" and "reason". Unlike login_value, this form
// carries the failure reason itself.
nlohmann::ordered_json to_json(const LoginState& state) {
    nlohmann::ordered_json out{{"state", wire_word(state.kind)}};
    switch (state.kind) {
        case LoginState::Kind::device_code:
            out["verification_url"] = state.verification_url;
            out["user_code"] = state.user_code;
            break;
        case LoginState::Kind::needs_code: out["verification_url"] = state.verification_url; break;
        case LoginState::Kind::failed: out["reason"] = state.reason; break;
        case LoginState::Kind::waiting_browser:
        case LoginState::Kind::code_sent:
        case LoginState::Kind::done: break;
    }
    return out;
}

void clear_scripts(const std::filesystem::path& data_dir) {
    const auto folder = data_dir / "login";
    std::error_code error;
    // symlink_status looks at the entry itself, so a dangling link still counts as present and
    // gets removed. remove_all likewise deletes a link without following it to its target.
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error))) return;
    std::filesystem::remove_all(folder, error);
    if (error) log::warn("corvane::agents::login", "agents: could not clear sign-in scripts: {}", error.message());
}

void kill_child(const LoginChild& child) {
    // Outcomes are ignored: a group already gone needs nothing more.
    std::visit(text::overloaded{
                   [](pid_t group) {
                       // Group 0 would mean the caller's own process group, so killpg here would
                       // kill this program too.
                       if (group > 0) static_cast<void>(::killpg(group, SIGKILL));
                   },
                   [](const process::ProcessTree& tree) { static_cast<void>(tree.terminate()); },
               },
               child);
}

// Starts an attempt and returns the generation its later calls must present. A newer attempt for
// the same engine replaces the watch: if attempt 4 is followed by 5, login_is_mine, login_end and
// finish_current_login no longer accept 4. An earlier child or state stays as it was.
std::uint64_t Logins::login_begin(EngineId engine) {
    const auto window = headless_ ? headless_attempt_window : attempt_window;
    return login_watch.with([&](std::map<EngineId, LoginWatch>& watches) {
        const auto generation = next_generation_.fetch_add(1);
        watches.insert_or_assign(engine, LoginWatch{generation, clock_->monotonic_now() + window});
        return generation;
    });
}

bool Logins::login_is_live(EngineId engine) const {
    const auto now = clock_->monotonic_now();
    return login_watch.with([&](const std::map<EngineId, LoginWatch>& watches) {
        const auto found = watches.find(engine);
        // An attempt exactly at its deadline is no longer live. Its watch stays in the map,
        // though, so login_is_mine can still return true for it.
        return found != watches.end() && found->second.deadline > now;
    });
}

bool Logins::login_is_mine(EngineId engine, std::uint64_t generation) const {
    return login_watch.with([&](const std::map<EngineId, LoginWatch>& watches) {
        const auto found = watches.find(engine);
        return found != watches.end() && found->second.generation == generation;
    });
}

// Drops only the watch; the registered child and the reported state remain. A late call from a
// replaced attempt changes nothing.
void Logins::login_end(EngineId engine, std::uint64_t generation) {
    login_watch.with([&](std::map<EngineId, LoginWatch>& watches) {
        const auto found = watches.find(engine);
        if (found != watches.end() && found->second.generation == generation) watches.erase(found);
    });
}

std::optional<LoginState> Logins::login_state_of(EngineId engine) const {
    return login_states.with([&](const std::map<EngineId, LoginState>& states) -> std::optional<LoginState> {
        const auto found = states.find(engine);
        if (found == states.end()) return std::nullopt;
        return found->second;
    });
}

// Without a state the engine's entry is removed. No generation is checked here, so the caller must
// know that its attempt is still current.
void Logins::set_login_state(EngineId engine, std::optional<LoginState> state) {
    login_states.with([&](std::map<EngineId, LoginState>& states) {
        if (state)
            states.insert_or_assign(engine, std::move(*state));
        else
            states.erase(engine);
    });
}

void Logins::register_login_child(EngineId engine, LoginChild child) {
    login_children.with(
        [&](std::map<EngineId, LoginChild>& children) { children.insert_or_assign(engine, std::move(child)); });
}

// The check and the store happen inside one login_watch access, so a cancel cannot fall between
// them and miss the child. On false the child was not stored, and cancel_login or
// kill_login_children will not find it.
bool Logins::register_current_login_child(EngineId engine, std::uint64_t generation, LoginChild child) {
    return login_watch.with([&](const std::map<EngineId, LoginWatch>& watches) {
        const auto found = watches.find(engine);
        if (found == watches.end() || found->second.generation != generation) return false;
        login_children.with(
            [&](std::map<EngineId, LoginChild>& children) { children.insert_or_assign(engine, std::move(child)); });
        return true;
    });
}

std::optional<LoginChild> Logins::take_login_child(EngineId engine) {
    return login_children.with([&](std::map<EngineId, LoginChild>& children) -> std::optional<LoginChild> {
        // Extracting hands the child to one caller only; a second call finds nothing.
        auto node = children.extract(engine);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
    });
}

// Ends the attempt in one step if it is still current: watch, child entry and state change
// together. The child is forgotten without kill_child. On false nothing has changed, so a replaced
// attempt cannot overwrite its successor's state.
bool Logins::finish_current_login(EngineId engine, std::uint64_t generation, std::optional<LoginState> state) {
    return login_watch.with([&](std::map<EngineId, LoginWatch>& watches) {
        const auto found = watches.find(engine);
        if (found == watches.end() || found->second.generation != generation) return false;
        watches.erase(found);
        login_children.with([&](std::map<EngineId, LoginChild>& children) { children.erase(engine); });
        set_login_state(engine, std::move(state));
        return true;
    });
}

// Erasing the watch makes the running attempt's generation checks fail, so it can no longer
// register a child or report an end through finish_current_login. The child is returned still
// unkilled, for the caller to pass to kill_child.
std::optional<LoginChild> Logins::cancel_login(EngineId engine) {
    return login_watch.with([&](std::map<EngineId, LoginWatch>& watches) {
        watches.erase(engine);
        auto child = take_login_child(engine);
        set_login_state(engine, std::nullopt);
        return child;
    });
}

// Nests its accesses in the order login_watch, login_children, login_states. The other methods
// that nest also enter login_watch first; keep that order to avoid a deadlock.
void Logins::kill_login_children() {
    std::vector<LoginChild> taken;
    login_watch.with([&](std::map<EngineId, LoginWatch>& watches) {
        login_children.with([&](std::map<EngineId, LoginChild>& children) {
            login_states.with([&](std::map<EngineId, LoginState>& states) {
                // An attempt that has not yet started its child or reported
                // keeps its watch, so its own checks still see it as current.
                for (const auto& [engine, child] : children) watches.erase(engine);
                for (const auto& [engine, state] : states) watches.erase(engine);
                states.clear();
                for (auto& [engine, child] : children) taken.push_back(std::move(child));
                // Moving the children out leaves their map entries behind, so they must be cleared
                // as well.
                children.clear();
            });
        });
    });
    // Killing waits until the maps are released, so other sign-in calls are not held up by it.
    for (const auto& child : taken) kill_child(child);
}

}  // namespace corvane::agents::login
