#pragma once

// The person's systemd user manager over the session bus: one shared
// connection for the process, and the manager calls resource protection
// makes, each bounded by `call_limit`. Every operation blocks its thread:
// call them on the blocking pool, never on a runtime worker. Nothing here
// logs; a failure is a text the caller words.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::agents::resources::linux {

// One unit property value: sent as au, s or t.
struct Prop {
    std::variant<std::vector<std::uint32_t>, std::string, std::uint64_t> value;

    [[nodiscard]] static Prop list(std::vector<std::uint32_t> numbers) { return Prop{std::move(numbers)}; }
    [[nodiscard]] static Prop text(std::string text) { return Prop{std::move(text)}; }
    [[nodiscard]] static Prop number(std::uint64_t number) { return Prop{number}; }
    friend bool operator==(const Prop&, const Prop&) = default;
};
using Props = std::vector<std::pair<std::string, Prop>>;

namespace platform {

inline constexpr auto call_limit = std::chrono::seconds(2);

// A shared handle to the session-bus connection; copies are cheap.
class Connection {
public:
    struct Impl;
    explicit Connection(std::shared_ptr<Impl> impl) : impl_{std::move(impl)} {}
    [[nodiscard]] Impl& impl() const { return *impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

// The open connection, opened on first use and again once found closed;
// "session bus: {}" when it cannot be opened within `call_limit`.
[[nodiscard]] std::expected<Connection, std::string> connection();

// The manager's methods; an error text is "{method}: {why}", or
// "{method}: no answer in 2s" when the limit passed first.
[[nodiscard]] std::optional<std::string> get_text(const Connection& bus, const std::string& path,
                                                  const std::string& interface, const std::string& property);
[[nodiscard]] std::optional<std::string> unit_path(const Connection& bus, const std::string& unit);
[[nodiscard]] std::expected<void, std::string> start_unit(const Connection& bus, const std::string& unit,
                                                          const Props& properties);
// Runtime-only: no unit file is written.
[[nodiscard]] std::expected<void, std::string> set_unit_properties(const Connection& bus, const std::string& unit,
                                                                   const Props& properties);
// The names of the units matching `pattern`, in any state.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> list_units(const Connection& bus,
                                                                              const std::string& pattern);
[[nodiscard]] std::expected<void, std::string> stop_unit(const Connection& bus, const std::string& unit);
// StopUnit, then ResetFailedUnit whatever the stop gave; both outcomes dropped.
void release(const std::string& unit);
// SIGKILL to every process of the unit.
[[nodiscard]] std::expected<void, std::string> kill(const std::string& unit);

}  // namespace platform
}  // namespace corvane::agents::resources::linux
