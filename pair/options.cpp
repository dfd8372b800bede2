/*
 * Turns the command line into a pair_options and tells the caller whether to run, to end after
 * help or version, or to end with a usage error. parse_options clears the struct, then loops over
 * getopt_long, giving each option to take_option and each failure to missing_or_bad.
 * check_combination judges the options together only after the last one, so their order does not
 * matter. The strings stored are pointers into argv, not copies. getopt's globals (optarg, optind,
 * optopt) link these functions and hold only until the next getopt_long call.
 */
#include "pair.h"

#include <getopt.h>
#include <stdio.h>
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
    "could not be kept; 2 for a usage error, a failed set-up or a far side that\n"
    "never ran.\n";

static void print_usage(int fd)
{
    // sizeof counts the closing zero byte of the array, which must not reach the output.
    write_fully(fd, USAGE, sizeof USAGE - 1);
}

// The codes start at 256, above every character value, so none can be mistaken for the 'h', '?' or
// ':' that getopt_long also returns.
enum option_code { OPT_BIN = 256, OPT_LOGS, OPT_QUIET, OPT_REMOTE, OPT_SSH, OPT_REMOTE_BIN, OPT_SERVE, OPT_VERSION };

// With a null flag in each row, getopt_long returns the last field. --help returns the same 'h' as
// -h, so one case serves both. The null row ends the table for getopt_long and for the loop in
// code_of.
static const option LONG_OPTIONS[] = {
    {"bin", required_argument, nullptr, OPT_BIN},
    {"logs", required_argument, nullptr, OPT_LOGS},
    {"quiet", no_argument, nullptr, OPT_QUIET},
    {"remote", required_argument, nullptr, OPT_REMOTE},
    {"ssh", required_argument, nullptr, OPT_SSH},
    {"remote-bin", required_argument, nullptr, OPT_REMOTE_BIN},
    {"serve", no_argument, nullptr, OPT_SERVE},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// What the value of an option that takes one is, for the message when it
// is missing.
static const char *value_wanted(int code)
{
    switch (code) {
    case OPT_REMOTE: return "a host";
    case OPT_SSH: return "a command";
    default: return "a directory";
    }
}

// The reason and one line that points to the whole text.
static parse_result usage_error(const char *format, const char *what)
{
    // format must take exactly one string. Callers with a fixed sentence pass "%s" and the
    // sentence, so no argument of the user is ever read as a format.
    say(format, what);
    say("see qox-pair --help for the options");
    return PARSE_USAGE_ERROR;
}

// The host goes to ssh after "--" all the same: refused here so that the
// mistake is named, not taken for an option or an unknown host.
static parse_result check_combination(const pair_options &options)
{
    // "--remote=" stores an empty string, not null, so it counts as given and has to be refused
    // here.
    if (options.remote && (options.remote[0] == '-' || options.remote[0] == '\0'))
        return usage_error("%s", "--remote needs a host that does not begin with -");
    // When both are given without --remote, the message names --ssh.
    if ((options.ssh || options.remote_bin) && !options.remote)
        return usage_error("%s", options.ssh ? "--ssh needs --remote" : "--remote-bin needs --remote");
    // --ssh and --remote-bin need no test of their own with --serve: without --remote the check
    // above has refused them, and with it this one does.
    if (options.serve && (options.remote || options.logs_dir))
        return usage_error("%s", "--serve takes no --remote and no --logs");
    return PARSE_RUN;
}

// The option that arg names ("--logs"), for a value that is missing.
static int code_of(const char *arg)
{
    // Skipping two characters relies on arg being a long option. That holds for ':', since the
    // only short option, -h, takes no value.
    for (const option *o = LONG_OPTIONS; o->name; o++)
        if (strcmp(arg + 2, o->name) == 0)
            return o->val;
    return 0;
}

// getopt_long said '?' or ':' for the argument before optind.
static parse_result missing_or_bad(int got, char *argv[])
{
    const char *arg = argv[optind - 1];
    char shown[256];
    if (got == ':') {
        // With --bin as the last word this gives "--bin needs a directory".
        snprintf(shown, sizeof shown, "%s needs %s", arg, value_wanted(code_of(arg)));
        return usage_error("%s", shown);
    }
    // optopt alone does not prove a bad short option: for "--quiet=1" getopt_long sets it to that
    // option's code. The single dash in arg decides.
    if (optopt != 0 && arg[0] == '-' && arg[1] != '-') {
        snprintf(shown, sizeof shown, "-%c", optopt);
        return usage_error("unknown option %s", shown);
    }
    // "--quiet=1" still has its '=' in arg and is told that the option takes no value.
    return usage_error(strchr(arg, '=') ? "%s: the option takes no value" : "unknown option %s", arg);
}

// Stores the value of one option; PARSE_DONE after --help or --version.
static parse_result take_option(int code, pair_options &options)
{
    // An option given twice keeps its last value, because each case simply overwrites the field.
    switch (code) {
    case OPT_BIN: options.bin_dir = optarg; break;
    case OPT_LOGS: options.logs_dir = optarg; break;
    case OPT_QUIET: options.quiet = true; break;
    case OPT_REMOTE: options.remote = optarg; break;
    case OPT_SSH: options.ssh = optarg; break;
    case OPT_REMOTE_BIN: options.remote_bin = optarg; break;
    case OPT_SERVE: options.serve = true; break;
    case OPT_VERSION:
        write_fully(1, "qox-pair " QOX_VERSION "\n", sizeof("qox-pair " QOX_VERSION "\n") - 1);
        return PARSE_DONE;
    // Only 'h' comes here: the caller has already taken out '?' and ':'.
    default:
        print_usage(1);
        return PARSE_DONE;
    }
    return PARSE_RUN;
}

// getopt_long with its own messages off ("+:" also keeps the arguments in
// their order, and stops at the first that is not an option).
parse_result parse_options(int argc, char *argv[], pair_options &options)
{
    // Null and false mean "not given", which the tests in check_combination and the callers depend
    // on.
    options = pair_options{nullptr, nullptr, false, nullptr, nullptr, nullptr, false};
    opterr = 0;
    optind = 1;
    for (;;) {
        const int got = getopt_long(argc, argv, "+:h", LONG_OPTIONS, nullptr);
        if (got == -1)
            break;
        // The ':' in the option string makes a missing value come back as ':' instead of '?',
        // which is how missing_or_bad tells the two apart.
        if (got == '?' || got == ':')
            return missing_or_bad(got, argv);
        const parse_result taken = take_option(got, options);
        // --help and --version end the parse at once, so later words and the combination are not
        // checked.
        if (taken != PARSE_RUN)
            return taken;
    }
    // There are no positional arguments, so any word left is an error, one after "--" included.
    // "qox-pair box --quiet" stops at box and reports it.
    if (optind < argc)
        return usage_error("unexpected argument %s", argv[optind]);
    return check_combination(options);
}
