#pragma once

// What the engine catalogue reads of an account's sign-in record.

#include "agents/accounts/profiles/profiles.h"

namespace corvane::agents::profiles {

// The account runs on a long-lived token: its sign-in record says "token".
[[nodiscard]] inline bool signs_in_by_token(const Profile& account) {
    return account.sign_in && account.sign_in->kind == SignInKind::token;
}

}  // namespace corvane::agents::profiles
