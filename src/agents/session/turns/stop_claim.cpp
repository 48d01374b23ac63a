// The supervisor's automatic stops (idle, full context, sleeping) are
// claimed on the session first: a claim is granted only to a truly idle
// session and makes it take no new work, so nothing starts between the
// claim and the stop. After the session ended, the leftovers its work
// stopped are recorded for its summary.

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "agents/session/object/object.h"
#include "agents/supervisor/reasons/threshold.h"

namespace corvane::agents::session {

namespace {

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

std::optional<std::uint64_t> whole_number(const nlohmann::ordered_json& usage, const char* key) {
    const auto found = usage.find(key);
    if (found == usage.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

std::optional<supervisor::StopReason> Session::claim_automatic_stop(const supervisor::StopReason& reason, Instant now) {
    return inner.with([&](Inner& in) -> std::optional<supervisor::StopReason> {
        if (in.state != State::waiting || in.closing || in.draining || in.busy || !in.queue.empty() ||
            !in.pending_permissions.empty() || sink->has_pending_reply(sid))
            return std::nullopt;
        // The idle minutes count from the first look that found it idle.
        if (!in.idle_since) in.idle_since = now;
        std::optional<supervisor::StopReason> claimed;
        if (reason.kind == supervisor::StopKind::sleeping) {
            claimed = supervisor::StopReason{.kind = supervisor::StopKind::sleeping};
        } else if (reason.kind == supervisor::StopKind::idle) {
            const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - *in.idle_since).count();
            if (idle >= 0 && static_cast<std::uint64_t>(idle) >= saturating_product(reason.value, 60))
                claimed = supervisor::StopReason{.kind = supervisor::StopKind::idle, .value = reason.value};
        } else if (reason.kind == supervisor::StopKind::context && !in.refresh_managed && in.usage && in.usage->is_object()) {
            const auto used = whole_number(*in.usage, "used");
            const auto size = whole_number(*in.usage, "size");
            if (used && size) {
                const auto threshold = supervisor::over_threshold(engine, *used, *size);
                if (threshold.over) claimed = supervisor::StopReason{.kind = supervisor::StopKind::context, .value = threshold.percentage};
            }
        }
        if (claimed) in.draining = true;
        return claimed;
    });
}

bool Session::note_stopped_work(marked::Stopped stopped) {
    return inner.with([&](Inner& in) {
        if (!is_final(in.state) || stopped.count == 0 || in.stopped_work) return false;
        in.stopped_work = std::move(stopped);
        in.raise_revision();
        return true;
    });
}

}  // namespace corvane::agents::session
