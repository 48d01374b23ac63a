#pragma once

// The pop-out windows a page opens: one per session, per work item and per
// mockup, and the one call window. A command for an open pop-out brings it
// to the front; otherwise it builds a new shell window. Commands run as
// tasks on the runtime; one at a time holds the opening lock from the
// window look-up to its end.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/app.h"
#include "framework/window.h"
#include "popout/app_document.h"
#include "popout/states.h"

namespace corvane::popout {

// The pure checks of the call and mockup commands, in their order; the
// first refusal text, or none. `calls`/`mockups` null: not registered.
[[nodiscard]] std::optional<std::string> refuse_call(const CallsState* calls, bool quitting, std::string_view caller,
                                                     std::uint64_t room, std::string_view nonce);
[[nodiscard]] std::optional<std::string> refuse_mockup(const MockupState* mockups, bool quitting,
                                                       std::string_view caller, std::uint64_t group,
                                                       std::uint64_t mockup);

// The pages of the session and item windows: embedded paths, or the page
// resolved against an outside document with the route as its fragment.
[[nodiscard]] framework::Document item_window_url(const AppDocument& document, std::uint64_t group,
                                                  std::uint64_t item);
[[nodiscard]] framework::Document session_window_url(const AppDocument& document, std::uint64_t group,
                                                     std::string_view sid);

// Through the agent side's AppSessions; false while it has none.
[[nodiscard]] bool session_known(const framework::App& app, std::string_view sid);

// Success: the reply word ("opened" or "focused") for the call and mockup
// windows, none for the others. Failure: the text the page gets.
using OpenOutcome = std::expected<std::optional<std::string>, std::string>;

[[nodiscard]] boost::asio::awaitable<OpenOutcome> open_session_window(framework::App& app, std::string caller,
                                                                      std::uint64_t group, std::string sid,
                                                                      bool replace);
[[nodiscard]] boost::asio::awaitable<OpenOutcome> open_item_window(framework::App& app, std::uint64_t group,
                                                                   std::uint64_t item);
[[nodiscard]] boost::asio::awaitable<OpenOutcome> open_call_window(framework::App& app, std::string caller,
                                                                   std::uint64_t room, std::string nonce);
[[nodiscard]] boost::asio::awaitable<OpenOutcome> open_mockup_window(framework::App& app, std::string caller,
                                                                     std::uint64_t group, std::uint64_t mockup);

}  // namespace corvane::popout
