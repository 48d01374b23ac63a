// Download, verification and install of an offer. All of it runs on the
// blocking pool: the artifact streams into a temporary file (an AppImage is
// too large to hold in memory), and only a verified file is moved into place.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "rt/blocking_call.h"
#include "rt/spawn.h"
#include "updater/updater.h"

// Replaces the running AppImage or hands a .deb to the package command, depending on whether the
// updater's settings name an AppImage. Both routes share one order: stream the artifact into a
// self-deleting temporary file, report the end of the transfer, verify the signature, then rename.
// An early return at any step leaves cleanup to the destructors, so a failed update does not touch
// the installed program. Errors travel back as values whose kind separates download, signature,
// file and authorization trouble.
extern char** environ;

namespace corvane::updater {

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

std::string errno_text(int error) { return std::strerror(error); }

// A file that is removed again unless it was moved into place.
class TempFile {
public:
    // mkstemp writes the chosen name back into the pattern, which is why the pattern is used as
    // the path afterwards. The file starts with mode 0600 and the returned object owns both
    // descriptor and name.
    static std::expected<TempFile, Error> create_in(const std::filesystem::path& folder, std::string_view stem) {
        std::string pattern = (folder / (std::string{stem} + "XXXXXX")).string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            return std::unexpected(Error{ErrorKind::temp_file, fmt::format("cannot create a temporary file in {}: {}",
                                                                           folder.string(), errno_text(errno))});
        return TempFile{fd, pattern};
    }
    // Taking the descriptor out and leaving -1 keeps the moved-from object from closing a number
    // that now belongs to the new owner.
    TempFile(TempFile&& other) noexcept : fd_{std::exchange(other.fd_, -1)}, path_{std::move(other.path_)} {}
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        close();
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Can be called early and again by the destructor: the descriptor is swapped for -1 first, so
    // the second call does nothing.
    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }
    // Call it once the file has been renamed. An empty path tells the destructor to skip the
    // unlink; the descriptor is unaffected.
    void release() { path_.clear(); }

private:
    TempFile(int fd, std::filesystem::path path) : fd_{fd}, path_{std::move(path)} {}
    int fd_ = -1;
    std::filesystem::path path_;
};

// A private folder, mode 0700 from mkdtemp, removed with everything in it when the object goes. It
// must outlive any use of the files inside.
class TempFolder {
public:
    static std::expected<TempFolder, Error> create() {
        std::error_code ec;
        auto base = std::filesystem::temp_directory_path(ec);
        // The lookup fails when, for instance, TMPDIR names a folder that does not exist; the
        // update then goes on in /tmp.
        if (ec) base = "/tmp";
        std::string pattern = (base / "my-corvane-update-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::unexpected(Error{ErrorKind::temp_file, fmt::format("cannot create a temporary folder: {}", errno_text(errno))});
        return TempFolder{pattern};
    }
    // The explicit clear leaves the moved-from object with no folder to remove; otherwise its
    // destructor could delete the one just handed over.
    TempFolder(TempFolder&& other) noexcept : path_{std::move(other.path_)} { other.path_.clear(); }
    TempFolder& operator=(TempFolder&&) = delete;
    ~TempFolder() {
        // With the error code overload a failed cleanup is ignored instead of being thrown out of
        // the destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    explicit TempFolder(std::filesystem::path path) : path_{std::move(path)} {}
    std::filesystem::path path_;
};

// What the body callback needs, passed through libcurl as a plain pointer. on_chunk must point to
// a function object, though that object may be empty; write_error keeps the errno of a failed
// write, 0 meaning none.
struct Transfer {
    CURL* handle = nullptr;
    int fd = -1;
    const ChunkCallback* on_chunk = nullptr;
    int write_error = 0;
};

// Runs inside curl_easy_perform for each piece of the body, on the same blocking thread, and so
// does the progress callback it calls. That callback receives the size of this piece, not a
// running sum, so the receiver has to add up.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::size_t written = 0;
    // write may take less than it was given: of 16384 bytes it may accept 10000, and the next pass
    // sends the other 6384 from offset 10000.
    while (written < length) {
        const ssize_t n = ::write(transfer->fd, data + written, length - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // libcurl will only report a general write error, so the real cause, such as a full
            // disk, is saved here for download() to report.
            transfer->write_error = errno;
            return CURL_WRITEFUNC_ERROR;
        }
        written += static_cast<std::size_t>(n);
    }
    // Stays negative when the server sends no length, and the callback then gets no total.
    curl_off_t total = -1;
    curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    if (*transfer->on_chunk && length > 0)
        (*transfer->on_chunk)(length, total >= 0 ? std::optional<std::uint64_t>{static_cast<std::uint64_t>(total)}
                                                 : std::nullopt);
    return length;
}

// Called by libcurl while it sets up TLS, so the vector behind user has to live until the transfer
// is over. The certificates join the roots already in the store instead of replacing them, and the
// store takes its own reference to each.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    const auto* certs = static_cast<const std::vector<X509Ptr>*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& cert : *certs) X509_STORE_add_cert(store, cert.get());
    ERR_clear_error();  // a duplicate certificate is not a failure
    return CURLE_OK;
}

// Reads certificates until PEM_read_X509 answers null, which is also how it signals the end of the
// file. That leaves an entry on OpenSSL's error queue, cleared below so that later TLS calls on
// this thread do not find it. With no certificates in the result, download() leaves the TLS setup
// as it is.
std::expected<std::vector<X509Ptr>, Error> load_ca(const std::filesystem::path& file) {
    std::vector<X509Ptr> certs;
    std::FILE* stream = std::fopen(file.c_str(), "r");
    if (stream == nullptr) return std::unexpected(Error{ErrorKind::download, "cannot open the CA file"});
    while (X509* cert = PEM_read_X509(stream, nullptr, nullptr, nullptr)) certs.emplace_back(cert);
    std::fclose(stream);
    ERR_clear_error();
    return certs;
}

// Fills fd with the response body and succeeds only after a 2xx answer has been flushed to disk.
// It neither closes the descriptor nor judges the content; that is up to the caller and verify().
std::expected<void, Error> download(const Offer& offer, const DownloadOptions& options, int fd,
                                    const ChunkCallback& on_chunk) {
    std::vector<X509Ptr> extra_ca;
    if (options.extra_ca_file) {
        auto loaded = load_ca(*options.extra_ca_file);
        if (!loaded) return std::unexpected(loaded.error());
        extra_ca = std::move(*loaded);
    }
    std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
    if (!easy) return std::unexpected(Error{ErrorKind::download, "cannot initialise libcurl"});
    CURL* h = easy.get();
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& header : offer.headers) {
        const std::string line = header.name + ": " + header.value;
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) return std::unexpected(Error{ErrorKind::download, "out of memory"});
        // Appending to a non-empty list returns the same head. Without this release, reset() would
        // free the very list it is about to hold. On a failed append the old list is still owned
        // and gets freed.
        static_cast<void>(headers.release());
        headers.reset(grown);
    }
    std::unique_ptr<curl_slist, SlistDeleter> connect_to;
    // Each entry redirects the connection to another host or port, while the URL's own host name
    // stays in use for the request and the certificate check.
    for (const auto& entry : options.connect_to) {
        curl_slist* grown = curl_slist_append(connect_to.get(), entry.c_str());
        if (grown == nullptr) return std::unexpected(Error{ErrorKind::download, "out of memory"});
        static_cast<void>(connect_to.release());
        connect_to.reset(grown);
    }
    char error_text[CURL_ERROR_SIZE] = {};
    Transfer transfer{.handle = h, .fd = fd, .on_chunk = &on_chunk};
    curl_easy_setopt(h, CURLOPT_URL, offer.download_url.c_str());
    // Keeps libcurl from using signals for timeouts, which would be unsound in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are limited separately from the first URL, so without this line a redirect could
    // leave https.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // No overall limit for a large file on a slow line, but a stalled one ends.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    // Together with the next line: a transfer averaging under 1 byte per second for 60 seconds is
    // aborted.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    if (!extra_ca.empty()) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &extra_ca);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    rt::note_blocking("curl_easy_perform");
    const CURLcode code = curl_easy_perform(h);
    // Checked before the curl code, since a failed write also makes the transfer fail and would
    // otherwise be reported as a download error.
    if (transfer.write_error != 0)
        return std::unexpected(Error{ErrorKind::io, fmt::format("writing the download failed: {}", errno_text(transfer.write_error))});
    if (code != CURLE_OK) {
        const std::string detail = error_text[0] != '\0' ? std::string{error_text} : std::string{curl_easy_strerror(code)};
        return std::unexpected(Error{ErrorKind::download, fmt::format("the download failed: {}", detail)});
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // libcurl counts a 404 as a completed transfer, so its error page is already in the file by
    // now; this test makes the caller drop it.
    if (status < 200 || status > 299)
        return std::unexpected(Error{ErrorKind::download, fmt::format("the download answered HTTP {}", status)});
    rt::note_blocking("fsync");
    // The data must reach the disk before the caller renames the file, or a crash could leave the
    // new name on incomplete content.
    if (::fsync(fd) != 0)
        return std::unexpected(Error{ErrorKind::io, fmt::format("flushing the download failed: {}", errno_text(errno))});
    return {};
}

// Reads the finished file back by path, so what is checked is what was stored, and the
// descriptor's position does not matter. An unparsable signature and a mismatch both come back as
// the signature kind.
std::expected<void, Error> verify(const minisign::PublicKey& key, const Offer& offer, const std::filesystem::path& file) {
    auto signature = minisign::parse_signature(offer.signature);
    if (!signature) return std::unexpected(Error{ErrorKind::signature, std::string{minisign::to_message(signature.error())}});
    if (auto verified = minisign::verify_file(key, *signature, file); !verified)
        return std::unexpected(Error{ErrorKind::signature, std::string{minisign::to_message(verified.error())}});
    return {};
}

// Makes the rename itself survive a crash by flushing the directory entry. Errors are ignored
// because the new file is already in place.
void flush_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    rt::note_blocking("fsync");
    ::fsync(fd);
    ::close(fd);
}

std::expected<void, Error> install_appimage(const Context& context, const minisign::PublicKey& key, const Offer& offer,
                                            const std::filesystem::path& appimage, const ChunkCallback& on_chunk,
                                            const DoneCallback& on_downloaded) {
    // Beside the target, so the final rename stays on one file system.
    const auto folder = appimage.parent_path();
    // For "/opt/app.AppImage" this gives "/opt/.app.AppImage.update-" plus six random characters.
    // The folder has to be writable, not just the AppImage.
    auto temp = TempFile::create_in(folder, "." + appimage.filename().string() + ".update-");
    if (!temp) return std::unexpected(temp.error());
    if (auto fetched = download(offer, context.download, temp->fd(), on_chunk); !fetched) return fetched;
    // Tells the end of the transfer only; verification and the replacement can still fail after
    // it.
    if (on_downloaded) on_downloaded();
    if (auto verified = verify(key, offer, temp->path()); !verified) return verified;
    struct stat current {};
    // mkstemp's 0600 is not executable. The old file's permission bits are kept with owner read
    // and execute added, so 0644 becomes 0744; if the old file cannot be read by stat, 0755 is
    // used.
    const mode_t mode = ::stat(appimage.c_str(), &current) == 0 ? (current.st_mode & 07777) | 0500 : 0755;
    if (::fchmod(temp->fd(), mode) != 0)
        return std::unexpected(Error{ErrorKind::io, fmt::format("cannot make the update executable: {}", errno_text(errno))});
    temp->close();
    // The rename swaps the file in one step: the path names either the old or the new AppImage,
    // and a running process keeps the old one open.
    if (::rename(temp->path().c_str(), appimage.c_str()) != 0)
        return std::unexpected(Error{ErrorKind::io, fmt::format("cannot replace {}: {}", appimage.string(), errno_text(errno))});
    temp->release();
    flush_folder(folder);
    return {};
}

// pkexec answers 126 when the person dismissed the dialog and 127 when the
// authorization failed.
std::expected<void, Error> run_package_install(const std::vector<std::string>& command, const std::filesystem::path& package) {
    if (command.empty()) return std::unexpected(Error{ErrorKind::package_install, "no package install command"});
    std::vector<std::string> words = command;
    words.push_back(package.string());
    std::vector<char*> argv;
    // The pointers refer into words, which must not grow or change from here until the spawn.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 puts the child in a new process group of its own, so a signal sent to the app's
    // group, such as Ctrl+C in a terminal, does not interrupt the installation.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number directly, hence spawned and not errno in the message.
    if (spawned != 0)
        return std::unexpected(Error{ErrorKind::package_install, fmt::format("cannot run {}: {}", command[0], errno_text(spawned))});
    int status = 0;
    rt::note_blocking("waitpid");
    while (::waitpid(pid, &status, 0) < 0) {
        // An interrupted wait is repeated. Another error, such as the child having been reaped
        // elsewhere, means its exit status is lost, so success cannot be reported.
        if (errno != EINTR) return std::unexpected(Error{ErrorKind::package_install, "lost the package install"});
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
        return std::unexpected(Error{ErrorKind::authorization, "the authorization was refused or cancelled"});
    return std::unexpected(Error{ErrorKind::package_install,
                                 WIFEXITED(status) ? fmt::format("the package install exited with {}", WEXITSTATUS(status))
                                                   : std::string{"the package install was killed"}});
}

std::expected<void, Error> install_package(const Context& context, const minisign::PublicKey& key, const Offer& offer,
                                           const ChunkCallback& on_chunk, const DoneCallback& on_downloaded) {
    // Declared before the file so that it is destroyed after it. It also has to last until the
    // package command has exited, which holds because that call finishes before the destructors
    // run.
    auto folder = TempFolder::create();
    if (!folder) return std::unexpected(folder.error());
    auto temp = TempFile::create_in(folder->path(), "my-corvane-");
    if (!temp) return std::unexpected(temp.error());
    if (auto fetched = download(offer, context.download, temp->fd(), on_chunk); !fetched) return fetched;
    if (on_downloaded) on_downloaded();
    temp->close();
    if (auto verified = verify(key, offer, temp->path()); !verified) return verified;
    // dpkg wants the package's extension.
    const auto package = folder->path() / "my-corvane.deb";
    if (::rename(temp->path().c_str(), package.c_str()) != 0)
        return std::unexpected(Error{ErrorKind::io, fmt::format("cannot name the package: {}", errno_text(errno))});
    // The folder's cleanup now takes care of the renamed package.
    temp->release();
    return run_package_install(context.package_command, package);
}

}  // namespace

// The awaitable is lazy, so the updater must still exist when it is first awaited. The job then
// carries its own copies of context, key and AppImage path, and both callbacks are called on the
// pool thread, not on the awaiting coroutine's.
boost::asio::awaitable<std::expected<void, Error>> Updater::download_and_install(Offer offer, ChunkCallback on_chunk,
                                                                               DoneCallback on_downloaded) const {
    // Named: a temporary closure holding strings must not sit in the co_await.
    auto job = [context = context_, key = key_, appimage = settings_.appimage, offer = std::move(offer),
                on_chunk = std::move(on_chunk), on_downloaded = std::move(on_downloaded)] {
        if (appimage) return install_appimage(context, key, offer, *appimage, on_chunk, on_downloaded);
        return install_package(context, key, offer, on_chunk, on_downloaded);
    };
    co_return co_await rt::blocking(*context_.runtime, std::move(job));
}

}  // namespace corvane::updater
