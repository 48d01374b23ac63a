#pragma once

// One heartbeat: the facts of this computer gathered member by member into
// the beat body, one POST, and the answer turned into a parsed reply or a
// typed failure. Also the last beat of a run, "offline", sent at quit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/runtime/inventory/inventory.h"
#include "auth/state.h"
#include "json/reader.h"
#include "machine/owners.h"
#include "machine/reply.h"

namespace corvane::framework {
class App;
}

namespace corvane::machine {

inline constexpr std::string_view heartbeat_path = "/api/corvane/machine/heartbeat";
// The offline beat at quit waits no longer.
inline constexpr std::chrono::seconds goodbye_limit{2};
// Idle this long, the person counts as away.
inline constexpr std::chrono::seconds idle_after{600};

enum class BeatStatus : std::uint8_t { online, offline };
[[nodiscard]] std::string_view wire_word(BeatStatus status);

struct BeatError {
    enum class Kind : std::uint8_t { not_found, unauthorized, failed };
    Kind kind = Kind::failed;
    std::string text{};  // with `failed`
    friend bool operator==(const BeatError&, const BeatError&) = default;
};

struct BeatOutcome {
    BeatReply reply{};
    auth::AuthContext context{};  // the sign-in the beat was sent under
};

// What a beat reports; a member left none is left out of the body.
struct BeatFacts {
    std::string uid{};
    BeatStatus status = BeatStatus::online;
    bool headless = false;
    std::optional<json::Value> setup{};
    std::optional<json::Value> usage{};
    std::optional<std::vector<json::Value>> agents{};
    std::optional<std::vector<json::Value>> agents_over{};
    std::optional<agents::inventory::Inventory> sessions{};
    bool focused = false;
    std::optional<bool> active{};
    bool connected = false;
    std::optional<DiskReading> disk{};
    std::optional<json::Value> resources{};
};

// The members a status carries, in their wire order; an offline body is
// {uid, status, headless}. Setting a member replaces it in place.
[[nodiscard]] json::Value beat_body(const BeatFacts& facts);
void stamp_headless(json::Value& body, bool headless, const std::optional<json::Value>& setup);
void stamp_usage(json::Value& body, std::string_view status, const std::optional<json::Value>& rows);
void stamp_socket(json::Value& body, std::string_view status, bool connected);
void stamp_disk(json::Value& body, std::string_view status, const std::optional<DiskReading>& reading);
void stamp_resources(json::Value& body, std::string_view status, const std::optional<json::Value>& report);

// One beat under the current sign-in. Writes the focus, activity and
// socket flags of the state once the body is built, whatever the outcome.
[[nodiscard]] boost::asio::awaitable<std::expected<BeatOutcome, BeatError>> beat(framework::App& app,
                                                                                 BeatStatus status);

// At quit, on the quit's worker thread: one offline beat per process, only
// after a registration of the current run, within 2 s. Blocks; logs a
// failure and nothing else.
void goodbye(framework::App& app);

}  // namespace corvane::machine
