/*
 * Turns what is known about the desktop's notification settings into one status, and that status
 * into the JSON the pages receive. Two builders make it, one for headless runs and one from the
 * two settings read on the desktop; the latter derives its banner verdict through banners_for().
 * The functions share no state, so they can be called from different threads.
 */
#include "notify/status.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::notify {

// These words go out in the JSON, so a changed spelling changes what the pages receive. The return
// after the switch covers a value outside the enum.
std::string_view to_word(Authorization value) {
    switch (value) {
        case Authorization::unknown: return "unknown";
        case Authorization::not_determined: return "not_determined";
        case Authorization::denied: return "denied";
        case Authorization::authorized: return "authorized";
        case Authorization::provisional: return "provisional";
    }
    return "unknown";
}

std::string_view to_word(Banners value) {
    switch (value) {
        case Banners::unknown: return "unknown";
        case Banners::not_asked: return "not_asked";
        case Banners::blocked: return "blocked";
        case Banners::silent: return "silent";
        case Banners::ok: return "ok";
    }
    return "unknown";
}

std::string_view to_word(AlertStyle value) {
    switch (value) {
        case AlertStyle::unknown: return "unknown";
        case AlertStyle::none: return "none";
        case AlertStyle::banner: return "banner";
        case AlertStyle::alert: return "alert";
    }
    return "unknown";
}

// Permission is weighed before style: denied gives blocked whatever the style. Once allowed, just
// `none` makes banners silent; an unknown style still gives ok.
Banners banners_for(Authorization authorization, AlertStyle alert_style) {
    switch (authorization) {
        case Authorization::unknown: return Banners::unknown;
        case Authorization::not_determined: return Banners::not_asked;
        case Authorization::denied: return Banners::blocked;
        case Authorization::authorized:
        case Authorization::provisional: return alert_style == AlertStyle::none ? Banners::silent : Banners::ok;
    }
    return Banners::unknown;
}

nlohmann::ordered_json to_json(const NotifyStatus& status) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["platform"] = status.platform;
    object["bundled"] = status.bundled;
    object["authorization"] = to_word(status.authorization);
    object["alert_style"] = to_word(status.alert_style);
    object["banners"] = to_word(status.banners);
    object["can_open_settings"] = status.can_open_settings;
    // The key is left out, not set to null, when there is no reason.
    if (status.reason) object["reason"] = *status.reason;
    return object;
}

// Banners are unknown here rather than ok, so host_banner() would not post on this status.
NotifyStatus headless_status() {
    return NotifyStatus{.platform = "linux",
                        .bundled = false,
                        .authorization = Authorization::unknown,
                        .alert_style = AlertStyle::unknown,
                        .banners = Banners::unknown,
                        .can_open_settings = true,
                        .reason = "no bundle identifier"};
}

// Comparing an optional with false is true just for a present false, so an empty value passes as
// allowed. For example (empty, false) gives authorized and none, hence silent, while (false, true)
// gives denied, hence blocked.
NotifyStatus desktop_status(std::optional<bool> app_enabled, std::optional<bool> banners_shown) {
    // An unreadable setting counts as allowing: a desktop without GNOME's
    // settings shows banners by default.
    const auto authorization = app_enabled == false ? Authorization::denied : Authorization::authorized;
    const auto alert_style = banners_shown == false ? AlertStyle::none : AlertStyle::banner;
    return NotifyStatus{.platform = "linux",
                        .bundled = true,
                        .authorization = authorization,
                        .alert_style = alert_style,
                        .banners = banners_for(authorization, alert_style),
                        .can_open_settings = true,
                        .reason = std::nullopt};
}

// The detail is used for gsettings failures; a missing service has a fixed text.
std::string to_message(const ProbeError& error) {
    switch (error.kind) {
        case ProbeError::Kind::no_service: return "no notification service on the session bus";
        case ProbeError::Kind::gsettings: return fmt::format("gsettings: {}", error.detail);
    }
    return error.detail;
}

}  // namespace corvane::notify
