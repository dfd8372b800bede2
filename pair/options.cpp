#include "pair.h"

#include <string.h>

#ifndef QOX_VERSION
#error "QOX_VERSION is the package version, given by the build"
#endif

static const char USAGE[] =
    "usage: qox-pair [--bin DIR] [--logs DIR]\n"
    "       qox-pair --quiet [--bin DIR] [--logs DIR]\n"
    "       qox-pair --version | --help\n"
    "\n"
    "Starts qox-alrm in the background and qox-ctrl on this terminal, connected\n"
    "by two FIFOs in a new private directory. Keys: e enable, d disable,\n"
    "p lengthen the period, r shorten it, q quit both.\n"
    "\n"
    "  --bin DIR    take qox-alrm and qox-ctrl from DIR (default: the directory\n"
    "               of this program if they are there, else PATH)\n"
    "  --logs DIR   keep both programs' logs (alarm.log, control.log) in DIR,\n"
    "               which must not hold them yet; by default they are removed\n"
    "               with the FIFOs, and kept there only when the run failed\n"
    "  --quiet      no line of help above the status line\n"
    "  --version    show the version\n"
    "  -h, --help   show this text\n"
    "\n"
    "Exit status: that of qox-ctrl, or 128+N after signal N; 1 when qox-alrm\n"
    "was lost, a log has an ERROR line or a log could not be kept; 2 for a\n"
    "usage error or a failed set-up.\n";

static void print_usage(int fd)
{
    write_fully(fd, USAGE, sizeof USAGE - 1);
}

// The value of an option that takes one; null (and said) when missing.
static const char *option_value(int argc, char *argv[], int &at)
{
    if (at + 1 >= argc) {
        say("%s needs a directory", argv[at]);
        return nullptr;
    }
    return argv[++at];
}

static parse_result bad_option(const char *arg)
{
    say("unknown option %s", arg);
    print_usage(2);
    return PARSE_USAGE_ERROR;
}

parse_result parse_options(int argc, char *argv[], pair_options &options)
{
    options = pair_options{nullptr, nullptr, false};
    for (int at = 1; at < argc; at++) {
        const char *arg = argv[at];
        if (strcmp(arg, "--bin") == 0) {
            if (!(options.bin_dir = option_value(argc, argv, at)))
                return PARSE_USAGE_ERROR;
        } else if (strcmp(arg, "--logs") == 0) {
            if (!(options.logs_dir = option_value(argc, argv, at)))
                return PARSE_USAGE_ERROR;
        } else if (strcmp(arg, "--quiet") == 0) {
            options.quiet = true;
        } else if (strcmp(arg, "--version") == 0) {
            write_fully(1, "qox-pair " QOX_VERSION "\n", sizeof("qox-pair " QOX_VERSION "\n") - 1);
            return PARSE_DONE;
        } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            print_usage(1);
            return PARSE_DONE;
        } else {
            return bad_option(arg);
        }
    }
    return PARSE_RUN;
}
