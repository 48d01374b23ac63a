#pragma once

// Start attempts that answer a script, one result each, for the tests of
// what runs attempts one after another.

#include <deque>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agents/commands/launch/attempts/admitted_start.h"

namespace corvane::agents::commands::testing {

// The next scripted result; an attempt beyond the script fails the test.
inline boost::asio::awaitable<AttemptResult> next_scripted(std::deque<AttemptResult>& script) {
    if (script.empty()) {
        ADD_FAILURE() << "an attempt beyond the script";
        co_return std::unexpected(model_selection::StartFailure{"unscripted"});
    }
    AttemptResult next = std::move(script.front());
    script.pop_front();
    co_return next;
}

}  // namespace corvane::agents::commands::testing
