/*
 * Builds the log and status texts the tests expect, and takes captured output apart again.
 * parse_status_line and parse_tick_line scan loosely with sscanf, then print the values back
 * through status_line or tick_line and compare, so a changed format has to be changed in the
 * builder too. Both leave the caller's results untouched when they return false. status_lines and
 * received_bytes instead walk a whole capture from one fixed head to the next.
 */
#include "logs.h"

#include <stdio.h>
#include <stdlib.h>

namespace qt {

std::string status_line(long counter, char received, char sent)
{
    char line[80];
    // The parts add up to STATUS_CHARS: 15 for the head, 10 for the counter, 14 up to and with the
    // received byte, 10 for the rest. A counter of more than ten characters widens the line, and
    // parse_status_line then refuses it.
    snprintf(line, sizeof line, "Alarm counter: %10li   Received: %c   Sent: %c", counter, received, sent);
    return line;
}

std::vector<std::string> status_lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = text.find(STATUS_START); at != std::string::npos; at = text.find(STATUS_START, at + 1)) {
        const size_t end = text.find_first_of("\r\n", at + 1);
        const std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        // A last line with no line end after it may still be half drawn, so it counts only at full
        // length. One that a carriage return or line feed ended is kept even when short.
        if (line.size() >= STATUS_CHARS || end != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

long counter_of(const std::string &line)
{
    const std::string head = "Alarm counter: ";
    // Below 25 characters the ten-wide number may be cut, and its first digits would pass for a
    // smaller count.
    if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + 10)
        return -1;
    return strtol(line.c_str() + head.size(), nullptr, 10);
}

bool parse_status_line(const std::string &line, StatusLine *parsed)
{
    static const std::string head = "Alarm counter: ";
    StatusLine r{};
    if (line.size() != STATUS_CHARS || line.compare(0, head.size(), head) != 0 ||
        sscanf(line.c_str() + head.size(), "%ld   Received: %c   Sent: %c", &r.counter, &r.received, &r.sent) != 3)
        return false;
    // Field widths and blanks exactly: print it again and compare.
    if (line != status_line(r.counter, r.received, r.sent))
        return false;
    *parsed = r;
    return true;
}

bool is_command_key(char key)
{
    return key == 'd' || key == 'e' || key == 'p' || key == 'r';
}

std::string join_line(const std::string &name, int value)
{
    return "INFO(main) Joining the thread " + name + " has been OK - exit value " + std::to_string(value) + "\n";
}

std::string tick_line(int period, int enabled)
{
    return std::string(TICK_HEAD) + std::to_string(period) + " enabled: " + std::to_string(enabled) + "\n";
}

std::string received_line(char byte)
{
    return std::string(RECEIVED_HEAD) + byte + "\n";
}

bool parse_tick_line(const std::string &line, int *period, int *enabled)
{
    if (line.compare(0, TICK_HEAD.size(), TICK_HEAD) != 0)
        return false;
    int p = 0, e = 0, end = 0;
    const std::string rest = line.substr(TICK_HEAD.size());
    // %n is not counted in sscanf's result, so 2 means both numbers were read. For "5 enabled: 1"
    // and a line feed, end is 12, just past the last digit.
    if (sscanf(rest.c_str(), "%d enabled: %d%n", &p, &e, &end) != 2)
        return false;
    // Nothing but the line feed may follow; and the text must be the one
    // printed back, so that "+5" or " 5" is no tick line.
    const std::string body = rest.substr(0, static_cast<size_t>(end));
    const std::string after = rest.substr(static_cast<size_t>(end));
    if ((after != "" && after != "\n") || std::string(TICK_HEAD) + body + "\n" != tick_line(p, e))
        return false;
    *period = p;
    *enabled = e;
    return true;
}

std::string received_bytes(const std::string &err, std::string *garbled)
{
    std::string bytes;
    for (size_t at = err.find(RECEIVED_HEAD); at != std::string::npos; at = err.find(RECEIVED_HEAD, at + 1)) {
        const size_t byte_at = at + RECEIVED_HEAD.size();
        if (byte_at + 1 >= err.size())
            break;   // cut short by a kill
        // The byte is taken by its position, so a line feed sent as a command is read like any
        // other. A garbled line still adds its byte to the result.
        if (err[byte_at + 1] != '\n' && garbled)
            *garbled += "received line without its line end at offset " + std::to_string(at) + "\n";
        bytes.push_back(err[byte_at]);
        at = byte_at;
    }
    return bytes;
}

std::string printable(const std::string &bytes)
{
    std::string out;
    for (char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Blank and backslash are escaped too, so a backslash in the result can only begin an
        // escape.
        if (c >= 0x21 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

std::string tail(const std::string &text, size_t bytes)
{
    // The cut is made before bytes are replaced, so the result holds at most three characters more
    // than `bytes`.
    const std::string part = text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text;
    std::string out;
    for (char c : part)
        out.push_back((c == '\n' || (c >= 0x20 && c < 0x7f)) ? c : '.');
    return out;
}

}  // namespace qt
