/*
 * Writes session transcripts and reads them back. `Journal::open` prepares the folder and a
 * descriptor that the `Journal` owns, and `append` sends whole lines through it. Both report
 * trouble through `failure`, which warns and builds the error text in one step. `replay_file`
 * needs no open `Journal`: it reads by path and passes over damaged lines.
 */
#include "agents/transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/write_warn.h"
#include "durable/durable.h"

namespace corvane::agents::journal {

namespace {

std::string failure(const std::filesystem::path& path, std::string_view step, int error_number) {
    const auto error = durable::IoError::from_errno(error_number);
    write_warn::failed(path, durable::kind_name(error.kind));
    return fmt::format("{}: {}", step, error.text);
}

}  // namespace

std::filesystem::path journal_path(const std::filesystem::path& data_dir, std::string_view sid) {
    return data_dir / "agents" / "journals" / (std::string{sid} + ".jsonl");
}

std::expected<Journal, std::string> Journal::open(const std::filesystem::path& data_dir, std::string_view sid,
                                                  durable::FileOps& ops) {
    auto path = journal_path(data_dir, sid);
    if (ops.create_directories(path.parent_path()) != 0)
        return std::unexpected(failure(path, "create the journals directory", errno));
    // `O_APPEND` makes a reopened transcript continue at its end, and `O_CLOEXEC` keeps the
    // descriptor out of programs started later. The mode applies only when the file is created.
    const int fd = ops.open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(failure(path, fmt::format("open {}", path.string()), errno));
    return Journal{std::move(path), fd, ops};
}

// The source is left with -1, so its destructor closes nothing and the descriptor is closed once.
Journal::Journal(Journal&& other) noexcept
    : path_{std::move(other.path_)}, fd_{std::exchange(other.fd_, -1)}, ops_{other.ops_} {}

Journal::~Journal() {
    if (fd_ >= 0) ops_->close(fd_);
}

std::expected<void, std::string> Journal::append(const JournalLine& line) {
    // The `replace` handler substitutes invalid UTF-8, where the default would throw. Line breaks
    // inside strings are escaped, so the added newline is the only one.
    const std::string bytes = to_json(line).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::size_t done = 0;
    // A write may take only part: if 60 of 100 bytes go out, the next round offers the remaining
    // 40.
    while (done < bytes.size()) {
        const ssize_t wrote = ops_->write(fd_, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A write of zero bytes sets no `errno`, so one is supplied for the report.
            if (wrote == 0) errno = EIO;
            return std::unexpected(failure(path_, fmt::format("append {}", path_.string()), errno));
        }
        done += static_cast<std::size_t>(wrote);
    }
    write_warn::succeeded(path_);
    return {};
}

std::vector<JournalLine> replay_file(const std::filesystem::path& path, std::uint64_t after) {
    std::vector<JournalLine> lines;
    std::ifstream file{path, std::ios::binary};
    if (!file) return lines;
    for (std::string text; std::getline(file, text);) {
        // With exceptions off, bad text gives a discarded value.
        auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) continue;
        const auto seq = parsed.find("seq");
        const auto at = parsed.find("at");
        const auto kind = parsed.find("kind");
        // A negative or fractional number fails the unsigned test: 7 passes, -7 and 7.0 do not.
        if (seq == parsed.end() || !seq->is_number_unsigned() || at == parsed.end() || !at->is_number_unsigned() ||
            kind == parsed.end() || !kind->is_string())
            continue;
        const auto number = seq->get<std::uint64_t>();
        if (number <= after) continue;
        const auto payload = parsed.find("payload");
        lines.push_back(JournalLine{.seq = number,
                                    .at = at->get<std::uint64_t>(),
                                    .kind = kind->get<std::string>(),
                                    .payload = payload == parsed.end() ? nlohmann::ordered_json{} : *payload});
    }
    return lines;
}

}  // namespace corvane::agents::journal
