#pragma once

// The orders a heartbeat reply carries, their answers, and the ledger file
// "headless/orders.json" that makes each order apply once: an order is
// recorded as applying before it runs and as done once the platform has
// accepted its answer. Entries live 86,400 s.
//
// Nothing here saves by itself except `Ledger::save`. The ledger has no
// lock: only the holder of the orders worker's permit loads and saves it.
// `load` and `save` block on file I/O; call them on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/orders/records/kind.h"
#include "durable/durable.h"
#include "text/words.h"

namespace corvane::agents::orders {

using Json = nlohmann::ordered_json;

inline constexpr std::uint64_t entry_lifetime_secs = 86'400;
inline constexpr std::size_t most_name_chars = 80;
inline constexpr std::size_t most_failure_chars = 500;

struct By {
    std::uint64_t id = 0;  // never 0
    std::string name{};    // at most 80 characters, no control characters, trimmed
    friend bool operator==(const By&, const By&) = default;
};

struct Order {
    std::uint64_t id = 0;  // never 0
    text::OpenWord<OrderKind> kind{};
    Json args{};  // null when the order had none
    std::optional<std::uint64_t> workspace{};
    std::optional<By> by{};
    friend bool operator==(const Order&, const Order&) = default;
};

// The reply's `orders` in reply order; malformed elements are skipped
// silently, and a missing or non-array member carries none.
[[nodiscard]] std::vector<Order> parse(const Json& reply);

struct Answer {
    bool ok = false;
    std::optional<Json> result{};
    std::optional<std::string> error{};
    friend bool operator==(const Answer&, const Answer&) = default;

    [[nodiscard]] static Answer success(Json result = Json::object());
    [[nodiscard]] static Answer refused(std::string_view code);
    // "failed: {detail}" with every known value hidden (the detail may quote
    // an engine), the whole then cut to its first 500 characters.
    [[nodiscard]] static Answer failed(std::string_view detail);
};

// {"ok", "result"?, "error"?}
[[nodiscard]] Json to_json(const Answer& answer);

enum class State : std::uint8_t { applying, done };

struct Entry {
    State state = State::applying;
    text::OpenWord<OrderKind> kind{};
    std::uint64_t at = 0;  // Unix seconds when recorded
    std::optional<std::string> from_version{};  // only for "app_update_install"
    std::optional<Answer> answer{};
    friend bool operator==(const Entry&, const Entry&) = default;
};

// The answer of an order found applying without an answer and not running:
// for an update begun at another version the running version, else
// "interrupted".
[[nodiscard]] Answer interrupted(const Entry& entry, std::string_view version);

// What to do with an order of a new beat.
struct Step {
    enum class Kind : std::uint8_t { fresh, answer, running };
    Kind kind = Kind::fresh;
    Answer answer{};  // for Kind::answer: post this
};

// Why the ledger file could not be read; the file is then left as it is
// and must not be saved over, since it may hold a whole record.
struct LoadError {
    durable::IoError error;
};

struct Ledger {
    std::map<std::uint64_t, Entry> orders{};
    friend bool operator==(const Ledger&, const Ledger&) = default;

    // A missing file is an empty ledger. A file that does not parse is set
    // aside as "orders.json.unreadable" with a warning and an empty ledger
    // is given; it would never heal, and refusing it would stop every order
    // for good. Any other read error, or a failed set-aside, is an error.
    [[nodiscard]] static std::expected<Ledger, LoadError> load(const std::filesystem::path& path,
                                                               durable::FileOps& ops = durable::system_ops());
    // Compact, owner-only, replacing the whole file.
    [[nodiscard]] std::expected<void, durable::IoError> save(const std::filesystem::path& path,
                                                             durable::FileOps& ops = durable::system_ops()) const;

    // Drops every entry 86,400 s old or older; a future entry stays.
    void prune(std::uint64_t now);
    void begin(const Order& order, std::uint64_t at, std::string_view version);
    [[nodiscard]] Step step(const Order& order, const std::set<std::uint64_t>& running,
                            std::string_view version) const;
    void answer(std::uint64_t id, const Answer& answer);
    // A missing entry is recreated done. The results of the mail and
    // calendar reads are not kept: a success is stored with an empty result.
    void finish(std::uint64_t id, std::uint64_t at, const text::OpenWord<OrderKind>& kind, const Answer& answer);
};

// {"orders":{"<id>":{entry},…}}, compact, ids ascending.
[[nodiscard]] std::string to_bytes(const Ledger& ledger);
// The strict reading of a ledger file's bytes; none when they do not parse.
[[nodiscard]] std::optional<Ledger> from_bytes(std::string_view bytes);

}  // namespace corvane::agents::orders
