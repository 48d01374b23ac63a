// What the approved writes read from outside: the platform's actions, the
// extension's tool replies and the bytes of google/actions.json. The
// oracles: every answered row has an id from 1 and at most twenty rows are
// made; a plan refuses with "bad_args" or calls one of the three write
// tools; a result holds only its kind's keys, short plain texts and secure
// links; a ledger that reads is written back as the same bytes.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "agents/google/helper_writes/actions_ledger.h"
#include "agents/google/helper_writes/writes_plan.h"
#include "json/reader.h"
#include "oracle.h"

namespace {

namespace writes = corvane::agents::helper_writes;
using corvane::fuzz::fail;

constexpr std::array<std::string_view, 3> write_tools{"gmail_send", "gmail_createDraft", "calendar_createEvent"};
constexpr std::array<std::string_view, 5> answer_keys{"id", "thread_id", "event_id", "link", "meet_link"};

void check_result(writes::WriteKind kind, std::string_view text) {
    const auto result = writes::result_of(kind, text);
    for (const auto& [key, value] : result.items()) {
        if (std::ranges::find(answer_keys, key) == answer_keys.end()) fail("a result key of no kind", key);
        const auto& shown = value.get_ref<const std::string&>();
        if (shown.empty() || shown.size() > 300) fail("a result value of a bad length", shown);
        if (key.ends_with("link") && !shown.starts_with("https://")) fail("a link that is not secure", shown);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvane::fuzz::text_of(data, size);
    check_result(writes::WriteKind::send_email, text);
    check_result(writes::WriteKind::create_event, text);
    static_cast<void>(writes::failed(text));
    if (auto ledger = writes::Ledger::parse(text)) {
        auto again = writes::Ledger::parse(ledger->to_bytes());
        if (!again || again->to_bytes() != ledger->to_bytes()) fail("a ledger did not survive being written", text);
    }
    auto value = corvane::json::parse(text);
    if (!value) return 0;
    const auto rows = writes::parse(*value);
    if (rows.size() > writes::actions_per_pass) fail("more rows than a pass takes", text);
    for (const auto& row : rows) {
        if (row.id == 0) fail("a row without an id", text);
        if (!row.action) {
            if (row.action.error() != writes::bad_args) fail("a refusal other than bad_args", text);
            continue;
        }
        const auto planned = writes::plan(row.action->kind, row.action->arguments);
        if (!planned) {
            if (planned.error() != writes::bad_args) fail("a plan refused otherwise", text);
            continue;
        }
        if (std::ranges::find(write_tools, planned->tool) == write_tools.end()) fail("a plan of another tool", text);
        if (planned->by_draft != (planned->tool == "gmail_createDraft")) fail("a draft plan of another tool", text);
    }
    // The arguments object alone, as both kinds read it.
    static_cast<void>(writes::plan("send_email", *value));
    static_cast<void>(writes::plan("create_event", *value));
    return 0;
}
