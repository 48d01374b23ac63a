#include "agents/personal_jobs/paid_consent.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agents/personal_jobs/calls.h"
#include "agents/personal_jobs/replies.h"

namespace corvane::agents::personal_jobs {

// Fetches the agent's settings anew on each call. A failed request comes back as an error, so the
// caller can tell a missing answer from a refused consent.
boost::asio::awaitable<std::expected<bool, std::string>> paid_consent(framework::App& app, LaneProof lane) {
    auto read = co_await get(app, std::move(lane.scope), "my-agent");
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return read_agent(*read).allow_paid_usage;
}

}  // namespace corvane::agents::personal_jobs
