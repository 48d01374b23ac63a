#pragma once

// The tools of running engine steps, keyed by step id, with each step's
// message sender: registered once at start-up, reached by the steps'
// host and by the MCP broker for every request on a step's handle.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/engine_step/records.h"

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
