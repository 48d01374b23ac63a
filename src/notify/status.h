#pragma once

// What the desktop allows this program's notifications, as the pages see it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::notify {

// Full vocabularies in declaration order: the pages' contract, also where
// this desktop never produces a word.
enum class Authorization { unknown, not_determined, denied, authorized, provisional };
enum class Banners { unknown, not_asked, blocked, silent, ok };
enum class AlertStyle { unknown, none, banner, alert };

[[nodiscard]] std::string_view to_word(Authorization value);
[[nodiscard]] std::string_view to_word(Banners value);
[[nodiscard]] std::string_view to_word(AlertStyle value);

// The banners value always follows from the other two.
[[nodiscard]] Banners banners_for(Authorization authorization, AlertStyle alert_style);

struct NotifyStatus {
    std::string platform = "linux";
    bool bundled = true;
    Authorization authorization = Authorization::unknown;
    AlertStyle alert_style = AlertStyle::unknown;
    Banners banners = Banners::unknown;
    bool can_open_settings = true;
    std::optional<std::string> reason{};

    friend bool operator==(const NotifyStatus&, const NotifyStatus&) = default;
};

// Keys in the order of the reply and the event; "reason" only when present.
[[nodiscard]] nlohmann::ordered_json to_json(const NotifyStatus& status);

[[nodiscard]] NotifyStatus headless_status();
// From GNOME's two settings, each true, false or unknown (empty).
[[nodiscard]] NotifyStatus desktop_status(std::optional<bool> app_enabled, std::optional<bool> banners_shown);

// A failed probe; the recorded status is left as it was.
struct ProbeError {
    enum class Kind { no_service, gsettings };
    Kind kind;
    std::string detail{};  // gsettings: the failed background task's error
};
[[nodiscard]] std::string to_message(const ProbeError& error);

}  // namespace corvane::notify
