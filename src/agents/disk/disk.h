#pragma once

// What the program knows of the free space on the volume of its data
// folder, and the one way it reads a volume. The free-space watch is the
// only writer of the state; the heartbeat, the sessions and the clean-up
// steps read it. Sizes are bytes; "GB" in texts is 10^9 bytes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Clock;
}

namespace corvane::agents::disk {

struct Reading {
    std::uint64_t free_bytes = 0;   // available to an unprivileged user
    std::uint64_t total_bytes = 0;  // the file system's size
    friend bool operator==(const Reading&, const Reading&) = default;
};

// 10 %, 5 % and 2 % of the volume, capped at 100, 50 and 20 GB.
struct Thresholds {
    std::uint64_t warn = 0;
    std::uint64_t low = 0;
    std::uint64_t floor = 0;
    friend bool operator==(const Thresholds&, const Thresholds&) = default;
};
[[nodiscard]] Thresholds thresholds_for(std::uint64_t total_bytes);

enum class NoticeLevel : std::uint8_t { none = 0, warn = 1, clean = 2 };

struct Notice {
    std::uint64_t generation = 0;  // grows by one with each new notice
    NoticeLevel level = NoticeLevel::none;
    friend bool operator==(const Notice&, const Notice&) = default;
};

struct FloorState {
    bool held = false;     // the floor hold is on
    bool told = false;     // the "Agents stopped" banner went out during this hold
    bool cleaned = false;  // the housekeeping pass ran during this hold
    friend bool operator==(const FloorState&, const FloorState&) = default;
};

struct Latest {
    Reading reading;
    Thresholds thresholds;
    friend bool operator==(const Latest&, const Latest&) = default;
};

// The volume of `path`, or none when the path holds a NUL byte or
// statvfs fails.
[[nodiscard]] std::optional<Reading> read(const std::filesystem::path& path);

// "12.3": the byte count over 10^9 with one decimal.
[[nodiscard]] std::string gb_one_decimal(std::uint64_t bytes);
// Rounded down; 0 for a volume of size 0.
[[nodiscard]] std::uint64_t percent_free(std::uint64_t free_bytes, std::uint64_t total_bytes);
// What a session tells its agent before the next turn while space is low.
[[nodiscard]] std::string notice_text(std::uint64_t free_bytes, std::uint64_t total_bytes);

// Each part has its own mutex, held only for a few reads or writes. Where
// two are held together: warned_at before cleanup_at, notice before latest.
class DiskState {
public:
    [[nodiscard]] std::optional<Reading> latest() const;
    [[nodiscard]] bool held() const;
    void note_cleaned();
    // The current generation and text while the level is warn or clean and
    // a reading is there; none otherwise.
    [[nodiscard]] std::optional<std::pair<std::uint64_t, std::string>> disk_notice() const;

    // The watch's writes.
    void set_latest(Latest latest);
    [[nodiscard]] Notice notice() const;
    void set_notice(Notice notice);
    [[nodiscard]] FloorState hold() const;
    void set_hold(FloorState hold);
    [[nodiscard]] std::optional<std::uint64_t> warned_at() const;
    void set_warned_at(std::uint64_t at);
    [[nodiscard]] std::optional<std::uint64_t> cleanup_at() const;
    void set_cleanup_at(std::uint64_t at);

private:
    mutable std::mutex latest_mutex_;
    std::optional<Latest> latest_;
    mutable std::mutex warned_mutex_;
    std::optional<std::uint64_t> warned_at_;
    mutable std::mutex cleanup_mutex_;
    std::optional<std::uint64_t> cleanup_at_;
    mutable std::mutex notice_mutex_;
    Notice notice_;
    mutable std::mutex hold_mutex_;
    FloorState hold_;
};

// The latest reading of the program's disk state; none before the watch has
// started or read the volume.
template <typename App>
[[nodiscard]] std::optional<Reading> latest_of(const App& app) {
    const auto* state = app.template try_state<DiskState>();
    return state != nullptr ? state->latest() : std::nullopt;
}

// The watched volume, so that the watch can also run against a test one.
class Volume {
public:
    virtual ~Volume() = default;
    [[nodiscard]] virtual std::optional<Reading> read() = 0;
    [[nodiscard]] virtual Thresholds thresholds(const Reading& reading) = 0;
    [[nodiscard]] virtual std::uint64_t now() = 0;  // whole Unix seconds
};

// How the watch reads a volume; disk::read where empty.
using VolumeReader = std::function<std::optional<Reading>(const std::filesystem::path&)>;

// The volume of the program's data folder.
class AppVolume final : public Volume {
public:
    explicit AppVolume(std::filesystem::path data_dir, VolumeReader reader = {})
        : data_dir_{std::move(data_dir)}, reader_{std::move(reader)} {}
    [[nodiscard]] std::optional<Reading> read() override { return reader_ ? reader_(data_dir_) : disk::read(data_dir_); }
    [[nodiscard]] Thresholds thresholds(const Reading& reading) override { return thresholds_for(reading.total_bytes); }
    [[nodiscard]] std::uint64_t now() override;

private:
    std::filesystem::path data_dir_;
    VolumeReader reader_;
};

// Checks come every 120 s, every 30 s while free space is below `warn`.
inline constexpr std::chrono::seconds check_every{120};
inline constexpr std::chrono::seconds check_low_every{30};
inline constexpr std::uint64_t warn_every = 21'600;    // owner banners, seconds
inline constexpr std::uint64_t cleanup_every = 600;    // low-disk passes, seconds

enum class Watch { start, none };

// Registers a fresh DiskState, then (with Watch::start) spawns the watch
// loop over the data folder's volume, read by `reader` and paced by `clock`
// (the system clock when none; it outlives the loop). Returns at once.
void init(framework::App& app, const std::filesystem::path& data_dir, Watch watch = Watch::start,
          rt::Clock* clock = nullptr, VolumeReader reader = {});
// One check: the state's reading, the notice, the floor hold and action,
// the owner warning and the low-disk clean-up. The watch loop's only.
void check(framework::App& app, Volume& volume);
// Starts a low-disk clean-up pass on the blocking pool without waiting.
void low_disk_cleanup(framework::App& app, std::uint64_t free_bytes);

}  // namespace corvane::agents::disk
