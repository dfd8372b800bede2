// The ssh command line of --remote. Nothing the user gave reaches a shell
// unquoted: the words of --ssh go to posix_spawn as they are, the host comes
// after "--" (so it is never read as an option, nor are the words after it),
// and the one piece of the far command that comes from the user, the
// --remote-bin directory, is in single quotes.
#include "pair.h"

#include <stdio.h>
#include <string.h>

static const size_t MAX_WORDS = sizeof(ssh_command::argv) / sizeof(char *);
// What follows the words of --ssh in argv: -T -e none -- HOST FAR, and the null.
static const size_t TAIL_WORDS = 7;
static const size_t MAX_SSH_WORDS = MAX_WORDS - TAIL_WORDS;
static const size_t MAX_SSH_CHARS = sizeof(ssh_command::words) - 1;

// piece at quoted + *at, when it fits with a NUL after it.
static bool append(char *quoted, size_t size, size_t &at, const char *piece)
{
    const size_t length = strlen(piece);
    if (at + length >= size)
        return false;
    memcpy(quoted + at, piece, length + 1);
    at += length;
    return true;
}

bool quote_for_shell(const char *text, char *quoted, size_t size)
{
    size_t at = 0;
    if (!append(quoted, size, at, "'"))
        return false;
    for (const char *c = text; *c; c++) {
        const char one[2] = {*c, '\0'};
        // A quote cannot stand inside quotes: close them, add an escaped
        // quote, open them again.
        if (!append(quoted, size, at, *c == '\'' ? "'\\''" : one))
            return false;
    }
    return append(quoted, size, at, "'");
}

// The words of --ssh (or "ssh") into command.argv; returns how many, or 0
// when there are more than MAX_SSH_WORDS. The line fits in command.words.
static size_t split_ssh_words(const char *line, ssh_command &command)
{
    snprintf(command.words, sizeof command.words, "%s", line);
    size_t count = 0;
    for (char *word = strtok(command.words, " \t"); word; word = strtok(nullptr, " \t")) {
        if (count == MAX_SSH_WORDS)
            return 0;
        command.argv[count++] = word;
    }
    return count;
}

// exec: the far shell is replaced by qox-pair, so that nothing stands
// between sshd and the relay.
static bool build_far_command(const pair_options &options, ssh_command &command)
{
    if (!options.remote_bin) {
        snprintf(command.far, sizeof command.far, "exec qox-pair --serve");
        return true;
    }
    char program[PATH_MAX + 16], quoted_program[PATH_MAX * 2], quoted_dir[PATH_MAX * 2];
    const int n = snprintf(program, sizeof program, "%s/qox-pair", options.remote_bin);
    if (n < 0 || static_cast<size_t>(n) >= sizeof program || !quote_for_shell(program, quoted_program, sizeof quoted_program) ||
        !quote_for_shell(options.remote_bin, quoted_dir, sizeof quoted_dir))
        return false;
    const int m = snprintf(command.far, sizeof command.far, "exec %s --serve --bin %s", quoted_program, quoted_dir);
    return m > 0 && static_cast<size_t>(m) < sizeof command.far;
}

bool build_ssh_command(const pair_options &options, ssh_command &command)
{
    const char *line = options.ssh ? options.ssh : "ssh";
    if (line[strspn(line, " \t")] == '\0') {
        say("--ssh needs a command");
        return false;
    }
    if (strlen(line) > MAX_SSH_CHARS) {
        say("--ssh needs a command of at most %zu characters", MAX_SSH_CHARS);
        return false;
    }
    size_t count = split_ssh_words(line, command);
    if (count == 0) {
        say("--ssh needs a command of at most %zu words", MAX_SSH_WORDS);
        return false;
    }
    if (!build_far_command(options, command)) {
        say("the path of --remote-bin is too long");
        return false;
    }
    // -T: no pty on the far side; -e none: no escape character. Every byte
    // then passes as it is.
    const char *const tail[] = {"-T", "-e", "none", "--", options.remote, command.far};
    static_assert(sizeof tail / sizeof tail[0] + 1 == TAIL_WORDS, "room for the tail and the null");
    for (const char *word : tail)
        command.argv[count++] = const_cast<char *>(word);
    command.argv[count] = nullptr;
    return true;
}
