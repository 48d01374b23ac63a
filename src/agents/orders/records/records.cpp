/*
 * Reads orders out of a heartbeat reply, decides from the ledger what each one needs, and turns
 * the ledger to and from its file's bytes. An order passes through `step`, `begin`, `answer` and
 * `finish`, which change only the map in memory, so the caller saves between them. `step` goes by
 * the entry's presence, its answer and the running ids, not by its state. One malformed order is
 * dropped alone, while one bad ledger entry rejects the whole file.
 */
#include "agents/orders/records/records.h"

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "agents/orders/records/text.h"
#include "agents/signin/local_secrets/cut.h"
#include "json/fields.h"
#include "json/reader.h"
#include "log/log.h"
#include "text/trim.h"
#include "text/words.h"

namespace corvane::agents::orders {

namespace {

constexpr std::string_view log_target = "orders";

// The result points into `object` and lasts no longer than it. A key that holds null gives a
// pointer to a null value, not nullptr, so callers test `is_null` apart.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string person_name(const Json* name) {
    if (name == nullptr || !name->is_string()) return {};
    std::string kept;
    std::size_t chars = 0;
    for_each_char(name->get_ref<const std::string&>(), [&](std::string_view one, char32_t c) {
        // Control characters are skipped before the count and use up none of the 80.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
        if (chars == most_name_chars) return false;
        kept.append(one);
        ++chars;
        return true;
    });
    return std::string{text::trim(kept, text::separator_space)};
}

std::optional<Order> read_order(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto id = count_of(member(element, "id"));
    if (!id || *id == 0) return std::nullopt;
    const auto* kind = member(element, "kind");
    if (kind == nullptr || !kind->is_string()) return std::nullopt;
    Order order{.id = *id, .kind = order_kind_of(kind->get_ref<const std::string&>())};
    if (const auto* args = member(element, "args")) order.args = *args;
    // Absent and null both mean no workspace, but a present 0, -3 or "5" drops the whole order.
    if (const auto* workspace = member(element, "workspace"); workspace != nullptr && !workspace->is_null()) {
        const auto group = count_of(workspace);
        if (!group || *group == 0) return std::nullopt;
        order.workspace = *group;
    }
    if (const auto* by = member(element, "by"); by != nullptr && !by->is_null()) {
        if (!by->is_object()) return std::nullopt;
        const auto person = count_of(member(*by, "id"));
        if (!person || *person == 0) return std::nullopt;
        order.by = By{.id = *person, .name = person_name(member(*by, "name"))};
    }
    return order;
}

constexpr auto state_words = text::words<State>({{State::applying, "applying"}, {State::done, "done"}});

// {"ok", "result"?, "error"?}: a null result or error reads as none.
constexpr json::Fields answer_fields{json::field<&Answer::ok>("ok"),
                                     json::field<&Answer::result>("result", json::Presence::omit_when_empty),
                                     json::field<&Answer::error>("error", json::Presence::omit_when_empty)};

std::expected<Answer, json::Error> read_answer(const Json& value) {
    return answer_fields.read<Answer>(value, "struct Answer");
}

// A ledger entry that breaks any of these rules makes the whole file
// unreadable; unknown keys are skipped.
constexpr json::Fields entry_fields{
    json::enum_field<&Entry::state, state_words>("state"),
    json::word_field<&Entry::kind, order_kind_words>("kind"),
    json::field<&Entry::at>("at"),
    json::field<&Entry::from_version>("from_version", json::Presence::omit_when_empty),
    json::value_field<&Entry::answer, read_answer, to_json>("answer", json::Presence::omit_when_empty),
};

// The whole text must be digits that fit 64 bits: "12x" stops before its end and is refused.
// Leading zeros pass, so "007" gives 7.
std::optional<std::uint64_t> decimal_id(std::string_view text) {
    std::uint64_t id = 0;
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return id;
}

}  // namespace

std::vector<Order> parse(const Json& reply) {
    std::vector<Order> out;
    const auto* orders = member(reply, "orders");
    if (orders == nullptr || !orders->is_array()) return out;
    for (const auto& element : *orders) {
        if (auto order = read_order(element)) out.push_back(std::move(*order));
    }
    return out;
}

Answer Answer::success(Json result) { return Answer{.ok = true, .result = std::move(result)}; }

Answer Answer::refused(std::string_view code) { return Answer{.ok = false, .error = std::string{code}}; }

Answer Answer::failed(std::string_view detail) {
    // Hiding comes before cutting, since a value cut in half might no longer be recognised. The 8
    // characters of "failed: " count toward the 500.
    return Answer{.ok = false, .error = local_secrets::scrub_then_cut("failed: " + std::string{detail}, most_failure_chars)};
}

Json to_json(const Answer& answer) { return answer_fields.write(answer); }

Answer interrupted(const Entry& entry, std::string_view version) {
    if (entry.kind == OrderKind::app_update_install && entry.from_version && *entry.from_version != version)
        return Answer::success(Json{{"version", version}});
    return Answer::refused("interrupted");
}

std::string to_bytes(const Ledger& ledger) {
    // The frame is written piece by piece around each entry's own dump:
    // building one JSON tree of a full ledger looks each new id up among the
    // ones before.
    std::string bytes = R"({"orders":{)";
    bool first = true;
    for (const auto& [id, entry] : ledger.orders) {
        if (!first) bytes += ',';
        first = false;
        bytes += fmt::format(R"("{}":)", id);
        bytes += entry_fields.write(entry).dump();
    }
    bytes += "}}";
    return bytes;
}

std::optional<Ledger> from_bytes(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Ledger ledger;
    const auto* orders = member(*parsed, "orders");
    // An object without `orders` is an empty ledger, not an unreadable one.
    if (orders == nullptr) return ledger;
    if (!orders->is_object()) return std::nullopt;
    for (const auto& [key, value] : orders->items()) {
        const auto id = decimal_id(key);
        auto entry = entry_fields.read<Entry>(value, "struct Entry");
        // Two different keys can name one id, as "7" and "007" do; the file is then refused rather
        // than one entry chosen.
        if (!id || !entry || ledger.orders.contains(*id)) return std::nullopt;
        ledger.orders.emplace(*id, std::move(*entry));
    }
    return ledger;
}

std::expected<Ledger, LoadError> Ledger::load(const std::filesystem::path& path, durable::FileOps& ops) {
    auto bytes = durable::read(path, ops);
    if (!bytes) {
        if (bytes.error().kind == durable::ErrorKind::not_found) return Ledger{};
        return std::unexpected(LoadError{std::move(bytes.error())});
    }
    if (auto ledger = from_bytes(*bytes)) return std::move(*ledger);
    log::warn(log_target, "orders: the order ledger did not parse; starting a new one");
    // The old bytes are moved away before an empty ledger is given, as the next save would replace
    // them.
    if (ops.rename(path, durable::with_suffix(path, ".unreadable")) != 0)
        return std::unexpected(LoadError{durable::IoError::from_errno(errno)});
    return Ledger{};
}

std::expected<void, durable::IoError> Ledger::save(const std::filesystem::path& path, durable::FileOps& ops) const {
    // The first save may come before the folder exists.
    if (ops.create_directories(path.parent_path()) != 0) return std::unexpected(durable::IoError::from_errno(errno));
    return durable::write_atomic(path, to_bytes(*this), durable::Private::yes, ops);
}

void Ledger::prune(std::uint64_t now) {
    std::erase_if(orders, [now](const auto& item) {
        const std::uint64_t at = item.second.at;
        // The guard keeps the unsigned subtraction from wrapping: with `now` 100 and `at` 160 the
        // age is 0 and the entry stays. Recorded at 1,000, an entry stays at 87,399 and goes at
        // 87,400.
        return (now > at ? now - at : 0) >= entry_lifetime_secs;
    });
}

// Replaces any entry under the same id, its answer included. The caller must save before the order
// runs, or a restart would find no trace of it.
void Ledger::begin(const Order& order, std::uint64_t at, std::string_view version) {
    orders[order.id] = Entry{
        .state = State::applying,
        .kind = order.kind,
        .at = at,
        .from_version = order.kind == OrderKind::app_update_install ? std::optional<std::string>{version} : std::nullopt,
    };
}

Step Ledger::step(const Order& order, const std::set<std::uint64_t>& running, std::string_view version) const {
    const auto found = orders.find(order.id);
    if (found == orders.end()) return Step{.kind = Step::Kind::fresh};
    // A stored answer comes first, so it is posted again without a second run. The running ids are
    // checked next, because an order still at work also has no answer yet and would otherwise be
    // taken for interrupted.
    if (found->second.answer) return Step{.kind = Step::Kind::answer, .answer = *found->second.answer};
    if (running.contains(order.id)) return Step{.kind = Step::Kind::running};
    return Step{.kind = Step::Kind::answer, .answer = interrupted(found->second, version)};
}

// Leaves the state at applying, since the platform has not accepted the answer yet. An id without
// an entry is ignored.
void Ledger::answer(std::uint64_t id, const Answer& answer) {
    if (const auto found = orders.find(id); found != orders.end()) found->second.answer = answer;
}

void Ledger::finish(std::uint64_t id, std::uint64_t at, const text::OpenWord<OrderKind>& kind, const Answer& answer) {
    // An existing entry keeps its own time, kind and starting version; `at` and `kind` serve only
    // an entry made here.
    auto [found, fresh] = orders.try_emplace(id, Entry{.kind = kind, .at = at});
    static_cast<void>(fresh);
    found->second.state = State::done;
    // Only a success is stripped; a refused mail read keeps its error. Until this point the entry
    // holds the whole answer, so that it can be posted again.
    const bool stripped = answer.ok && facts_of(kind).success == SuccessKept::stripped;
    found->second.answer = stripped ? Answer::success() : answer;
}

}  // namespace corvane::agents::orders
