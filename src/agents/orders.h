#pragma once

// What machine presence and the managed-change gate use of the machine
// orders: the reader of a heartbeat reply's `orders` and which order kinds
// a computer carries out.
// TODO(machine orders): the orders module replaces this reader with its own
// records and owns the list of kinds.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::agents::orders {

// One order as the platform sent it.
struct Order {
    std::string kind{};
    nlohmann::ordered_json value{};  // the whole element
    friend bool operator==(const Order&, const Order&) = default;
};

// The elements of `orders` that are objects with a text `kind`, in order;
// anything else (a missing or non-array member) reads as no orders.
[[nodiscard]] std::vector<Order> parse(const nlohmann::ordered_json& orders);

// Headless computers carry out every kind; a desktop only the folder,
// repository, binding, workspace-account, GitHub and Google kinds.
[[nodiscard]] bool runs_here(std::string_view kind, bool headless);

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::orders
