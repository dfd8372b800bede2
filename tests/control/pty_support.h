// What the control, pair and launcher suites need on top of the harness: the
// settings of a pty's terminal, and the status line as it shows on the pty.
#pragma once

#include "harness.h"

#include <fcntl.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace pty_check {

// The settings of the terminal behind a pty master, read on the slave side:
// the master's own record is the slave's on Linux, not on every platform.
// The slave is opened without becoming our controlling terminal.
inline bool slave_settings(int master, termios &settings)
{
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0)
        return false;
    const int fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    memset(&settings, 0, sizeof settings);
    const bool ok = tcgetattr(fd, &settings) == 0;
    close(fd);
    return ok;
}

// What a new pty has before anybody touches it: the state a program started
// by forkpty without settings finds.
inline bool fresh_pty_settings(termios &settings)
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return false;
    memset(&settings, 0, sizeof settings);
    const bool ok = tcgetattr(slave, &settings) == 0;
    close(slave);
    close(master);
    return ok;
}

// Every field of two records that differs; empty when they are the same.
inline std::string settings_diff(const termios &was, const termios &now)
{
    std::ostringstream d;
    d << std::oct;
    if (was.c_iflag != now.c_iflag)
        d << " iflag 0" << was.c_iflag << " -> 0" << now.c_iflag;
    if (was.c_oflag != now.c_oflag)
        d << " oflag 0" << was.c_oflag << " -> 0" << now.c_oflag;
    if (was.c_cflag != now.c_cflag)
        d << " cflag 0" << was.c_cflag << " -> 0" << now.c_cflag;
    if (was.c_lflag != now.c_lflag)
        d << " lflag 0" << was.c_lflag << " -> 0" << now.c_lflag;
    d << std::dec;
#ifdef __linux__
    if (was.c_line != now.c_line)
        d << " line " << int(was.c_line) << " -> " << int(now.c_line);
#endif
    for (size_t i = 0; i < NCCS; i++)
        if (was.c_cc[i] != now.c_cc[i])
            d << " cc[" << i << "] " << int(was.c_cc[i]) << " -> " << int(now.c_cc[i]);
    if (cfgetispeed(&was) != cfgetispeed(&now))
        d << " ispeed " << cfgetispeed(&was) << " -> " << cfgetispeed(&now);
    if (cfgetospeed(&was) != cfgetospeed(&now))
        d << " ospeed " << cfgetospeed(&was) << " -> " << cfgetospeed(&now);
    return d.str();
}

// One drawn status line, without its leading carriage return.
inline std::string status_line(int counter, char received, char sent)
{
    char line[80];
    snprintf(line, sizeof line, "Alarm counter: %10i   Received: %c   Sent: %c", counter, received, sent);
    return line;
}

constexpr size_t STATUS_CHARS = 49;
const std::string STATUS_START = "\rAlarm counter:";

// The complete status lines in what a pty showed, in order.
inline std::vector<std::string> status_lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = text.find(STATUS_START); at != std::string::npos; at = text.find(STATUS_START, at + 1)) {
        const size_t end = text.find_first_of("\r\n", at + 1);
        const std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (line.size() >= STATUS_CHARS || end != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

// The counter a drawn line shows, or -1 when the line is not one.
inline long counter_of(const std::string &line)
{
    const std::string head = "Alarm counter: ";
    if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + 10)
        return -1;
    return strtol(line.c_str() + head.size(), nullptr, 10);
}

// Follows the status line on a pty. A broadcast that comes while the output
// thread is busy draws nothing (only a waiting thread is woken), so a caller
// that needs a redraw passes a kick: a step that wakes the thread again and
// changes nothing the caller is about to check.
struct Screen {
    qt::Stream out;
    size_t seen = 0;   // status lines already handed out

    explicit Screen(int fd) : out(fd) {}

    size_t count() const { return status_lines(out.text).size(); }

    // The newest line once at least one has come after the last call.
    std::string next_line(const std::function<void()> &kick, int timeout_ms = 20000)
    {
        const long long end = qt::now_ms() + timeout_ms;
        while (count() <= seen && qt::now_ms() < end) {
            const long long round_end = qt::now_ms() + 1500 < end ? qt::now_ms() + 1500 : end;
            bool open = true;
            while (count() <= seen && qt::now_ms() < round_end && (open = out.pump(50)))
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
        seen = lines.size();
        return lines.back();
    }

    // True when nothing at all arrives on the pty for ms.
    bool quiet_for(int ms)
    {
        const size_t before = out.text.size();
        out.drain(ms);
        return out.text.size() == before;
    }
};

}  // namespace pty_check
