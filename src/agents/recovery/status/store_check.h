#pragma once

// Whether the saved input queue lets an agent start; the start services
// hold the check, and the tests give their own.

#include <expected>
#include <string>

namespace corvane::agents::context_refresh {
class RefreshState;
}

namespace corvane::agents::recovery {

// The saved input queue an agent's start must be able to use.
class StoreCheck {
public:
    virtual ~StoreCheck() = default;
    // The refusal while the queue cannot be read or written, or the disk is full.
    [[nodiscard]] virtual std::expected<void, std::string> check_store() = 0;
};

// The program's check, over the agent side's saved input queue. Takes the
// queue's lock.
class AppStoreCheck final : public StoreCheck {
public:
    explicit AppStoreCheck(context_refresh::RefreshState& refresh) : refresh_{refresh} {}
    [[nodiscard]] std::expected<void, std::string> check_store() override;

private:
    context_refresh::RefreshState& refresh_;
};

}  // namespace corvane::agents::recovery
