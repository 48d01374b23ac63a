// The platform's replies to the reconcile and session refresh exchanges.
// The oracle: a receipt is accepted only when it echoes the question (its
// request, attempt and a plain bound session), a final receipt is final by
// its state, and a refresh record is accepted only as the record of the
// operation asked about.

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/queue/context_refresh/api.h"
#include "agents/recovery/journal/journal.h"
#include "agents/recovery/recovery_wire/wire.h"
#include "json/reader.h"
#include "oracle.h"

namespace {

using corvane::fuzz::fail;
namespace agents = corvane::agents;
namespace rw = agents::recovery_wire;

const rw::Identity identity{.sid = "s1", .attempt = "a1", .request = 9, .group = 4, .agent = 5, .ownership_epoch = 3};

agents::refresh_store::Operation operation() {
    agents::refresh_store::Operation op;
    op.operation = "op1";
    op.source_sid = "s1";
    op.target_sid = "s2";
    op.agent = 5;
    op.source.ownership_epoch = 3;
    return op;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto text = corvane::fuzz::text_of(data, size);
    if (auto reply = corvane::json::parse(text)) {
        const rw::ReconcileAction actions[] = {rw::Status{}, rw::Unsent{.target_sid = "s2", .turn = 1},
                                               rw::Uncertain{.turn = 1}, rw::Cancel{.turn = 1}};
        for (const auto& action : actions) {
            const auto receipt = rw::parse(*reply, identity, action);
            if (!receipt) {
                if (receipt.error().kind != rw::unreadable) fail("a bad receipt of another kind", text);
                continue;
            }
            if (receipt->request != identity.request || receipt->attempt != identity.attempt ||
                !agents::journal::is_plain_sid(receipt->bound_sid) || !receipt->interruption.is_object())
                fail("a receipt that does not echo the question", text);
            if (std::holds_alternative<rw::Cancel>(action) && !rw::terminal(*receipt))
                fail("a cancel answered by a receipt that is not final", text);
            if (std::holds_alternative<rw::Unsent>(action) && !rw::can_dispatch_to(*receipt, "s2"))
                fail("an unsent answered by a receipt that cannot be sent there", text);
        }
    }
    const auto op = operation();
    if (auto record = agents::context_refresh::read_reply(text, op)) {
        if (!record->is_object() || record->value("operation", "") != op.operation ||
            record->value("target_sid", "") != op.target_sid)
            fail("a refresh record of another operation", text);
        static_cast<void>(agents::context_refresh::lease_expiry(*record));
    }
    return 0;
}
