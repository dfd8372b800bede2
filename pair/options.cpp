#include "pair.h"

#include <string.h>

#ifndef QOX_VERSION
#error "QOX_VERSION is the package version, given by the build"
#endif

static const char USAGE[] =
    "usage: qox-pair [--bin DIR] [--logs DIR]\n"
    "       qox-pair --quiet [--bin DIR] [--logs DIR]\n"
    "       qox-pair --remote [USER@]HOST [--ssh COMMAND] [--remote-bin DIR]\n"
    "                [--quiet] [--bin DIR] [--logs DIR]\n"
    "       qox-pair --serve [--bin DIR]\n"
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
    "  --remote [USER@]HOST\n"
    "               run qox-alrm on HOST over one ssh connection, qox-ctrl here;\n"
    "               the login must need no prompt (a key or an agent)\n"
    "  --ssh COMMAND\n"
    "               run COMMAND in place of ssh, split into words at blanks (no\n"
    "               quotes, no shell), e.g. --ssh \"ssh -p 2222 -i KEY\"\n"
    "  --remote-bin DIR\n"
    "               where qox-pair and qox-alrm are on HOST (default: its PATH)\n"
    "  --serve      the far half of --remote: runs qox-alrm and relays its FIFOs\n"
    "               over standard input and output\n"
    "  --version    show the version\n"
    "  -h, --help   show this text\n"
    "\n"
    "Exit status: that of qox-ctrl, or 128+N after signal N; 1 when qox-alrm\n"
    "(or the connection to HOST) was lost, a log has an ERROR line or a log\n"
    "could not be kept; 2 for a usage error or a failed set-up.\n";

static void print_usage(int fd)
{
    write_fully(fd, USAGE, sizeof USAGE - 1);
}

// The value of an option that takes one; null (and said) when missing.
static const char *option_value(int argc, char *argv[], int &at, const char *what)
{
    if (at + 1 >= argc) {
        say("%s needs %s", argv[at], what);
        return nullptr;
    }
    return argv[++at];
}

// Which option takes a value, and what the value is.
struct valued_option {
    const char *name;
    const char *what;
    const char *pair_options::*field;
};
static const valued_option VALUED[] = {
    {"--bin", "a directory", &pair_options::bin_dir},
    {"--logs", "a directory", &pair_options::logs_dir},
    {"--remote", "a host", &pair_options::remote},
    {"--ssh", "a command", &pair_options::ssh},
    {"--remote-bin", "a directory", &pair_options::remote_bin},
};

// -1 when arg is not an option with a value; else 1 when taken, 0 on error.
static int take_valued(int argc, char *argv[], int &at, pair_options &options)
{
    for (const valued_option &v : VALUED)
        if (strcmp(argv[at], v.name) == 0) {
            options.*v.field = option_value(argc, argv, at, v.what);
            return options.*v.field ? 1 : 0;
        }
    return -1;
}

static parse_result usage_error(const char *why)
{
    say("%s", why);
    print_usage(2);
    return PARSE_USAGE_ERROR;
}

// The host goes to ssh after "--" all the same: refused here so that the
// mistake is named, not taken for an option or an unknown host.
static parse_result check_combination(const pair_options &options)
{
    if (options.remote && (options.remote[0] == '-' || options.remote[0] == '\0'))
        return usage_error("--remote needs a host that does not begin with -");
    if ((options.ssh || options.remote_bin) && !options.remote)
        return usage_error(options.ssh ? "--ssh needs --remote" : "--remote-bin needs --remote");
    if (options.serve && (options.remote || options.logs_dir))
        return usage_error("--serve takes no --remote and no --logs");
    return PARSE_RUN;
}

static parse_result bad_option(const char *arg)
{
    say("unknown option %s", arg);
    print_usage(2);
    return PARSE_USAGE_ERROR;
}

parse_result parse_options(int argc, char *argv[], pair_options &options)
{
    options = pair_options{nullptr, nullptr, false, nullptr, nullptr, nullptr, false};
    for (int at = 1; at < argc; at++) {
        const char *arg = argv[at];
        const int valued = take_valued(argc, argv, at, options);
        if (valued == 0)
            return PARSE_USAGE_ERROR;
        if (valued == 1)
            continue;
        if (strcmp(arg, "--quiet") == 0) {
            options.quiet = true;
        } else if (strcmp(arg, "--serve") == 0) {
            options.serve = true;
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
    return check_combination(options);
}
