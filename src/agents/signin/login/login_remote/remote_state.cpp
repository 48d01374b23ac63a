// The remote sign-in state as the platform sees it: the account note of
// platform-started sign-ins, the compact value of each, and the beat asked
// for when it changes. Kept with the engine rows' publication, which calls
// on_emit, so that library does not link the sign-in routines.

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/engines/account_probe/wire.h"
#include "agents/signin/login/login_app/app.h"
#include "agents/signin/login/logins.h"
#include "agents/signin/login/login_remote/remote.h"
#include "framework/app.h"
#include "headless/managed/managed.h"
#include "machine/state.h"

namespace corvane::agents::login_remote {

namespace {

using engines::EngineId;
using Json = nlohmann::ordered_json;
using Kind = login::LoginState::Kind;

// Process-wide, as the order runner and the setup report meet here
// without a common owner; never saved, so a restart forgets them.
struct Accounts {
    std::mutex mutex;
    std::map<EngineId, std::string> by_engine;  // guarded by mutex
};
Accounts& accounts() {
    static Accounts noted;
    return noted;
}
engines::SignInFingerprint& seen() {
    static engines::SignInFingerprint last;
    return last;
}

// Headless, or a desktop that a workspace manages as the latest good beat
// named it: the platform starts sign-ins here and follows them.
bool driven(framework::App& app) {
    const auto* logins = app.try_state<login::Logins>();
    return (logins != nullptr && logins->headless()) || !headless::managed::list(app).empty();
}

}  // namespace

std::optional<std::string> note_account(EngineId engine, std::string account) {
    auto& noted = accounts();
    std::lock_guard lock{noted.mutex};
    std::optional<std::string> previous;
    if (auto found = noted.by_engine.find(engine); found != noted.by_engine.end()) previous = found->second;
    noted.by_engine.insert_or_assign(engine, std::move(account));
    return previous;
}

void restore_account(EngineId engine, std::optional<std::string> account) {
    auto& noted = accounts();
    std::lock_guard lock{noted.mutex};
    if (account)
        noted.by_engine.insert_or_assign(engine, std::move(*account));
    else
        noted.by_engine.erase(engine);
}

std::optional<std::string> account_of(EngineId engine) {
    auto& noted = accounts();
    std::lock_guard lock{noted.mutex};
    const auto found = noted.by_engine.find(engine);
    if (found == noted.by_engine.end()) return std::nullopt;
    return found->second;
}

Json login_value(const std::optional<login::LoginState>& state, bool signed_in) {
    Json value{{"state", signed_in ? "signed_in" : "idle"}, {"verification_url", nullptr}, {"user_code", nullptr}};
    if (!state) return value;
    switch (state->kind) {
        case Kind::waiting_browser: value["state"] = "starting"; break;
        case Kind::device_code:
            value["state"] = "device_code";
            value["verification_url"] = state->verification_url;
            value["user_code"] = state->user_code;
            break;
        case Kind::needs_code:
            value["state"] = "needs_code";
            value["verification_url"] = state->verification_url;
            break;
        case Kind::code_sent: value["state"] = "code_sent"; break;
        case Kind::done: break;
        case Kind::failed:
            if (state->timed_out) {
                value["state"] = "abandoned";
            } else {
                value["state"] = "failed";
                if (login_app::device_code_disabled(state->reason)) value["error"] = "device_code_disabled";
            }
            break;
    }
    return value;
}

std::optional<Json> login_for(framework::App& app, std::string_view engine, std::string_view account,
                              bool signed_in) {
    if (!driven(app)) return std::nullopt;
    const auto id = engines::parse_engine(engine);
    if (!id) return std::nullopt;
    const auto noted = account_of(*id);
    if (!noted || *noted != account) return std::nullopt;
    return login_value(app.state<login::Logins>().login_state_of(*id), signed_in);
}

void on_emit(framework::App& app) {
    if (!driven(app)) return;
    std::vector<std::pair<EngineId, std::string>> noted;
    {
        auto& all = accounts();
        std::lock_guard lock{all.mutex};
        noted.assign(all.by_engine.begin(), all.by_engine.end());
    }
    if (noted.empty()) return;
    auto& logins = app.state<login::Logins>();
    auto text = engines::remote_sign_in_fingerprint(
        noted, [&](EngineId engine) { return login_value(logins.login_state_of(engine), false); });
    if (!text || !seen().changed(std::move(*text))) return;
    if (auto* machine = app.try_state<machine::MachineState>()) machine->kick_now();
}

}  // namespace corvane::agents::login_remote
