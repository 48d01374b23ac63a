/*
 * Chooses a token store and puts an account's token into a child's environment list. The caller
 * passes the store to attach_with, which edits the list in place and returns text only when a
 * needed token could not be added.
 */
#include "agents/claude_token.h"

#include <algorithm>

#include "agents/engines/status.h"
#include "agents/profile_sign_in.h"
#include "headless/flags.h"

namespace corvane::agents::claude_token {

namespace {

class EmptyStore final : public Store {
public:
    // Reports a successful read that found nothing, so attach_with answers with the missing-token
    // sentence, not the unreadable one.
    std::expected<std::optional<std::string>, std::string> token(const profiles::Profile&) override {
        return std::nullopt;
    }
};

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

Store& keyring_store() {
    static EmptyStore store;
    return store;
}

// Null sends chosen_store on to the keyring store, even in a headless run.
Store* file_store() { return nullptr; }

Store& chosen_store() {
    if (headless::flags().headless)
        if (auto* file = file_store()) return *file;
    return keyring_store();
}

std::optional<std::string> attach_with(std::vector<std::pair<std::string, std::string>>& env,
                                       const engines::EngineSpec& engine, const profiles::Profile* account,
                                       Store& store) {
    // Runs before the checks below, so a token already in the list is removed even for other
    // engines and accounts.
    std::erase_if(env, [](const auto& pair) { return same_name(pair.first, token_variable); });
    if (engine.id != engines::EngineId::claude || account == nullptr || !profiles::signs_in_by_token(*account))
        return std::nullopt;
    auto token = store.token(*account);
    // The outer level tells a failed read, the inner one a store without a token.
    if (!token) return std::string{engines::unreadable_token_fix};
    if (!*token) return std::string{engines::missing_token_fix};
    env.emplace_back(std::string{token_variable}, std::move(**token));
    return std::nullopt;
}

}  // namespace corvane::agents::claude_token
