/*
 * Reads and compares terminal settings through ptys, and follows the status lines that a program
 * draws on one. The settings readers return a termios by value and close the descriptors they
 * opened, on failure too, so a caller's master stays open. Screen gathers output in one growing
 * buffer and recounts its status lines on demand; seen marks how many are already consumed, so
 * successive waits depend on each other.
 */
#include "terminal.h"

#include "logs.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <vector>

namespace qt {

termios slave_settings(int master)
{
    char name[128];
    const int named = ptsname_r(master, name, sizeof name);
    // ptsname_r returns the error number itself, so it is copied into errno before the throw.
    if (named != 0) {
        errno = named;
        throw_errno("ptsname_r(" + std::to_string(master) + ")");
    }
    const int fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw_errno(std::string("open(") + name + ")");
    termios settings;
    memset(&settings, 0, sizeof settings);
    const bool ok = tcgetattr(fd, &settings) == 0;
    // close may overwrite errno, so tcgetattr's error is kept across it.
    const int saved = errno;
    close(fd);
    errno = saved;
    if (!ok)
        throw_errno(std::string("tcgetattr(") + name + ")");
    return settings;
}

static termios settings_of_new_pty(const termios *requested)
{
    int master = -1, slave = -1;
    termios wanted{};
    if (requested)
        wanted = *requested;
    // A null settings pointer leaves the new pty with the driver's defaults.
    if (openpty(&master, &slave, nullptr, requested ? &wanted : nullptr, nullptr) != 0)
        throw_errno("openpty");
    termios settings;
    memset(&settings, 0, sizeof settings);
    const bool ok = tcgetattr(slave, &settings) == 0;
    const int saved = errno;
    close(slave);
    close(master);
    errno = saved;
    if (!ok)
        throw_errno("tcgetattr(new pty)");
    return settings;
}

termios fresh_pty_settings()
{
    return settings_of_new_pty(nullptr);
}

termios applied_pty_settings(const termios &requested)
{
    return settings_of_new_pty(&requested);
}

std::string settings_diff(const termios &was, const termios &now)
{
    std::ostringstream d;
    const char *sep = "";
    // A c_lflag going from 3 to 11 gives "c_lflag 03 -> 013". std::oct sticks to the stream, so
    // without std::dec later decimal fields would print in octal.
    auto field = [&](const char *name, unsigned long a, unsigned long b, bool octal) {
        if (a == b)
            return;
        d << sep << name << ' ';
        if (octal)
            d << '0' << std::oct << a << " -> 0" << b << std::dec;
        else
            d << a << " -> " << b;
        sep = "; ";
    };
    field("c_iflag", was.c_iflag, now.c_iflag, true);
    field("c_oflag", was.c_oflag, now.c_oflag, true);
    field("c_cflag", was.c_cflag, now.c_cflag, true);
    field("c_lflag", was.c_lflag, now.c_lflag, true);
#ifdef __linux__
    field("c_line", was.c_line, now.c_line, false);
#endif
    for (size_t i = 0; i < NCCS; i++)
        field(("c_cc[" + std::to_string(i) + "]").c_str(), was.c_cc[i], now.c_cc[i], false);
    field("ispeed", cfgetispeed(&was), cfgetispeed(&now), false);
    field("ospeed", cfgetospeed(&was), cfgetospeed(&now), false);
    return d.str();
}

size_t Screen::count() const
{
    return status_lines(out.text).size();
}

std::string Screen::next_line(const std::function<void()> &kick, int timeout_ms)
{
    const long long end = now_ms() + timeout_ms;
    // Each round waits up to 1500 ms and kicks only if no new line came; a false from pump ends
    // the waiting early.
    while (count() <= seen && now_ms() < end) {
        const long long round_end = now_ms() + 1500 < end ? now_ms() + 1500 : end;
        bool open = true;
        while (count() <= seen && now_ms() < round_end && (open = out.pump(50)))
            ;
        if (!open)
            break;
        if (count() <= seen && kick)
            kick();
    }
    // Let a redraw that a kick brought as well arrive now, not later.
    out.drain(150);
    const std::vector<std::string> lines = status_lines(out.text);
    if (lines.size() <= seen)
        return "(no redraw; the pty showed: " + out.text + ")";
    // Lines in between are skipped: with seen at 2 and five lines present, the fifth is returned
    // and seen becomes 5.
    seen = lines.size();
    return lines.back();
}

bool Screen::quiet_for(int ms)
{
    // Bytes are compared, not status lines, so any output counts; it stays buffered for the next
    // next_line.
    const size_t before = out.text.size();
    out.drain(ms);
    return out.text.size() == before;
}

}  // namespace qt
