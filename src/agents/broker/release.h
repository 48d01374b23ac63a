#pragma once

// The platform's release of a granted secret to a session's tools.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/signin/local_secrets/tools.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::broker {

// The value, or the refusal word: "terminal", "signed_out", "unreachable",
// "refused" or the platform's own lower-case word.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> release_secret(framework::App& app,
                                                                                             std::string sid,
                                                                                             std::string name);

class AppRelease final : public local_secrets::Release {
public:
    explicit AppRelease(framework::App& app) : app_{app} {}
    boost::asio::awaitable<std::expected<std::string, std::string>> release(std::string sid, std::string name) override {
        return release_secret(app_, std::move(sid), std::move(name));
    }

private:
    framework::App& app_;
};

}  // namespace corvane::agents::broker
