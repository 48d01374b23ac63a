#include "agents/shellenv.h"

namespace corvane::agents::shellenv {

std::vector<std::string> forget_inherited_accounts() {
    // TODO(agent side): the engines' account variables are listed with the
    // engine catalogue; until it exists there is nothing to remove.
    return {};
}

}  // namespace corvane::agents::shellenv
