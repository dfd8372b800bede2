/*
 * Drives qox-pair through a new pty: start_on_pty spawns it and sets up the readers, and the other
 * methods press keys and read screen lines until one shows the awaited text or a deadline passes.
 * On a timeout they return the last line read, so the caller must check its content. start_on_pty
 * comes first, since screen is null until then.
 */
#include "launcher_run.h"

#include "logs.h"

#include <ctype.h>

namespace qt {

bool said_as(const std::string &text, const std::string &pattern)
{
    static const std::string SIX = "XXXXXX";
    size_t t = 0;
    for (size_t p = 0; p < pattern.size();) {
        // compare() stops at the pattern's end, so fewer than six X there are plain letters.
        // "a.XXXXXX" takes "a.b1C2d3" and leaves t at 8, the text's size; a longer text fails the
        // last test.
        if (pattern.compare(p, SIX.size(), SIX) == 0) {
            for (size_t i = 0; i < SIX.size(); i++, t++)
                if (t >= text.size() || !isalnum(static_cast<unsigned char>(text[t])))
                    return false;
            p += SIX.size();
        } else if (t < text.size() && text[t] == pattern[p]) {
            t++;
            p++;
        } else {
            return false;
        }
    }
    return t == text.size();
}

const char HELP_LINE_ON_PTY[] = "qox-pair: keys e on, d off, p slower, r faster; q quits (Ctrl-C does nothing)\r\n";

void LauncherRun::start_on_pty(const std::vector<std::string> &argv, SpawnOptions options)
{
    // The pty is new, so before the launcher it has what a new pty has.
    before = fresh_pty_settings();
    options.input = Stdin::Pty;
    options.env.push_back("TMPDIR=" + tmp.path);
    pair = spawn(argv, options);
    screen = std::make_unique<Screen>(pair.out);
    err = std::make_unique<Stream>(pair.err);
}

std::string LauncherRun::started_line(int timeout_ms)
{
    std::string line = screen->next_line([this] { press("d"); }, timeout_ms);
    // Counted from after the first read, which had timeout_ms of its own.
    const long long end = now_ms() + timeout_ms;
    while (line.find("Received: i") == std::string::npos && now_ms() < end)
        line = screen->next_line([this] { press("d"); });
    return line;
}

std::string LauncherRun::count_to(long n)
{
    press("e");
    std::string line;
    const long long end = now_ms() + 30000;
    // An empty line counts as -1, so for n of 0 or more at least one line is read.
    while (counter_of(line) < n && now_ms() < end)
        line = screen->next_line(nullptr, 5000);
    return line;
}

std::string LauncherRun::send_key(char key)
{
    press(std::string(1, key));
    const std::string shown = std::string("Sent: ") + key;
    std::string line;
    const long long end = now_ms() + 10000;
    while (line.find(shown) == std::string::npos && now_ms() < end)
        line = screen->next_line(nullptr, 2000);
    return line;
}

}  // namespace qt
