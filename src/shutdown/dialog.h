#pragma once

// Native message dialogs through the outside program `zenity`, shown without
// blocking the caller: the answer arrives on a thread of its own.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shutdown::dialog {

enum class Level { information, warning };

struct MessageDialog {
    std::string title{};
    std::string text{};
    Level level = Level::information;
    // The accepting button first, the cancelling one last; a third in the
    // middle is an extra choice.
    std::vector<std::string> buttons{};
    // The X11 window the dialog is placed over, when there is one.
    std::optional<unsigned long> parent{};
};

struct Answer {
    enum class Kind { yes, no, ok, cancel, custom };
    Kind kind = Kind::cancel;
    std::string label{};  // custom only

    friend bool operator==(const Answer&, const Answer&) = default;
};

// The program name looked up on PATH.
inline constexpr std::string_view program = "zenity";
// The dialog program on `path_text` (a PATH value), as programs::which_in
// finds it.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view path_text);

// The arguments given to the dialog program (without its name).
[[nodiscard]] std::vector<std::string> arguments(const MessageDialog& dialog);

// Reads the dialog program's end: the exit status (as waitpid reports it)
// and what it printed. A custom label for the first button (status 0) or the
// extra button (its label printed); everything else is a cancel.
[[nodiscard]] Answer answer_of(const MessageDialog& dialog, int wait_status, const std::string& printed);

// Starts the dialog program found on this process's PATH and a detached
// thread that waits for it and then calls `on_answer`. Fails with the reason
// when the program is not found or cannot start; `on_answer` is then never
// called.
[[nodiscard]] std::expected<void, std::string> show(const MessageDialog& dialog,
                                                    std::function<void(Answer)> on_answer);

}  // namespace corvane::shutdown::dialog
