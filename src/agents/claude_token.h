#pragma once

// The long-lived tokens of Claude accounts as the engine catalogue uses
// them: the stores, and putting an account's token into a child's
// environment.
// TODO(engine sign-in): the keychain and file stores replace these
// stand-ins, which hold no token.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/engines/descriptors.h"
#include "agents/profiles.h"

namespace corvane::agents::claude_token {

inline constexpr std::string_view token_variable = "CLAUDE_CODE_OAUTH_TOKEN";

class Store {
public:
    virtual ~Store() = default;
    // The account's token; none when the store has none, an error text when
    // the store cannot be read.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> token(
        const profiles::Profile& account) = 0;
};

[[nodiscard]] Store& keyring_store();
// None when no usable home or configuration folder exists.
[[nodiscard]] Store* file_store();
// The file store when the program runs headless and it exists, else the
// keychain store.
[[nodiscard]] Store& chosen_store();
inline constexpr bool stores_are_stand_ins = true;

// Removes every CLAUDE_CODE_OAUTH_TOKEN pair (name compared without regard
// to ASCII case); for a Claude Code account that signs in by token, adds its
// token, or answers the sentence telling why it could not.
[[nodiscard]] std::optional<std::string> attach_with(std::vector<std::pair<std::string, std::string>>& env,
                                                     const engines::EngineSpec& engine,
                                                     const profiles::Profile* account, Store& store);

}  // namespace corvane::agents::claude_token
