// Watch records and plan ledgers as files give them. The oracle: no reader
// crashes; a text that reads is written back as a record that reads the same
// and writes the same bytes again; the record's limits hold after holding,
// expiring and settling its own rows.

#include <cstdint>
#include <string>
#include <vector>

#include "agents/mail/watch/plan_ledger.h"
#include "agents/mail/watch/record.h"
#include "oracle.h"

namespace {

namespace watch = corvane::agents::watch;
using corvane::fuzz::fail;

void check_record(std::string_view input) {
    auto record = watch::Record::parse(input);
    if (!record) return;
    const auto bytes = record->bytes();
    if (!bytes.starts_with(R"({"cursor":)")) fail("a record does not begin with its cursor", bytes);
    const auto again = watch::Record::parse(bytes);
    if (!again) fail("a written record does not read", bytes);
    if (!(*again == *record)) fail("a written record reads differently", bytes);
    if (again->bytes() != bytes) fail("a record read back writes other bytes", bytes);

    std::vector<watch::Json> rows;
    std::vector<std::string> ids;
    for (const auto& entry : record->pending) {
        rows.push_back(entry.row);
        if (const auto* id = watch::id_of(entry.row)) ids.push_back(*id);
    }
    const std::int64_t now = 1'772'366'400;
    record->hold(rows, now);
    if (record->pending.size() > watch::most_held) fail("more than 200 held", bytes);
    record->expire(now);
    record->remember(ids, now);
    if (record->seen.size() > watch::most_seen) fail("more than 2,000 ids remembered", bytes);
    const auto due = record->due(now, {}, 25);
    if (due.size() > 25) fail("more due rows than asked for", bytes);
    const std::vector<std::string> none;
    if (const auto delay = record->settle(ids, none, now); delay && (*delay < 120 || *delay > 1'800))
        fail("a delay outside the table", bytes);
}

void check_ledger(std::string_view input) {
    auto ledger = watch::PlanLedger::parse(input);
    if (!ledger) return;
    const auto bytes = ledger->to_bytes();
    const auto again = watch::PlanLedger::parse(bytes);
    if (!again) fail("a written ledger does not read", bytes);
    if (again->plans() != ledger->plans()) fail("a written ledger reads differently", bytes);
    ledger->prune(1'772'366'400);
    if (ledger->plans().size() > watch::plans_most) fail("more than 1,000 plans kept", bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    check_record(input);
    check_ledger(input);
    return 0;
}
