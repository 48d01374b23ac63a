#pragma once

// Restart recovery as the agent side's start-up and session lists use it.
// TODO(restart recovery): classification of saved inputs and the recovery
// status texts replace this stand-in, which classifies nothing and adds no
// text.

#include <expected>
#include <filesystem>
#include <string>

#include "agents/session.h"

namespace corvane::framework {
class App;
}
namespace corvane::agents::refresh_store {
class Store;
}
namespace corvane::agents::journal {
struct Index;
}
namespace corvane::agents::profiles {
struct Profiles;
}

namespace corvane::agents::recovery {

[[nodiscard]] inline std::expected<void, std::string> classify(refresh_store::Store& store, const journal::Index& index,
                                                               const profiles::Profiles& accounts,
                                                               const std::filesystem::path& data_dir) {
    static_cast<void>(store);
    static_cast<void>(index);
    static_cast<void>(accounts);
    static_cast<void>(data_dir);
    return {};
}

// The recovery facts that give sessions a status text.
class DecorationSnapshot {
public:
    [[nodiscard]] static DecorationSnapshot make(const refresh_store::Store& store) {
        static_cast<void>(store);
        return {};
    }
    void decorate(session::SessionSummary& summary) const { static_cast<void>(summary); }
};

// The periodic recovery pass. Synchronous.
inline void tick(framework::App& app) { static_cast<void>(app); }

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::recovery
