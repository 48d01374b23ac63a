/*
 * Serves the regular files below one folder over HTTP on a port the system picks. The constructor
 * registers one handler for all paths, starts listening and reads the port back for base().
 * Requests are answered from the GLib main loop, so that loop has to run before a page can load.
 */
#include "support/page_server.h"

#include <stdexcept>

#include <libsoup/soup.h>

#include "framework/assets.h"
#include "support/core.h"

namespace corvane::support {

struct PageServer::Impl {
    explicit Impl(std::filesystem::path root) : folder{std::move(root)}, server{soup_server_new(nullptr, nullptr)} {}
    ~Impl() {
        // Stops the server before `folder` goes, since the handler holds a pointer to that member.
        soup_server_disconnect(server);
        g_object_unref(server);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    std::filesystem::path folder;
    SoupServer* server;
};

namespace {

void serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
    const auto* folder = static_cast<const std::filesystem::path*>(data);
    // Drops the leading slash: joined with "/a.html", an absolute path, `folder` would be
    // discarded. For "/" the name is empty, the folder itself is no regular file, and the answer
    // is 404.
    const std::string name = std::string{path}.substr(1);
    const auto file = *folder / name;
    if (name.find("..") != std::string::npos || !std::filesystem::is_regular_file(file)) {
        soup_server_message_set_status(message, 404, nullptr);
        return;
    }
    const std::string body = read_file(file);
    const std::string type{framework::mime_type_for(path)};
    soup_server_message_set_status(message, 200, nullptr);
    // Copied because `body` ends with this call.
    soup_server_message_set_response(message, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

}  // namespace

PageServer::PageServer(std::filesystem::path folder)
    : impl_{std::make_unique<Impl>(source_dir() / folder)} {
    soup_server_add_handler(impl_->server, nullptr, serve, &impl_->folder, nullptr);
    GError* error = nullptr;
    // Port 0 asks for a free port, so several servers can run at once.
    if (!soup_server_listen_local(impl_->server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("page server: " + message);
    }
    GSList* uris = soup_server_get_uris(impl_->server);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

PageServer::~PageServer() = default;

}  // namespace corvane::support
