// The unit build-report.sh measures compile steps in: one file holding an
// Asio coroutine and an nlohmann parse, compiled with the build's own flags.
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

boost::asio::awaitable<int> read_answer(std::string text) {
    co_return nlohmann::json::parse(text).at("answer").get<int>();
}

int main() {
    boost::asio::io_context io;
    int answer = 0;
    boost::asio::co_spawn(io, read_answer(R"({"answer":42})"),
                          [&](std::exception_ptr, int value) { answer = value; });
    io.run();
    return answer == 42 ? 0 : 1;
}
