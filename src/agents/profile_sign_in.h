#pragma once

// What the engine catalogue reads of an account's sign-in record.
// TODO(accounts registry): the owner of `Profile` answers this from the
// account's `sign_in` record (kind "token"); until the record exists no
// account signs in by token.

#include "agents/profiles.h"

namespace corvane::agents::profiles {

[[nodiscard]] inline bool signs_in_by_token(const Profile& account) {
    static_cast<void>(account);
    return false;
}
inline constexpr bool sign_in_record_is_stand_in = true;

}  // namespace corvane::agents::profiles
