#pragma once

// The tools of running engine steps, keyed by step id, with each step's
// message sender: registered once at start-up, reached by the steps'
// host and by the MCP broker for every request on a step's handle; and the
// step's own MCP server, which answers those requests.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/connection/engine_step/records.h"

namespace corvane::agents::engine_step {

class StepTools {
public:
    struct Entry {
        std::shared_ptr<const std::vector<Tool>> tools;
        MsgSender sender;
    };

    // An earlier entry under the key is dropped.
    void open(const std::string& key, std::vector<Tool> tools, MsgSender sender);
    [[nodiscard]] std::optional<Entry> get(const std::string& key) const;
    void close(const std::string& key);

private:
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;  // guarded by mutex_
};

inline constexpr std::size_t call_arguments_max = 16'384;  // bytes of compact JSON

// The step server's answer to one line of a connection on the step's
// handle: zero or one reply lines. A tool call goes to the running step
// and waits for its answer without a limit of its own; dropping the wait
// abandons the call, and the step finds its answer channel closed.
[[nodiscard]] boost::asio::awaitable<std::vector<std::string>> tools_handle(std::string line, std::string key,
                                                                           const StepTools& registry);

// What a step needs of the application: its tools offered to the engine
// through the broker, and taken back.
class StepHost {
public:
    virtual ~StepHost() = default;
    // The step's MCP server entry, or an error text.
    [[nodiscard]] virtual std::expected<Json, std::string> open(const std::string& key, const std::vector<Tool>& tools,
                                                                MsgSender sender) = 0;
    virtual void close(const std::string& key) = 0;
};

}  // namespace corvane::agents::engine_step
