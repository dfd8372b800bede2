/*
 * Derives a scenario's keys, commands, event bytes, gaps, input kinds and terminal settings from
 * one 64-bit state. The helpers take the Rng by reference and next() advances it, so a result
 * depends on how many draws came before. Adding or dropping a draw, even one whose value is
 * rejected inside a loop, shifts everything drawn later from the same start value.
 */
#include "draws.h"

#include "terminal.h"

#include <unistd.h>

#include <utility>

namespace soak {

uint64_t Rng::next()
{
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

int Rng::range(int lo, int hi)
{
    // lo must not exceed hi: with hi one below lo the span is 0 and the modulo divides by zero.
    const uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
    return lo + static_cast<int>(next() % span);
}

bool Rng::chance(int percent)
{
    return range(0, 99) < percent;
}

char random_key(Rng &rng)
{
    static const unsigned char favoured[] = {'d', 'e', 'p', 'r', 'd', 'e', 'p', 'r', 'b', 'Q', 'E', 'D',
                                            'x', 'i', 3, 4, 26, 28, 17, 19, '\r', '\n', 27, 127, 0, 0xff};
    for (;;) {
        // 45 in 100 tries pick from the table, where d, e, p and r stand twice; a drawn q is
        // thrown away and both steps are drawn again.
        const int k = rng.chance(45) ? favoured[rng.range(0, sizeof favoured - 1)] : rng.range(0, 255);
        if (k != 'q')
            return static_cast<char>(k);
    }
}

std::string random_keys(Rng &rng, int n)
{
    std::string keys;
    for (int i = 0; i < n; i++)
        keys.push_back(random_key(rng));
    return keys;
}

char random_command(Rng &rng)
{
    // Rolls 0-14 give e, 15-24 d, 25-36 p, 37-48 r; from 49 up it is any byte but b, which may
    // again be one of those four.
    const int roll = rng.range(0, 99);
    if (roll < 15) return 'e';
    if (roll < 25) return 'd';
    if (roll < 37) return 'p';
    if (roll < 49) return 'r';
    for (;;) {
        const int k = rng.range(0, 255);
        if (k != 'b')
            return static_cast<char>(k);
    }
}

char random_junk_event(Rng &rng)
{
    for (;;) {
        const int k = rng.range(0, 255);
        if (k != 'i' && k != 'x')
            return static_cast<char>(k);
    }
}

std::vector<int> random_gaps(Rng &rng, size_t n, int most)
{
    std::vector<int> gaps;
    for (size_t i = 0; i < n; i++)
        gaps.push_back(rng.range(0, most));
    return gaps;
}

void shuffle(Rng &rng, std::string &text)
{
    // Text of length 0 or 1 draws nothing.
    for (size_t i = text.size(); i > 1; i--)
        std::swap(text[i - 1], text[static_cast<size_t>(rng.range(0, static_cast<int>(i) - 1))]);
}

Input random_input(Rng &rng, int pty, int pipe)
{
    const int roll = rng.range(0, 99);
    return roll < pty ? Input::Pty : roll < pty + pipe ? Input::Pipe : Input::File;
}

termios random_pty_settings(Rng &rng)
{
    termios t = qt::fresh_pty_settings();
    // Only flags that leave keys and the status line's bytes alone.
    if (rng.chance(30)) t.c_lflag ^= ECHO;
    if (rng.chance(30)) t.c_lflag ^= ECHOCTL;
    if (rng.chance(30)) t.c_lflag ^= ECHOKE;
    if (rng.chance(30)) t.c_iflag ^= IXANY;
    if (rng.chance(30)) t.c_iflag ^= IMAXBEL;
    if (rng.chance(30)) t.c_iflag ^= IUTF8;
    if (rng.chance(30)) t.c_oflag ^= ONLCR;
    // Takes a second draw only when the first succeeds.
    if (rng.chance(30)) t.c_cc[VERASE] = static_cast<cc_t>(rng.chance(50) ? 0x08 : 0x7f);
    t.c_cc[VMIN] = static_cast<cc_t>(rng.range(1, 4));
    t.c_cc[VTIME] = static_cast<cc_t>(rng.range(0, 3));
    static const speed_t speeds[] = {B9600, B38400, B115200};
    const speed_t speed = speeds[rng.range(0, 2)];
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return t;
}

}  // namespace soak
