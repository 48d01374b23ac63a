#pragma once

// An account's id and label, as the accounts registry gives them and an
// engine row carries its shared default account.

#include <string>

namespace corvane::agents::profiles {

struct AccountLabel {
    std::string id;
    std::string label;
    friend bool operator==(const AccountLabel&, const AccountLabel&) = default;
};

}  // namespace corvane::agents::profiles
