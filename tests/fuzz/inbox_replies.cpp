// The platform's desktop-API replies as the inbox reads them: the envelope
// under any status, then the asks of an inbox answer and the cancelled
// requests of a heartbeat reply, and a turn acknowledgement. The first
// byte picks the status. The oracle: only a success has data; every ask has
// a session and a prompt; the cancelled list is short, positive and without
// repeats; an acknowledgement names the asked request and no blank prompt.

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "agents/inbox/call/call.h"
#include "agents/inbox/poll/poll.h"
#include "agents/inbox/turn.h"
#include "json/reader.h"
#include "net/http_client.h"
#include "oracle.h"

namespace {

namespace inbox = corvane::agents::inbox;
using corvane::fuzz::fail;

constexpr int statuses[] = {200, 201, 204, 401, 403, 404, 409, 410, 429, 500, 599};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int status = statuses[data[0] % std::size(statuses)];
    const std::string_view text = corvane::fuzz::text_of(data + 1, size - 1);
    const auto outcome = inbox::read(corvane::net::HttpResponse{.status = status, .headers = {}, .body = std::string{text}});
    if (outcome && (status < 200 || status > 299)) fail("a failing status read as success", text);
    if (!outcome && outcome.error().kind != inbox::PostErrorKind::unauthorized && outcome.error().message.empty())
        fail("a failure without its message", text);
    if (outcome) {
        for (const auto& ask : inbox::parse_deliverables(*outcome)) {
            if (ask.sid.empty() || ask.prompt.empty()) fail("an ask without session or prompt", text);
            static_cast<void>(ask.origin());
        }
        const auto ack = inbox::parse_turn_ack(*outcome, 7);
        if (ack && ack->request != 7) fail("an acknowledgement of another request", text);
        if (ack && ack->prompt && ack->prompt->find_first_not_of(" \t\n\r\f\v") == std::string::npos)
            fail("an acknowledgement with a blank prompt", text);
        if (!ack && !ack.error().refused) fail("an unreadable acknowledgement that is not refused", text);
    }
    auto parsed = corvane::json::parse(text);
    if (!parsed) return 0;
    const auto ids = inbox::parse_cancel_requests(*parsed);
    if (ids.size() > inbox::cancel_limit) fail("too many cancelled requests", text);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == 0) fail("a cancelled request 0", text);
        if (std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids[i]) != ids.begin() + static_cast<std::ptrdiff_t>(i))
            fail("a cancelled request twice", text);
    }
    return 0;
}
