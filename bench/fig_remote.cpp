// Across two hosts: what the carrier costs. Cold command -> event and
// event -> redraw through qox-pair --serve and ssh on loopback, to a private
// sshd (the tests' rig), against the same paths on this host without ssh,
// in the same run and in turn. In these rows the "floor" column holds the
// local path, and there is no goal: the row is the carrier's price.
#include "figures.h"
#include "render.h"
#include "rigs.h"
#include "sshd.h"

#include <fcntl.h>

#include <memory>

namespace qb {

namespace {

constexpr int ANSWER_MS = 2000;
constexpr int LOGIN_MS = 20000;

std::string bin_dir()
{
    const std::string alarm = QOX.alarm;
    return alarm.substr(0, alarm.rfind('/'));
}

// The far qox-alrm's private directory, from its FIFO argument.
std::string far_dir(const qt::SshServer &server)
{
    const long long end = now_ns() + LOGIN_MS * 1000000LL;
    while (now_ns() < end) {
        for (pid_t pid : server.session_pids()) {
            const std::vector<std::string> args = qt::args_of(pid);
            if (args.size() >= 3 && args[0].substr(args[0].rfind('/') + 1) == "qox-alrm")
                return args[1].substr(0, args[1].rfind('/'));
        }
        sleep_us(50000);
    }
    throw std::runtime_error("no qox-alrm in the sshd's sessions");
}

// The bench on ssh's standard input and output, qox-pair --serve and its
// qox-alrm beyond.
struct SshAlarm {
    Child ssh;
    explicit SshAlarm(const qt::SshServer &server)
    {
        std::vector<std::string> argv = server.ssh_argv();
        const std::string far = "exec '" + bin_dir() + "/qox-pair' --serve --bin '" + bin_dir() + "'";
        argv.insert(argv.end(), {"-T", "-e", "none", "--", server.destination(), far});
        ssh = qt::spawn(argv);
        fcntl(ssh.out, F_SETFL, fcntl(ssh.out, F_GETFL) | O_NONBLOCK);
        if (wait_byte(ssh.out, 'i', LOGIN_MS) < 0)
            throw std::runtime_error("qox-pair --serve sent no start event over ssh");
    }
    // The end of its input ends the far side in order.
    ~SshAlarm()
    {
        close_fd(ssh.in);
        qt::wait_exit(ssh, 5000);
    }
};

// qox-pair --remote with qox-ctrl on a pty; the bench writes events into
// the far event FIFO beside the far qox-alrm, which is idle.
struct SshPair {
    TempDir dir;   // the launcher's TMPDIR
    Child pair;
    StatusReader status;
    int far_evt = -1;
    long alarms = 0;
    explicit SshPair(const qt::SshServer &server)
    {
        qt::SpawnOptions options = with_stdin(qt::Stdin::Pty);
        options.env = {"TMPDIR=" + dir.path};
        pair = qt::spawn({bin_dir() + "/qox-pair", "--quiet", "--remote", server.destination(), "--ssh",
                          server.ssh_command_line(), "--remote-bin", bin_dir()},
                         options);
        status.fd = pair.pty;
        far_evt = fifo_write_end(far_dir(server) + "/ctrl.in", 5000);
        put(far_evt, 'x');
        if (status.wait_counter(++alarms, LOGIN_MS) < 0)
            throw std::runtime_error("qox-pair --remote drew no event from the far side");
    }
    ~SshPair()
    {
        close_fd(far_evt);
        put(pair.pty, 'q');
        qt::wait_exit(pair, 10000);
    }
};

double micros(long long t0, long long t1)
{
    return t1 < 0 ? -1 : static_cast<double>(t1 - t0) / 1000.0;
}

double command_event(int cmd, int evt)
{
    drain(evt);
    const long long t0 = now_ns();
    put(cmd, 'e');
    const long long t1 = wait_byte(evt, 'x', ANSWER_MS);
    put(cmd, 'd');
    return micros(t0, t1);
}

double event_redraw(int evt, StatusReader &status, long &alarms)
{
    const long long t0 = now_ns();
    put(evt, 'x');
    return micros(t0, status.wait_counter(++alarms, ANSWER_MS));
}

// The pair first: while it starts, its qox-alrm is the only one in the
// sshd's sessions, which is how its far directory is found.
struct RemoteRigs {
    SshPair ssh_pair;
    SshAlarm ssh_alarm;
    AlarmRig local_alarm{QOX.alarm};
    ControlRig local_control{QOX.control};
    explicit RemoteRigs(const qt::SshServer &server) : ssh_pair(server), ssh_alarm(server) {}
};

enum Path { CMD_EVENT, EVENT_REDRAW, PATHS };
const char *const PATH_NAMES[PATHS] = {"command -> event", "event -> redraw"};
const char *const PATH_FILES[PATHS] = {"command_event", "event_redraw"};

// Sample `path` over ssh (remote) or here.
double take(RemoteRigs &rigs, Path path, bool remote)
{
    if (path == CMD_EVENT)
        return remote ? command_event(rigs.ssh_alarm.ssh.in, rigs.ssh_alarm.ssh.out)
                      : command_event(rigs.local_alarm.cmd, rigs.local_alarm.evt);
    return remote ? event_redraw(rigs.ssh_pair.far_evt, rigs.ssh_pair.status, rigs.ssh_pair.alarms)
                  : event_redraw(rigs.local_control.evt, rigs.local_control.status, rigs.local_control.alarms);
}

struct Sample {
    Path path;
    bool remote;
    long long last_ns = 0;
};

// Rounds of the four samples, in an order reversed every other round; each
// rig idle COLD_IDLE_NS before its sample. us[path][0] over ssh, [1] here.
long measure(RemoteRigs &rigs, int rounds, int blocks, Blocks (&us)[PATHS][2])
{
    std::vector<Sample> samples = {{CMD_EVENT, true}, {CMD_EVENT, false}, {EVENT_REDRAW, true}, {EVENT_REDRAW, false}};
    long missed = 0;
    for (int r = 0; r < rounds; r++) {
        const size_t block = static_cast<size_t>(r) * static_cast<size_t>(blocks) / static_cast<size_t>(rounds);
        for (size_t i = 0; i < samples.size(); i++) {
            Sample &s = samples[r % 2 == 0 ? i : samples.size() - 1 - i];
            wait_until_cold(s.last_ns);
            const double value = take(rigs, s.path, s.remote);
            s.last_ns = now_ns();
            Blocks &into = us[s.path][s.remote ? 0 : 1];
            if (into.size() <= block)
                into.resize(block + 1);
            if (value < 0)
                missed++;
            else
                into[block].push_back(value);
        }
    }
    return missed;
}

}  // namespace

void figure_remote(const Settings &s, Report &rep)
{
    std::string why;
    const std::unique_ptr<qt::SshServer> server = qt::start_sshd(why);
    if (!server) {
        rep.note("remote: left out, no sshd: " + why);
        return;
    }
    const int rounds = s.preset.cold_rounds;
    progress("remote: cold latency over ssh on loopback and here: " + std::to_string(rounds) + " rounds");
    Blocks us[PATHS][2];
    long missed = 0;
    {
        RemoteRigs rigs(*server);
        missed = measure(rigs, rounds, s.preset.blocks, us);
    }
    for (int p = 0; p < PATHS; p++) {
        std::vector<double> remote, here;
        for (const auto &b : us[p][0])
            remote.insert(remote.end(), b.begin(), b.end());
        for (const auto &b : us[p][1])
            here.insert(here.end(), b.begin(), b.end());
        const std::string name = std::string("remote: cold ") + PATH_NAMES[p] + " over ssh (n=" +
                                 std::to_string(remote.size()) + ")";
        for (const auto &[stat_name, stat] : {std::make_pair("p50", Stat::P50), std::make_pair("p90", Stat::P90)})
            rep.compare(name + " " + stat_name, "µs", us[p][0], us[p][1], stat, Goal::None, 0, "-");
        write_samples(s.out + "/data/" + PATH_FILES[p] + "_remote_ssh.txt", remote);
        write_samples(s.out + "/data/" + PATH_FILES[p] + "_remote_here.txt", here);
    }
    rep.note("remote: qox over qox-pair --serve and ssh to a private sshd on 127.0.0.1 against the same path "
             "here (the floor column); cold, 20 ms idle before each sample; no goal: the carrier's cost");
    if (missed)
        rep.note("remote: samples without an answer within 2 s, left out: " + std::to_string(missed));
}

}  // namespace qb
