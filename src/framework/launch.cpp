#include "framework/launch.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace corvane::framework {

Launch this_launch() {
    Launch launch;
    std::ifstream in{"/proc/self/cmdline", std::ios::binary};
    const std::string raw{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    std::size_t start = 0;
    while (start < raw.size()) {
        const std::size_t end = raw.find('\0', start);
        const std::size_t stop = end == std::string::npos ? raw.size() : end;
        launch.arguments.emplace_back(raw, start, stop - start);
        start = stop + 1;
    }
    std::error_code error;
    launch.working_dir = std::filesystem::current_path(error).string();
    return launch;
}

int restart_process() {
    Launch launch = this_launch();
    if (launch.arguments.empty()) return ENOENT;
    std::vector<char*> argv;
    for (auto& argument : launch.arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    return errno;
}

}  // namespace corvane::framework
