#pragma once

// The mail brief order: one background task per order reads the message
// (or takes its kept read), has a one-shot model run write the brief, the
// answer or the reply, and answers the order later with the result or a
// failure word. Nothing is written to disk.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/mail/watch/brief/ask/ask.h"
#include "auth/state.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::brief {

inline constexpr std::string_view brief_model = "gemini-3.8-flash";
inline constexpr std::chrono::seconds brief_limit{60};

// The word posted for the failure word of a mail read or a model run.
[[nodiscard]] std::string_view refusal(std::string_view word);

// The mail read of one message: the read object, or its failure word.
using MailRead = std::function<boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>>(
    framework::App& app, auth::AuthContext context, std::string account, std::string message)>;

// Starts the brief's task on the runtime, detached, and returns at once; the
// task answers the order through `answer_later`. `read` reads the message
// when no read of it is kept. The caller has checked that the program is
// not headless and that the account is connected here for this person.
void begin(framework::App& app, std::uint64_t order, Ask ask, auth::AuthContext context, MailRead read);

}  // namespace corvane::agents::brief
