#pragma once

// Signing with the real minisign tool and a TLS feed on the fake platform
// server, shared by the updater and update tests. The feed is reached as
// "localhost" (named by the test certificate); artifact addresses carry no
// port, as offers must, and the download is pointed at the server's port.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "net/http_client.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "updater/updater.h"

namespace corvane::testing {

inline std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

inline void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

enum class Hashing { prehashed, legacy };

// A minisign key pair made in `folder`.
class Signer {
public:
    Signer(const std::filesystem::path& folder, std::string name)
        : pub_{folder / (name + ".pub")}, sec_{folder / (name + ".sec")}, folder_{folder} {
        run(fmt::format("minisign -G -W -f -p {} -s {}", pub_.string(), sec_.string()));
    }
    // How the program holds its key: Base64 of the key file.
    [[nodiscard]] std::string pubkey() const { return base64(support::read_file(pub_)); }

    // The .minisig text for `bytes`.
    [[nodiscard]] std::string sign(std::string_view bytes, Hashing hashing = Hashing::prehashed,
                                   std::string_view trusted = "release") const {
        const auto data = folder_ / "to-sign";
        const auto signature = folder_ / "to-sign.minisig";
        support::write_file(data, bytes);
        run(fmt::format("minisign -S {} -s {} -m {} -x {} -t '{}'", hashing == Hashing::legacy ? "-l" : "",
                        sec_.string(), data.string(), signature.string(), trusted));
        return support::read_file(signature);
    }

private:
    std::filesystem::path pub_;
    std::filesystem::path sec_;
    std::filesystem::path folder_;
};

inline constexpr std::string_view feed_path = "/downloads/redezidid/latest.json";
inline constexpr std::string_view artifact_path = "/downloads/my-corvane-x86_64.AppImage";

class Feed {
public:
    Feed() = default;

    [[nodiscard]] std::string feed_url() const { return fmt::format("https://localhost:{}{}", server.port(), feed_path); }
    [[nodiscard]] static std::string artifact_url() { return fmt::format("https://localhost{}", artifact_path); }
    [[nodiscard]] updater::DownloadOptions download() const {
        return {.extra_ca_file = server.ca_file(), .connect_to = {fmt::format("localhost:443:127.0.0.1:{}", server.port())}};
    }
    [[nodiscard]] net::HttpClient client(rt::Runtime& runtime) const {
        auto made = net::HttpClient::create(runtime, {.extra_ca_file = server.ca_file()});
        if (!made) throw std::runtime_error("no HTTP client");
        return std::move(*made);
    }

    // One manifest answer with an AppImage entry.
    void offer(std::string_view version, std::string_view signature, std::string url = artifact_url(),
               std::optional<std::string> notes = "Fixes") {
        nlohmann::ordered_json manifest{{"version", version},
                                        {"notes", notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json()},
                                        {"pub_date", "2025-06-01T12:00:00Z"},
                                        {"platforms",
                                         {{updater::platform_key(true), {{"url", url}, {"signature", base64(signature)}}}}}};
        server.reply("GET", std::string{feed_path}, 200, manifest.dump());
    }
    void artifact(std::string bytes) {
        server.reply("GET", std::string{artifact_path}, support::FakeReply{.status = 200, .body = std::move(bytes)});
    }

    support::FakePlatform server{support::Tls::on};
};

}  // namespace corvane::testing
