#pragma once

// The count of what a stop of marked work signalled, on its own: the
// session keeps it with its end while the stops themselves sit far above.

#include <cstdint>
#include <map>

#include <nlohmann/json_fwd.hpp>

#include "text/words.h"

namespace corvane::agents::marked {

// What a process is stopped as: a server program it runs, or `process` for
// any other program inside a work's folder.
enum class ProcessKind : std::uint8_t {
    node,
    pg_ctl,
    uvicorn,
    redis_server,
    postgres,
    browser,
    asgi_local,
    python,
    process,
};
inline constexpr auto process_kind_words = text::words<ProcessKind>({
    {ProcessKind::node, "node"},
    {ProcessKind::pg_ctl, "pg_ctl"},
    {ProcessKind::uvicorn, "uvicorn"},
    {ProcessKind::redis_server, "redis-server"},
    {ProcessKind::postgres, "postgres"},
    {ProcessKind::browser, "browser"},
    {ProcessKind::asgi_local, "asgi_local"},
    {ProcessKind::python, "python"},
    {ProcessKind::process, "process"},
});

// Kinds in the byte order of their words, the order they are written in.
struct ByWord {
    [[nodiscard]] constexpr bool operator()(ProcessKind left, ProcessKind right) const {
        return process_kind_words.to_word(left) < process_kind_words.to_word(right);
    }
};
using KindCounts = std::map<ProcessKind, std::uint64_t, ByWord>;

// How many processes a stop signalled (a dry run: would have), by kind.
struct Stopped {
    std::uint64_t count = 0;
    KindCounts kinds{};
    friend bool operator==(const Stopped&, const Stopped&) = default;
};
// {"count","kinds"}, the kinds in byte order.
[[nodiscard]] nlohmann::ordered_json to_json(const Stopped& stopped);

}  // namespace corvane::agents::marked
