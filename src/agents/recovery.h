#pragma once

// Restart recovery as the agent side's start-up and session lists use it.
// TODO(restart recovery): classification of saved inputs and the recovery
// status texts replace this stand-in, which classifies nothing and adds no
// text.

#include <expected>
#include <filesystem>
#include <string>

#include "agents/session.h"
#include "agents/siblings.h"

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

// The periodic recovery pass. Synchronous, and it may write files: run it
// off the async workers. So far it writes the input queue again after a
// write fault, then resolves each live session's latch: a cancel whose
// receipt was not saved, or outcomes it could not save, which otherwise
// hold its queue for good.
void tick(framework::App& app);

// Whose interrupted recovery operations a suppression spares: none when
// `api_base` is empty (every owner matches), otherwise those of that API base
// and owner id; with no owner id none belongs.
struct OwnerFilter {
    std::optional<std::string> api_base;
    std::optional<std::uint64_t> owner;
};

// Stop paths: stops every matching interrupted recovery operation with
// `reason`. The stand-in holds no operations, so there is nothing to stop.
template <typename App>
void suppress_matching(App& app, std::optional<std::uint64_t> epoch, const supervisor::StopReason& reason,
                       const OwnerFilter& owners) {
    static_cast<void>(app);
    static_cast<void>(epoch);
    static_cast<void>(reason);
    static_cast<void>(owners);
}

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::recovery
