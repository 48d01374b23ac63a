/*
 * Turns billing and adapter states into debug text, filters and looks up readiness rows, and
 * detects when the remote sign-in states have changed. The row helpers work on what the caller
 * hands in and keep nothing between calls. The fingerprint takes two steps:
 * remote_sign_in_fingerprint builds one text that does not depend on listing order, and
 * SignInFingerprint compares it with the last one under its mutex.
 */
#include "agents/engines/account_probe/wire.h"

#include <algorithm>

#include <fmt/format.h>

#include "web/text.h"

namespace corvane::agents::engines {

std::string_view debug_text(Billing billing) {
    switch (billing) {
        case Billing::subscription: return "Subscription";
        case Billing::api_key: return "ApiKey";
        case Billing::unknown: return "Unknown";
        case Billing::third_party: return "ThirdParty";
    }
    return "Unknown";
}

std::string debug_text(const AdapterState& adapter) {
    return std::visit(
        [](const auto& state) -> std::string {
            using T = std::decay_t<decltype(state)>;
            if constexpr (std::is_same_v<T, AdapterState::Installed>) {
                return fmt::format("Installed {{ version: {}, entry: {} }}", web::quoted_literal(state.version),
                                   web::quoted_literal(path_text(state.entry)));
            } else if constexpr (std::is_same_v<T, AdapterState::Stale>) {
                return fmt::format("Stale {{ installed: {}, pinned: {} }}", web::quoted_literal(state.installed),
                                   web::quoted_literal(state.pinned));
            } else if constexpr (std::is_same_v<T, AdapterState::Missing>) {
                return "Missing";
            } else {
                return "NotRequired";
            }
        },
        adapter.state);
}

// The mirror is recomputed even when nothing was erased. `id` must not view text inside `rows`,
// because erasing shifts and destroys the accounts it would point into.
void forget_account_rows(std::vector<EngineReadiness>& rows, EngineId engine, std::string_view id) {
    for (auto& row : rows) {
        if (row.id != engine) continue;
        std::erase_if(row.profiles, [&](const ProfileReadiness& account) { return account.id == id; });
        mirror_default_profile(row);
    }
}

std::optional<EngineReadiness> take_engine_row(std::vector<EngineReadiness> rows, EngineId engine) {
    auto found = std::find_if(rows.begin(), rows.end(), [&](const EngineReadiness& row) { return row.id == engine; });
    if (found == rows.end()) return std::nullopt;
    // `rows` is this function's own copy, so the row can be moved out of it.
    return std::move(*found);
}

std::optional<std::string> remote_sign_in_fingerprint(std::span<const std::pair<EngineId, std::string>> accounts,
                                                      const std::function<Json(EngineId)>& sign_in_value) {
    if (accounts.empty()) return std::nullopt;
    std::vector<std::string> lines;
    lines.reserve(accounts.size());
    for (const auto& [engine, account] : accounts)
        lines.push_back(fmt::format("{}:{}:{}", wire_name(engine), account, sign_in_value(engine).dump()));
    // Sorted, so the record's own order never reads as a change.
    std::sort(lines.begin(), lines.end());
    return fmt::format("{}", fmt::join(lines, "\n"));
}

bool SignInFingerprint::changed(std::string text) {
    // Comparing and replacing under one lock means that two callers bringing the same new text get
    // true only once: the texts a, a, b answer true, false, true.
    std::lock_guard lock{mutex_};
    const bool differs = !seen_ || *seen_ != text;
    seen_ = std::move(text);
    return differs;
}

}  // namespace corvane::agents::engines
