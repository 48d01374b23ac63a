#include "headless/github_slot/github_slot.h"

#include <utility>

#include "auth/state.h"

namespace corvane::headless::github {

namespace {

void end_child(Runtime& held) {
    if (auto child = std::exchange(held.child, std::nullopt)) static_cast<void>(child->terminate());
}

}  // namespace

std::expected<Authority, std::string> Authority::of(const auth::AuthContext& context) {
    if (!context.user_id) return std::unexpected(std::string{"not_owner"});
    return Authority{.api_origin = context.api_base,
                     .user_id = *context.user_id,
                     .sign_in_generation = context.generation};
}

std::expected<std::uint64_t, std::string> Runtime::claim(const Authority& claimant, Force force) {
    if (authority != claimant) reset(claimant);
    if (busy && force == Force::no) return std::unexpected(std::string{"github_busy"});
    end_child(*this);
    ++ticket;
    busy = true;
    report.login = Login{};
    return ticket;
}

void Runtime::reset(std::optional<Authority> serving) {
    end_child(*this);
    ++ticket;
    authority = std::move(serving);
    busy = false;
    report = Report{};
}

Slot& runtime() {
    // Never destroyed: a job's task may still reach it while the process ends.
    static Slot* const slot = new Slot;
    return *slot;
}

void cancel() {
    runtime().with([](Runtime& held) { held.reset(std::nullopt); });
}

}  // namespace corvane::headless::github
