#pragma once

// Guarded replacement of a file that belongs to the person and to another
// program (a command-line tool's user configuration): never through a
// symbolic link, into a folder others may write, over a file of someone
// else's or over a change made meanwhile; with a backup of the previous
// content, a check of what was written and a rollback when it is wrong.
//
// Every call blocks on file I/O: run it on the blocking pool. Nothing here
// locks; callers run one commit at a time.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::mcp_connections {

// Why a replacement failed. `saved` false: the file holds what it held
// before. True: the new content, with its credential, may be in the file.
struct SaveFailure {
    std::string message;
    bool saved = false;

    [[nodiscard]] static SaveFailure safe(std::string message) { return {std::move(message), false}; }
    [[nodiscard]] static SaveFailure unsafe_saved();
};

inline constexpr std::string_view unsafe_message =
    "The configuration destination is unsafe. Use the manual setup instructions.";
inline constexpr std::string_view changed_message =
    "The configuration changed during setup. Nothing was replaced; try again.";
inline constexpr std::string_view not_saved_message =
    "Could not save the configuration. The previous configuration was preserved.";
inline constexpr std::string_view repair_message =
    "The credential may be saved locally. Setup needs manual repair; inspect the configuration and Your "
    "connections before retrying.";

// The largest file read or written.
inline constexpr std::size_t max_file_bytes = 1'048'576;

namespace platform {

// One version of a file or folder.
struct Identity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

struct SavedFile {
    std::string bytes;
    Identity identity;
};

// An open descriptor, closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_{fd} {}
    Fd(Fd&& other) noexcept : fd_{std::exchange(other.fd_, -1)} {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool is_open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A sibling written by this module. Dropping it closes the descriptor; the
// file stays unless a step removes it.
struct PrivateFile {
    std::string name;
    Identity identity;
    Fd fd;
};

using Accept = std::function<bool(std::string_view bytes)>;

[[nodiscard]] std::expected<std::filesystem::path, std::string> canonical_home(const std::filesystem::path& path);
[[nodiscard]] std::expected<Fd, std::string> open_directory(const std::filesystem::path& path);
// The group-writable sentence for a folder of the person's that only its
// group may also write; the unsafe message otherwise.
[[nodiscard]] std::string insecure_dir_detail(std::uint32_t mode, std::uint32_t uid, const std::filesystem::path& path);

enum class CreateFolders : bool { no, yes };

class Target {
public:
    // Missing folders are made (mode 0700) only when asked; the folder is
    // checked and opened, and the file read.
    [[nodiscard]] static std::expected<Target, std::string> prepare(const std::filesystem::path& path,
                                                                   CreateFolders create);

    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
    [[nodiscard]] const std::optional<SavedFile>& current() const { return current_; }
    [[nodiscard]] const std::string& name() const { return name_; }

    [[nodiscard]] std::expected<std::optional<SavedFile>, std::string> read() const;
    [[nodiscard]] std::expected<void, std::string> directory_current() const;
    [[nodiscard]] std::expected<void, std::string> unchanged() const;
    [[nodiscard]] std::expected<PrivateFile, std::string> private_file(std::string_view kind, std::string_view bytes) const;
    [[nodiscard]] std::expected<void, std::string> rename(const PrivateFile& file) const;
    // Replaces the file with `bytes`, keeping the previous content in a
    // backup sibling whose path is answered (none when there was no file).
    // `accept` judges the bytes read back; a rejection rolls back.
    [[nodiscard]] std::expected<std::optional<std::filesystem::path>, SaveFailure> commit(std::string_view bytes,
                                                                                         const Accept& accept) const;
    [[nodiscard]] std::expected<void, std::string> rollback(const PrivateFile& written, std::string_view bytes) const;

private:
    Target() = default;
    void remove(const PrivateFile& file) const;
    [[nodiscard]] bool flush_folder() const;

    std::filesystem::path dir_;
    std::optional<SavedFile> current_;
    std::string name_;
    Identity dir_identity_;
    Fd dir_fd_;
};

}  // namespace platform
}  // namespace corvane::mcp_connections
