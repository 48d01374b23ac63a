#pragma once

// Hand-off checkpoints: the text a conversation's new session starts from.
// A saved checkpoint wins (widened with the session's own transcript
// evidence once that conversation admitted prompts); otherwise it is the
// hand-off text of the session's transcript. Limits count characters.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::agents {
class AgentsState;
class SessionsState;
}
namespace corvane::agents::context_refresh {
class RefreshState;
}
namespace corvane::agents::journal {
struct IndexEntry;
}
namespace corvane::agents::refresh_store {
class Store;
struct Operation;
}

namespace corvane::agents::recovery {

inline constexpr std::size_t checkpoint_alone_limit = 36'000;
inline constexpr std::size_t checkpoint_limit = 24'000;
inline constexpr std::size_t evidence_limit = 12'000;

// Over given data; never fails.
[[nodiscard]] std::string recovery_checkpoint(const std::vector<refresh_store::Operation>& operations,
                                              const std::vector<journal::IndexEntry>& rows,
                                              const std::filesystem::path& data_dir, std::string_view sid);
// Over the agent side's state: the index lock, then the store lock, never
// both. Reads files: run it on the blocking pool.
[[nodiscard]] std::string checkpoint_context(AgentsState& state, SessionsState& sessions,
                                             context_refresh::RefreshState& refresh, std::string_view sid);
// Carries a committed refresh's held inputs over to its successor when the
// successor ended: true when carried, false with nothing to do, or the
// queue's sentence. The caller holds the store lock.
[[nodiscard]] std::expected<bool, std::string> bridge_committed_context(refresh_store::Store& store,
                                                                       const std::vector<journal::IndexEntry>& rows,
                                                                       const refresh_store::Operation& operation);

}  // namespace corvane::agents::recovery
