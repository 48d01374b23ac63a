#pragma once

// What a brief of a mail is written from: the reads of the mail read order,
// kept in memory for 15 minutes in a compact, cleaned form, and their plain
// text for the model. Nothing here touches the disk or the network.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvane::rt {
class Clock;
}

namespace corvane::agents::brief {

using Json = nlohmann::ordered_json;

inline constexpr std::chrono::seconds read_keep_time{900};
inline constexpr std::size_t most_kept_reads = 32;
inline constexpr std::size_t most_body_chars = 12'000;
inline constexpr std::size_t most_doc_chars = 6'000;

// Kept reads by (account, message id), on the monotonic clock. After every
// `keep` that stores a read, none is 900 s old and there are at most 32.
class Reads {
public:
    using Instant = std::chrono::steady_clock::time_point;

    void keep(std::string account, std::string message, const Json& read, Instant now);
    [[nodiscard]] std::optional<Json> get(std::string_view account, std::string_view message, Instant now) const;
    void forget(std::string_view account);
    [[nodiscard]] std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        Instant kept_at;
        Json read;
    };
    std::map<std::pair<std::string, std::string>, Entry, std::less<>> entries_;
};

// The process's kept reads; the map is made by the first `keep`.
struct ReadStore {
    std::mutex mutex;
    std::optional<Reads> reads{};  // guarded by mutex
};
[[nodiscard]] ReadStore& READS();

void keep(std::string account, std::string message, const Json& read, const rt::Clock& clock);
[[nodiscard]] std::optional<Json> kept(std::string_view account, std::string_view message, const rt::Clock& clock);
void forget(std::string_view account);

// The compact form of a mail read; none without a "message" object.
[[nodiscard]] std::optional<Json> text_only(const Json& read);

struct Cleaned {
    std::string text;
    bool cut = false;
    friend bool operator==(const Cleaned&, const Cleaned&) = default;
};
// Line breaks made LF, controls dropped, at most one empty line in a row,
// trimmed, at most `most` characters.
[[nodiscard]] Cleaned clean(std::string_view text, std::size_t most);
// "Name <email>", the one that is there, or "(unknown)".
[[nodiscard]] std::string who(const Json& person);
enum class DocIds : bool { without, with };
// The plain text of a kept read, each linked document's id named or not.
[[nodiscard]] std::string email_text(const Json& kept, DocIds ids);

}  // namespace corvane::agents::brief
