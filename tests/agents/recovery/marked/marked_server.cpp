// A stand-in server for the process clean-up tests, copied under the names
// of the programs it plays (node, postgres, redis-server, python3.11).
// `server [--port N] [--workers K] [--ignore-term] [other arguments]` listens
// on 127.0.0.1:N when asked, forks K workers that share its name, then
// writes "ready" on standard output. Every process of it writes "<pid>
// <signal>" there when SIGTERM or SIGINT arrives, then exits; with
// --ignore-term SIGTERM is ignored, so only SIGKILL ends it.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void on_signal(int signal_number) {
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%d %d\n", static_cast<int>(::getpid()), signal_number);
    if (length > 0) static_cast<void>(::write(STDOUT_FILENO, line, static_cast<std::size_t>(length)));
    ::_exit(0);
}

int listen_on(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) return -1;
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    int workers = 0;
    bool ignore_term = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
        if (arg == "--workers" && i + 1 < argc) workers = std::atoi(argv[++i]);
        if (arg == "--ignore-term") ignore_term = true;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    ::sigaction(SIGINT, &action, nullptr);
    if (ignore_term)
        ::signal(SIGTERM, SIG_IGN);
    else
        ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGCHLD, SIG_IGN);  // workers are reaped by the kernel
    int listener = -1;
    if (port != 0) {
        listener = listen_on(port);
        if (listener < 0) {
            std::printf("busy\n");
            std::fflush(stdout);
            return 3;
        }
    }
    for (int i = 0; i < workers; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            // PostgreSQL's workers hold no listening socket.
            if (listener >= 0) ::close(listener);
            for (;;) ::pause();
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
