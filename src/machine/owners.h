#pragma once

// What machine presence asks of the parts that own a beat's facts and a
// good reply's work. One table: the realtime link gets `routes` from the
// same value, so a reader or an entry point both use exists once. An empty
// entry does nothing, an empty reader reads nothing, and an empty fact
// leaves its beat member out.

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/orders/records/records.h"
#include "agents/runtime/inventory/inventory.h"
#include "json/reader.h"
#include "realtime/routing.h"

namespace corvane::auth {
struct AuthContext;
}

namespace corvane::machine {

// A setup report whose fingerprint differs from the last one accepted.
struct SetupReport {
    json::Value report{};
    std::string fingerprint{};
};

// The latest free-space reading of the data volume.
struct DiskReading {
    std::uint64_t free_bytes = 0;
    std::uint64_t total_bytes = 0;
    friend bool operator==(const DiskReading&, const DiskReading&) = default;
};

// What the live sessions' reports after a suspend came to.
struct LiveReports {
    std::uint64_t delivered = 0;
    std::uint64_t failed = 0;
};

struct Owners {
    realtime::Routes routes{};

    // Facts of an online beat.
    std::function<std::optional<json::Value>()> usage{};  // none while the engines' readiness is unknown
    std::function<std::optional<SetupReport>()> setup_report{};
    std::function<void(const std::string& fingerprint)> setup_accepted{};  // under the fence, after a 2xx
    std::function<void()> setup_forget{};                                  // at sign-out
    std::function<std::vector<json::Value>()> declaration{};
    std::function<std::optional<std::vector<json::Value>>()> agents_over{};
    std::function<std::vector<agents::inventory::Parked>()> parked_asks{};
    std::function<std::optional<DiskReading>()> disk{};
    // The resource report in its JSON form; none when it was not made.
    std::function<boost::asio::awaitable<std::optional<json::Value>>()> resources{};
    // How many sessions are live, which sets the re-report's interval; empty
    // counts none.
    std::function<std::uint64_t()> live_sessions{};

    // Readers of a reply's `data` beyond the ones in `routes`.
    std::function<realtime::OwnedRows(const json::Value& agents)> parse_agent_rows{};  // given the array
    std::function<std::vector<std::any>(const json::Value& checks)> parse_energy_checks{};  // at most 32
    std::function<realtime::OwnedRows(const json::Value& data)> parse_report_requests{};
    std::function<realtime::OwnedRows(const json::Value& data)> parse_watch{};

    // A good reply's work, in the order it is handed out (the stops and
    // cancelled requests also reach `routes`).
    std::function<void(std::optional<bool> startup_pending)> set_server_words{};
    // The platform's stopped-work switch; a registration hands it out too.
    std::function<void(bool advertised)> stopped_work{};
    // The rows are none when the reply had no `agents`, which is not an
    // empty list.
    // Awaited: its publication waits for the commit fence.
    std::function<boost::asio::awaitable<void>(const std::optional<realtime::OwnedRows>& rows,
                                               const realtime::OwnedRows& stops, const realtime::OwnedRows& clears)>
        supervisor_on_beat{};
    // Stores the platform's resource-protection switch; answers the value before.
    std::function<bool(bool enforce)> swap_remote_enforce{};
    std::function<void(const std::any& check)> dispatch_energy{};
    std::function<void(const realtime::OwnedRows& requests)> answer_reports{};
    std::function<void(std::uint64_t marker, const auth::AuthContext& context)> helper_writes{};
    std::function<void(const realtime::OwnedRows& accounts, const auth::AuthContext& context)> watch{};
    std::function<void(std::vector<agents::orders::Order> orders, const auth::AuthContext& context)> orders{};
    std::function<void(std::uint64_t marker)> inbox_marker{};

    // After a suspend, before the next beat: one report per live session.
    // Empty reports none.
    std::function<boost::asio::awaitable<LiveReports>()> report_live{};
};

}  // namespace corvane::machine
