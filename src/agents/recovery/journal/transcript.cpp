/*
 * Stores a session's numbered lines as one JSON object per text line and reads them back. Writing
 * goes through an open Journal, whose append drops tool output once the file is past the limit,
 * ends an unfinished last line and tells the write warnings how the file operation went. Reading
 * needs no Journal: replay_session and replay_file load the whole file and pass it to replay_text,
 * which skips what does not parse. append_after_last joins the two halves, replaying first to find
 * the next number and only then opening and appending.
 */
#include "agents/recovery/journal/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/recovery/journal/journal.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "durable/durable.h"
#include "durable/write_warn.h"
#include "json/reader.h"
#include "log/log.h"

namespace corvane::agents::journal {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view log_target = "corvane::agents::journal";
constexpr std::string_view size_warning = "agents: a session journal passed 50 MB; tool-call output is no longer saved to it";
constexpr std::string_view not_plain_text = "open the journal: the session id is not a plain file name";
constexpr mode_t file_mode = 0600;
constexpr mode_t folder_mode = 0700;

// Takes the error number as an argument, so a call made in here cannot change errno before the
// text is built. Callers only return the result, as the path is reported to the write warnings
// here.
std::string failure(const std::filesystem::path& path, std::string_view step, int error_number) {
    const auto error = durable::IoError::from_errno(error_number);
    write_warn::failed(path, durable::kind_name(error.kind));
    return fmt::format("{}: {}", step, error.text);
}

// Transcripts already warned about the size limit during this run.
class Warned {
public:
    // True the first time for a path.
    bool first(const std::filesystem::path& path) {
        std::lock_guard lock{mutex_};
        return paths_.insert(path).second;
    }

private:
    std::mutex mutex_;
    std::set<std::filesystem::path> paths_;  // guarded by mutex_
};

// One set for the whole process, so opening the same transcript again does not log the size
// warning a second time.
Warned& warned() {
    static Warned set;
    return set;
}

// Best effort: a file system without modes still keeps the transcript.
void narrow_folder(const std::filesystem::path& folder, durable::FileOps& ops) {
    const int fd = ops.open_dir(folder);
    if (fd < 0) return;
    static_cast<void>(ops.fchmod(fd, folder_mode));
    ops.close(fd);
}

// Whether the file's last byte ends a line; an empty file does. A failed
// read counts as ended, so a read fault never adds blank lines.
bool ends_a_line(durable::FileOps& ops, int fd, std::uint64_t size) {
    if (size == 0) return true;
    char last = '\n';
    for (;;) {
        const ssize_t got = ops.pread(fd, &last, 1, static_cast<off_t>(size - 1));
        if (got < 0 && errno == EINTR) continue;
        return got != 1 || last == '\n';
    }
}

// Text that is not JSON and JSON of another shape both give none, so replay treats them alike.
std::optional<JournalLine> parse_line(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    return read_line(*parsed);
}

}  // namespace

// Does not check the sid: open, replay_session and append_after_last do that before they build a
// path. The suffix is joined as text, so "a.b" gives "a.b.jsonl" with its dot kept.
std::filesystem::path journal_path(const std::filesystem::path& data_dir, std::string_view sid) {
    return data_dir / "agents" / "journals" / (std::string{sid} + ".jsonl");
}

std::expected<Journal, std::string> Journal::open(const std::filesystem::path& data_dir, std::string_view sid,
                                                  durable::FileOps& ops) {
    if (!is_plain_sid(sid))
        return std::unexpected(std::string{not_plain_text});
    auto path = journal_path(data_dir, sid);
    if (ops.create_directories(path.parent_path()) != 0)
        return std::unexpected(failure(path, "create the journals directory", errno));
    narrow_folder(path.parent_path(), ops);
    // O_APPEND puts each write at the current end of the file, even when another descriptor has
    // added to it. Reading is needed as well, because append looks at the last byte through this
    // same descriptor.
    const int fd = ops.open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, file_mode);
    if (fd < 0) return std::unexpected(failure(path, "open the journal", errno));
    // A transcript an older version made 0644 is narrowed too.
    static_cast<void>(ops.fchmod(fd, file_mode));
    write_warn::succeeded(path);
    return Journal{std::move(path), fd, ops};
}

// The source is left with descriptor -1, which its destructor skips, so the file is closed once,
// by the new owner.
Journal::Journal(Journal&& other) noexcept
    : path_{std::move(other.path_)}, fd_{std::exchange(other.fd_, -1)}, ops_{other.ops_} {}

Journal::~Journal() {
    if (fd_ >= 0) ops_->close(fd_);
}

std::expected<void, std::string> Journal::append(const JournalLine& line) {
    // Measured before the write, so the line that crosses the limit is still stored whole and the
    // next one is the first to be reduced; a file of exactly 50,000,000 bytes is not past it. With
    // no size to go by, the line is kept whole and the file is taken to end in a newline.
    const auto size = ops_->size_of(fd_);
    std::optional<JournalLine> reduced;
    if (size && *size > size_limit) {
        reduced = without_tool_output(line);
        if (reduced && warned().first(path_)) log::warn(log_target, "{}", size_warning);
    }
    std::string bytes;
    try {
        // The strict handler throws on invalid UTF-8, so such a line is refused before a byte is
        // written. Newlines inside strings come out escaped, which keeps one record on one
        // physical line.
        bytes = to_json(reduced ? *reduced : line).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string{error.what()});
    }
    bytes.push_back('\n');
    // A line cut short by a crash is ended here, so the new line stands on
    // its own and the torn one stays a single bad line.
    if (!ends_a_line(*ops_, fd_, size.value_or(0))) bytes.insert(bytes.begin(), '\n');
    for (;;) {
        const ssize_t wrote = ops_->write(fd_, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote == static_cast<ssize_t>(bytes.size())) break;
        // A short write leaves a torn line, which the next append ends.
        if (wrote >= 0) errno = wrote == 0 ? EIO : ENOSPC;
        return std::unexpected(failure(path_, "append to the journal", errno));
    }
    write_warn::succeeded(path_);
    return {};
}

// None tells append to store the line as it is.
std::optional<JournalLine> without_tool_output(const JournalLine& line) {
    if (line.kind != "update" || !line.payload.is_object()) return std::nullopt;
    const auto update = line.payload.find("sessionUpdate");
    if (update == line.payload.end() || !update->is_string()) return std::nullopt;
    const auto& word = update->get_ref<const std::string&>();
    if (word != "tool_call" && word != "tool_call_update") return std::nullopt;
    JournalLine copy = line;
    // Erasing a key that the payload lacks does nothing, so an update with only some of the three
    // is fine.
    for (const auto* key : {"content", "rawInput", "rawOutput"}) copy.payload.erase(key);
    copy.payload["journal_truncated"] = true;
    return copy;
}

std::vector<JournalLine> replay_file(const std::filesystem::path& path, std::uint64_t after) {
    std::ifstream file{path, std::ios::binary};
    if (!file) return {};
    const std::string text{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    if (file.bad()) return {};
    return replay_text(text, after);
}

std::vector<JournalLine> replay_session(const std::filesystem::path& data_dir, std::string_view sid,
                                       std::uint64_t after) {
    if (!is_plain_sid(sid)) return {};
    return replay_file(journal_path(data_dir, sid), after);
}

// `after` is exclusive: lines numbered 1, 2, a torn one and 3, read with `after` 1, give 2 and 3.
// A last line without a newline is tried too. Nothing is sorted, so numbers that are out of order
// in the file stay so.
std::vector<JournalLine> replay_text(std::string_view text, std::uint64_t after) {
    std::vector<JournalLine> lines;
    std::string_view rest{text};
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        auto one = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
        if (one.empty()) continue;
        auto line = parse_line(one);
        if (line && line->seq > after) lines.push_back(std::move(*line));
    }
    return lines;
}

std::expected<void, std::string> append_after_last(const std::filesystem::path& data_dir, std::string_view sid,
                                                   std::string kind, nlohmann::ordered_json payload,
                                                   durable::FileOps& ops) {
    if (!is_plain_sid(sid))
        return std::unexpected(std::string{not_plain_text});
    // After the largest number, not the last one: a repeated number would
    // break history paging and the checkpoints' evidence.
    std::uint64_t largest = 0;
    // Numbers 1, 2, 5, 3 give 5, so the new line becomes 6. Nothing holds the file between this
    // scan and the append, which is why no live session may be numbering it meanwhile.
    for (const auto& line : replay_session(data_dir, sid, 0)) largest = std::max(largest, line.seq);
    auto journal = Journal::open(data_dir, sid, ops);
    if (!journal) return std::unexpected(std::move(journal.error()));
    // Has to come before `kind` is moved into the line below, and before append, which writes the
    // payload it is given.
    auto hidden = local_secrets::scrub_line(sid, kind, payload, local_secrets::ChunkText::stored);
    return journal->append(JournalLine{.seq = largest + 1, .at = now_secs(), .kind = std::move(kind),
                                       .payload = std::move(hidden)});
}

std::uint64_t now_secs() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace corvane::agents::journal
