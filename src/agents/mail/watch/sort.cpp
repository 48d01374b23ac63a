/*
 * Carries one batch from choice of sorter to saved outcome. sort_batch tries ask_server first when
 * the settings ask for it and goes on to local_sort when that gives nothing; both post rows and
 * read the reply through answered. settle_batch is the separate, later step that writes the
 * outcome into the watch record, and it needs the ids of the same batch. Shared between batches
 * are the sort_unsupported flag, the record lock with its table of written records, and the
 * trouble words kept by triage_said.
 */
#include "agents/mail/watch/sort.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agents/connection/oneshot/run.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/options/state.h"
#include "agents/google/direct.h"
#include "agents/google/gemini_use/gemini_use.h"
#include "agents/inbox/call/call.h"
#include "agents/mail/watch/reading/account.h"
#include "agents/mail/watch/reading/rows.h"
#include "agents/mail/watch/reading/tools.h"
#include "agents/mail/watch/record.h"
#include "agents/mail/watch/state/state.h"
#include "agents/runtime/fields/json_fields.h"
#include <boost/asio/awaitable.hpp>
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "text/overloaded.h"
#include "text/trim.h"
#include "web/text.h"

namespace corvane::agents::watch {

namespace {

namespace asio = boost::asio;

constexpr std::string_view sort_log = "agents::watch";

SortResult failure(std::string_view word) { return SortResult{.outcome = Failed{std::string{word}}}; }

// The bodies of `ids` in one read-only run; empty maps when the run fails.
asio::awaitable<Bodies> bodies_of(framework::App& app, const std::string& account, const auth::AuthContext& context,
                                  std::uint64_t user, std::vector<std::string> ids) {
    if (ids.empty()) co_return Bodies{};
    auto& clock = clock_of(app);
    // The ids move into the callable and the clock is held by reference. That reference stays good
    // across the await because clock_of gives either a clock that outlives the watch state or a
    // static one.
    auto body = [ids = std::move(ids), &clock](google::Mcp& mcp) { return read_bodies(mcp, ids, clock); };
    auto read = co_await google::direct_call(app, account, context.api_base, user, read_only_features(),
                                             std::move(body));
    // Bodies are an extra, so a failed read is not passed on as a failure: the platform's sort
    // goes ahead without them and the local sort keeps its first verdicts.
    if (!read) co_return Bodies{};
    co_return std::move(*read);
}

asio::awaitable<inbox::CallOutcome> post(framework::App& app, std::string_view path, const Json& body,
                                         std::chrono::milliseconds limit) {
    // The attempt owns copies of the path and body, so it can be run again by with_refresh without
    // relying on the caller's arguments.
    inbox::Attempt attempt = [&app, path = std::string{path}, body, limit] {
        return inbox::post_wire(app, path, body, limit);
    };
    co_return co_await inbox::with_refresh(app, std::move(attempt));
}

// What the platform's answer to posted rows says: the ids it took, or the
// refusal, with its plans either way.
enum class Way : bool { server, here };

SortResult answered(const Json& answer, const Json& body, std::string_view account, Way way) {
    auto taken = taken_by(answer, body);
    // Starts out as a refusal that already carries the plans, so the early return below still
    // delivers them.
    SortResult result{.outcome = Failed{"refused"}, .plans = plans_of(fields::member(answer, "plans"), account)};
    if (!taken) return result;
    if (way == Way::server)
        log::info(sort_log, "google watch: account {} sent {} message(s) to Corvane to sort", account, taken->size());
    else
        log::info(sort_log, "google watch: account {} sorted {} message(s)", account, taken->size());
    // Moved out last, because the log lines above still read its size.
    result.outcome = Accepted{std::move(*taken)};
    return result;
}

Json gemini_efforts(framework::App& app) {
    const auto* option_state = app.try_state<options::OptionsState>();
    if (option_state == nullptr) return Json::object();
    const std::string engine{engines::wire_name(engines::EngineId::gemini)};
    // The efforts are turned into JSON inside the callback, so no reference to the learned options
    // leaves it. An engine nothing was learned about gives an empty object, as does an app without
    // the options state.
    return option_state->options.with([&engine](const options::Options& learned) {
        const auto found = learned.by_engine.find(engine);
        return found == learned.by_engine.end() ? Json::object() : options::to_json(found->second.effort_by_model);
    });
}

asio::awaitable<oneshot::Answer> run_job(framework::App& app, const auth::AuthContext& context, std::uint64_t user,
                                         oneshot::Job job) {
    oneshot::RecordScope scope{.record = true, .owner = user, .origin = context.api_base};
    co_return co_await oneshot::run(std::move(job), app, std::move(scope));
}

// Runs the model once over all rows, then a second time over those whose body it wants and could
// be read, and posts the merged verdicts. Failures before the post end the sort with a word,
// except in the second look, which is optional.
asio::awaitable<SortResult> local_sort(Triage triage, framework::App& app, std::string account,
                                       auth::AuthContext context, std::vector<Json> rows, std::uint64_t user) {
    // Blank words can get here: triage_of accepts them when the platform is to sort, and a 404
    // from the platform then brings the batch to this function.
    if (text::trim(triage.words, text::separator_space).empty()) co_return failure("no_words");
    const auto setting = oneshot::purpose_setting(gemini_efforts(app), std::string{sort_model}, triage.effort,
                                                  std::string{sort_effort});
    // Each run gets the whole limit, so with the default of 150 s the two looks may take 300 s
    // together.
    const auto limit = budgets_of(app).triage_job;
    const auto ids = ids_of(rows);
    auto first = co_await run_job(app, context, user, triage_job(setting, triage.words, rows, nullptr, limit));
    if (const auto* word = std::get_if<std::string>(&first)) {
        // A used-up plan is kept apart from other failures, since its known end time lets the
        // batch be held until then.
        if (*word == "quota") co_return SortResult{.outcome = quota_wait(app)};
        co_return failure(*word);
    }
    auto map = verdicts(*std::get<acp::JsonBox>(first), ids);
    auto wanted = bodies_wanted(rows, map);
    if (!wanted.empty()) {
        auto bodies = co_await bodies_of(app, account, context, user, std::move(wanted));
        std::vector<Json> with_bodies;
        // Rows whose body could not be read are left out of the second look, as the model would
        // see nothing new; their first verdicts stand.
        for (auto& row : with_heads(rows, bodies.heads))
            if (const auto* id = id_of(row); id != nullptr && bodies.texts.contains(*id))
                with_bodies.push_back(std::move(row));
        if (!with_bodies.empty()) {
            // Its verdicts overwrite the first ones id by id. If the first look judged a, b and c
            // and the second answers for b alone, b changes while a and c stay. A quota word from
            // this run is ignored like any other failure.
            auto second = co_await run_job(app, context, user,
                                           triage_job(setting, triage.words, with_bodies, &bodies.texts, limit));
            // A failed second look keeps the first verdicts.
            if (const auto* answer = std::get_if<acp::JsonBox>(&second))
                for (auto& [id, verdict] : verdicts(**answer, ids_of(with_bodies))) map[id] = std::move(verdict);
        }
    }
    if (map.empty()) co_return failure("no_verdict");
    auto wire = inbox::wire(app);
    if (!wire) co_return failure(post_word(wire.error()));
    // Built from the full rows, not from with_bodies, so messages judged only in the first look
    // are posted too. Rows with no verdict drop out here and are therefore missing from the
    // accepted ids, which is how settling finds them.
    const auto body = triage_body(wire->machine_uid, account, setting, rows, map);
    auto posted = co_await post(app, triage_path, body, budgets_of(app).triage_post);
    if (!posted) co_return failure(post_word(posted.error()));
    co_return answered(*posted, body, account, Way::here);
}

// The caller must hold record_lock().mutex, since the table of written records is changed here.
void save_settled(const std::filesystem::path& path, const Record& record, durable::FileOps& ops) {
    if (auto saved = record.save(path, ops); !saved) {
        log::warn(sort_log, "google watch: the watch record could not be saved: {}", saved.error().text);
        // Leaves the table as it was, so it does not claim a record that never reached the disk.
        return;
    }
    record_lock().written.insert_or_assign(path, record);
}

}  // namespace

std::atomic<bool>& sort_unsupported() {
    static std::atomic<bool> unsupported{false};
    return unsupported;
}

asio::awaitable<SortResult> sort_batch(Triage triage, framework::App& app, std::string account,
                                       auth::AuthContext context, std::vector<Json> rows, std::uint64_t user) {
    if (triage.server && !sort_unsupported().load()) {
        // Account, context and rows are copied into this call rather than moved, because
        // local_sort needs them if the platform turns out not to sort.
        auto sorted = co_await ask_server(triage, app, account, context, rows, user);
        if (sorted) co_return std::move(*sorted);
    }
    co_return co_await local_sort(std::move(triage), app, std::move(account), std::move(context), std::move(rows),
                                  user);
}

// The settings go unused: the request is built from the rows, their heads and bodies, without the
// user's words.
asio::awaitable<std::optional<SortResult>> ask_server(Triage, framework::App& app, std::string account,
                                                      auth::AuthContext context, std::vector<Json> rows,
                                                      std::uint64_t user) {
    auto bodies = co_await bodies_of(app, account, context, user, server_bodies(rows));
    auto wire = inbox::wire(app);
    if (!wire) co_return failure(post_word(wire.error()));
    const auto body = sort_body(wire->machine_uid, account, with_heads(rows, bodies.heads), bodies.texts);
    auto posted = co_await post(app, sort_path, body, budgets_of(app).sort_post);
    if (posted)
        co_return answered(*posted, body, account, Way::server);
    // 404 alone means that the platform does not sort. Any other error fails this batch without
    // falling back, so a passing fault does not move the account's sorting to this computer.
    if (posted.error().status != 404)
        co_return failure(post_word(posted.error()));
    // exchange gives the old value, so when several batches meet the 404 at once, one of them logs
    // it. Each still returns nothing and is sorted here.
    if (!sort_unsupported().exchange(true))
        log::warn(sort_log,
                  "google watch: Corvane does not sort mail itself yet; this computer sorts it until the app restarts");
    co_return std::nullopt;
}

Verdicts verdicts(const Json& answer, const std::vector<std::string>& ids) {
    Verdicts out;
    const auto* rows = fields::member(answer, "rows");
    if (rows == nullptr || !rows->is_array()) return out;
    for (const auto& row : *rows) {
        const auto* id = fields::text_member(row, "id");
        // The model may invent ids; those outside the batch are dropped so that they cannot be
        // posted.
        if (id == nullptr || std::ranges::find(ids, *id) == ids.end()) continue;
        // try_emplace keeps the first row for an id. With ids a and b, an answer holding a, a, c
        // yields the first a and nothing else. An answer without a rows array yields an empty map.
        out.try_emplace(*id, row);
    }
    return out;
}

std::expected<std::vector<std::string>, std::string_view> taken_by(const Json& answer, const Json& body) {
    const auto* accepted = fields::member(answer, "accepted");
    // The count serves as the sign of acceptance and is not compared with the rows. The ids come
    // from the posted body, so an answer of 2 to a body of three rows gives three ids.
    if (accepted == nullptr || !accepted->is_number_integer() || !fields::whole(accepted))
        return std::unexpected(std::string_view{"refused"});
    std::vector<std::string> ids;
    if (const auto* rows = fields::member(body, "rows"); rows != nullptr && rows->is_array())
        for (const auto& row : *rows)
            if (const auto* id = id_of(row)) ids.push_back(*id);
    return ids;
}

namespace {

using Stopped = std::function<bool()>;

// A quota pause holds the batch's messages until it ends.
void hold_for_quota(const std::filesystem::path& path, std::string_view account, const std::vector<std::string>& ids,
                    const Quota& pause, durable::FileOps& ops, const Stopped& stopped_now) {
    {
        std::lock_guard lock{record_lock().mutex};
        // Leaves the whole function, so the trouble word below stays untouched as well.
        if (stopped_now()) return;
        if (auto record = Record::read(path, ops)) {
            // Takes the later of the two times, so a pause never shortens a wait: with next_at
            // 1000 and a pause until 700, the entry stays at 1000. The entries are not passed to
            // settle, unlike after a failure.
            for (auto& entry : record->pending)
                if (const auto* id = id_of(entry.row); id != nullptr && std::ranges::find(ids, *id) != ids.end())
                    entry.next_at = std::max(entry.next_at, pause.until);
            save_settled(path, *record, ops);
        }
    }
    // Outside the block, so the record lock is released before the triage table's lock is taken.
    // The word is stored without a log line; a later, different word then counts as a change.
    static_cast<void>(triage_said(account, "quota"));
}

// Settles the batch: `taken` holds the accepted verdicts, none when the
// sort failed with `failed_word`.
void settle_sorted(const std::filesystem::path& path, std::string_view account, const std::vector<std::string>& ids,
                   const Accepted* taken, std::string_view failed_word, std::int64_t now, durable::FileOps& ops,
                   const Stopped& stopped_now) {
    std::optional<std::int64_t> shortest;
    {
        std::lock_guard lock{record_lock().mutex};
        if (stopped_now()) return;
        if (auto record = Record::read(path, ops)) {
            // A named empty list lets the choice below bind to either vector by reference, without
            // a copy.
            const std::vector<std::string> none;
            // A failed sort settles the same ids with none taken. The wait that comes back is in
            // seconds; it is empty when nothing is left to try again.
            shortest = record->settle(ids, taken != nullptr ? taken->ids : none, now);
            save_settled(path, *record, ops);
        }
    }
    std::optional<std::string_view> word;
    if (taken != nullptr) {
        // An accepted post can still leave messages waiting, and that counts as trouble. With none
        // waiting, the word stays empty and clears what was stored before.
        if (shortest) word = "no_verdict";
    } else {
        word = failed_word;
    }
    // The same word twice running gives false, so an account that keeps failing for one reason is
    // logged once, not at each retry.
    if (!triage_said(account, word)) return;
    // Rounds up to whole minutes: 60 s gives 1 and 61 s gives 2, so a short wait is not shown as
    // 0.
    const auto minutes = shortest ? (*shortest + 59) / 60 : 0;
    if (taken != nullptr) {
        // Reached when an earlier trouble has just cleared; there is nothing to warn about.
        if (!shortest) return;
        // Sizes are unsigned, so the comparison keeps the subtraction from wrapping. Five ids with
        // three taken leave 2.
        const auto missing = ids.size() > taken->ids.size() ? ids.size() - taken->ids.size() : 0;
        log::warn(sort_log, "google watch: account {} got no verdict for {} message(s); they try again in {} min",
                  account, missing, minutes);
    } else if (shortest) {
        log::warn(sort_log, "google watch: account {} was not sorted ({}); it tries again in {} min", account, *word,
                  minutes);
    } else {
        log::warn(sort_log, "google watch: account {} was not sorted ({}); nothing is held to try again", account,
                  *word);
    }
}


}  // namespace

// Each kind of outcome has its own path: a quota pause moves the retry times itself, while
// accepted and failed batches go through settle. A null stop flag means the work is never called
// off.
void settle_batch(const std::filesystem::path& path, std::string_view account, const std::vector<std::string>& ids,
                  const Sorted& outcome, std::int64_t now, durable::FileOps& ops, const std::atomic<bool>* stopped) {
    // Read under the lock the stop is set under: a record read after it may
    // already be gone from the disk, and its save would bring it back.
    const Stopped stopped_now = [stopped] { return stopped != nullptr && stopped->load(); };
    std::visit(text::overloaded{
                   [&](const Quota& pause) { hold_for_quota(path, account, ids, pause, ops, stopped_now); },
                   [&](const Accepted& taken) {
                       settle_sorted(path, account, ids, &taken, {}, now, ops, stopped_now);
                   },
                   [&](const Failed& failed) {
                       settle_sorted(path, account, ids, nullptr, failed.word, now, ops, stopped_now);
                   },
               },
               outcome);
}

// A pause can be given only when there is a data folder and the quota file shows one in force.
// Otherwise the outcome is an ordinary failure, which takes the normal retry path instead of a
// hold until a set time.
Sorted quota_wait(framework::App& app) {
    if (const auto data_dir = data_dir_of(app))
        if (auto pause = gemini_use::paused(gemini_use::quota_file(*data_dir), unix_now(app)))
            return Quota{pause->until};
    return Failed{"quota"};
}

}  // namespace corvane::agents::watch
