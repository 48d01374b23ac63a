// What the platform and the model answer the watch: the heartbeat's
// accounts to watch, a report's settings, triage settings, plans, verdicts
// and sort answers. The oracle: no reader crashes; the accounts are at most
// 16 distinct local names; a plan read has an id above 0 and a refusal word
// or an action within its limits; verdicts answer only for the batch's ids;
// taken ids are the posted rows' own.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/google/names/names.h"
#include "agents/mail/watch/plans.h"
#include "agents/mail/watch/sort.h"
#include "agents/mail/watch/triage.h"
#include "agents/mail/watch/workers.h"
#include "json/reader.h"
#include "oracle.h"

namespace {

namespace watch = corvane::agents::watch;
using corvane::fuzz::fail;
using Json = nlohmann::ordered_json;

constexpr std::string_view account = "0123456789abcdef0123456789abcdef";

void check_plans(const Json& value, std::string_view input) {
    const auto* plans = value.is_object() && value.contains("plans") ? &value.at("plans") : &value;
    for (const auto& plan : watch::plans_of(plans, account)) {
        if (plan.id == 0) fail("a plan of id 0", input);
        if (!plan.action) {
            if (plan.action.error().empty()) fail("a refusal without a word", input);
            continue;
        }
        const auto* reply = std::get_if<watch::Reply>(&*plan.action);
        if (reply != nullptr && (reply->id.empty() || reply->thread.empty())) fail("a reply without ids", input);
        const auto* modify = std::get_if<watch::Modify>(&*plan.action);
        if (modify != nullptr && (modify->ids.empty() || modify->ids.size() > watch::most_plan_ids))
            fail("a change of too many or no messages", input);
    }
}

void check_sorting(const Json& value, std::string_view input) {
    if (const auto triage = watch::triage_of(&value); triage && triage->words.empty() && !triage->server)
        fail("local triage without words", input);
    const std::vector<std::string> ids = {"a", "b"};
    for (const auto& [id, verdict] : watch::verdicts(value, ids)) {
        if (std::ranges::find(ids, id) == ids.end()) fail("a verdict for another message", input);
        if (!verdict.is_object()) fail("a verdict that is not an object", input);
    }
    const Json body{{"rows", Json::array({Json{{"id", "a"}}, Json{{"id", 3}}, Json{{"id", "b"}}})}};
    if (const auto taken = watch::taken_by(value, body); taken && *taken != ids)
        fail("taken ids that were not posted", input);
}

void check_watch(const Json& value, std::string_view input) {
    const auto names = watch::parse(value);
    if (names.size() > watch::most_watched) fail("more than 16 accounts to watch", input);
    for (auto name = names.begin(); name != names.end(); ++name) {
        if (!corvane::agents::google::valid_local(*name)) fail("an account that is not a local name", input);
        if (std::find(std::next(name), names.end(), *name) != names.end()) fail("an account twice", input);
    }
    watch::Watching watching;
    const auto* settings = value.is_object() && value.contains("settings") ? &value.at("settings") : &value;
    watching.apply(settings);
    if (watching.triage && watching.triage->words.empty() && !watching.triage->server)
        fail("settings of local triage without words", input);
    if (watching.sort_now && !(watching.triage && watching.triage->server))
        fail("a release without the platform sorting", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvane::fuzz::text_of(data, size);
    auto value = corvane::json::parse(input);
    if (!value) return 0;
    check_plans(*value, input);
    check_sorting(*value, input);
    check_watch(*value, input);
    return 0;
}
