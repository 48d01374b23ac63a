/*
 * Turns file system counters into the readings, thresholds and texts of the free-space watch, and
 * keeps the DiskState that it shares with other threads. A reading's size gives the thresholds,
 * and the setters store what the watch made of them. The getters hand out copies taken under a
 * lock, so no caller keeps a reference into the state.
 */
#include "agents/disk/disk.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace corvane::agents::disk {

namespace {

constexpr std::uint64_t gb = 1'000'000'000;

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    // A product beyond 64 bits becomes the largest value; wrapped around, a huge volume could look
    // like a nearly full one.
    if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
    return product;
}

}  // namespace

Thresholds thresholds_for(std::uint64_t total_bytes) {
    // 500 GB gives 50, 25 and 10 GB; 4 TB meets the caps and gives 100, 50 and 20 GB. floor never
    // exceeds low, nor low warn, and check builds on that order. A size of 0 gives three zeros,
    // which no free count is below.
    return Thresholds{.warn = std::min(total_bytes / 10, 100 * gb),
                      .low = std::min(total_bytes / 20, 50 * gb),
                      .floor = std::min(total_bytes / 50, 20 * gb)};
}

std::optional<Reading> read(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // The C string would end at the NUL, and statvfs would measure a different path.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    struct statvfs figures {};
    if (::statvfs(text.c_str(), &figures) != 0) return std::nullopt;
    // Both block counts are in units of f_frsize, not f_bsize.
    return Reading{.free_bytes = saturating_product(figures.f_frsize, figures.f_bavail),
                   .total_bytes = saturating_product(figures.f_frsize, figures.f_blocks)};
}

std::string gb_one_decimal(std::uint64_t bytes) {
    return fmt::format("{:.1f}", static_cast<double>(bytes) / static_cast<double>(gb));
}

std::uint64_t percent_free(std::uint64_t free_bytes, std::uint64_t total_bytes) {
    if (total_bytes == 0) return 0;
    // Times 100, a 64-bit count would overflow from about 184 PB on, hence the wider type. 19 GB
    // of 1000 GB gives 1, not 2.
    __extension__ using Wide = unsigned __int128;
    return static_cast<std::uint64_t>(static_cast<Wide>(free_bytes) * 100 / total_bytes);
}

std::string notice_text(std::uint64_t free_bytes, std::uint64_t total_bytes) {
    return fmt::format(
        "[This computer] The disk has {} GB free ({}%). Before more work, delete what you created and no longer "
        "need: build folders (target, node_modules, dist), worktrees of finished tasks, scratch files, and test "
        "browsers, servers or VMs you started. Do not delete unsaved work or anything you did not create. At 2% "
        "free the app stops all agent work on this computer.",
        gb_one_decimal(free_bytes), percent_free(free_bytes, total_bytes));
}

std::optional<Reading> DiskState::latest() const {
    const std::lock_guard lock{latest_mutex_};
    if (!latest_) return std::nullopt;
    return latest_->reading;
}

bool DiskState::held() const {
    const std::lock_guard lock{hold_mutex_};
    return hold_.held;
}

void DiskState::note_cleaned() {
    const std::lock_guard lock{hold_mutex_};
    hold_.cleaned = true;
}

std::optional<std::pair<std::uint64_t, std::string>> DiskState::disk_notice() const {
    const std::lock_guard notice_lock{notice_mutex_};
    if (notice_.level == NoticeLevel::none) return std::nullopt;
    const std::lock_guard latest_lock{latest_mutex_};
    if (!latest_) return std::nullopt;
    // The text is made anew on each call from the latest reading, so its figures can change while
    // the generation stays the same.
    return std::pair{notice_.generation, notice_text(latest_->reading.free_bytes, latest_->reading.total_bytes)};
}

void DiskState::set_latest(Latest latest) {
    const std::lock_guard lock{latest_mutex_};
    latest_ = latest;
}

Notice DiskState::notice() const {
    const std::lock_guard lock{notice_mutex_};
    return notice_;
}

void DiskState::set_notice(Notice notice) {
    const std::lock_guard lock{notice_mutex_};
    notice_ = notice;
}

FloorState DiskState::hold() const {
    const std::lock_guard lock{hold_mutex_};
    return hold_;
}

void DiskState::set_hold(FloorState hold) {
    const std::lock_guard lock{hold_mutex_};
    hold_ = hold;
}

std::optional<std::uint64_t> DiskState::warned_at() const {
    const std::lock_guard lock{warned_mutex_};
    return warned_at_;
}

void DiskState::set_warned_at(std::uint64_t at) {
    const std::lock_guard lock{warned_mutex_};
    warned_at_ = at;
}

std::optional<std::uint64_t> DiskState::cleanup_at() const {
    const std::lock_guard lock{cleanup_mutex_};
    return cleanup_at_;
}

void DiskState::set_cleanup_at(std::uint64_t at) {
    const std::lock_guard lock{cleanup_mutex_};
    cleanup_at_ = at;
}

std::uint64_t AppVolume::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 reads as 0; cast to unsigned, the negative count would become a time
    // far in the future.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace corvane::agents::disk
