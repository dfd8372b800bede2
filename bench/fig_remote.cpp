// Across two hosts: what the carrier costs, and how much of it is ssh. Cold
// command -> event and event -> redraw through qox-pair --serve and ssh on
// loopback, to a private sshd (the tests' rig), against the floor over the
// same ssh and the same hops: a shell on the far side makes a private FIFO
// pair, starts floor_alrm on it and execs floor_relay, which copies bytes
// between the connection and the FIFOs; on the near side ssh itself reads
// floor_ctrl's command FIFO and writes its event FIFO. No qox code is on the
// floor's way. The same paths on this host without ssh, qox against the
// floor, and one byte echoed by cat over the same ssh (what ssh alone
// costs) are rows without a goal beside them. All in the same run, in turn.
#include "figures.h"
#include "render.h"
#include "rigs.h"
#include "sshd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

namespace qb {

namespace {

constexpr int ANSWER_MS = 2000;
constexpr int LOGIN_MS = 20000;
constexpr double P50_GOAL = 1.25;
constexpr double P90_GOAL = 1.5;

std::string bin_dir()
{
    const std::string alarm = QOX.alarm;
    return alarm.substr(0, alarm.rfind('/'));
}

std::string quoted(const std::string &path)
{
    return "'" + path + "'";
}

// ssh to the private sshd running `far`: no pty, no escape character, so
// that every byte passes as it is (as qox-pair --remote asks).
std::vector<std::string> ssh_running(const qt::SshServer &server, const std::string &far)
{
    std::vector<std::string> argv = server.ssh_argv();
    argv.insert(argv.end(), {"-T", "-e", "none", "--", server.destination(), far});
    return argv;
}

// The floor's far side: what qox-pair --serve does, in the shell. The dir
// goes once floor_alrm has ended; the connection ends after that, since
// the subshell holds its output until then.
std::string qox_serve_command()
{
    return "exec " + quoted(bin_dir() + "/qox-pair") + " --serve --bin " + quoted(bin_dir());
}

std::string floor_far_command()
{
    return "d=$(mktemp -d \"${TMPDIR:-/tmp}/qox-bench-far.XXXXXX\") || exit 2; "
           "mkfifo \"$d/alrm.in\" \"$d/ctrl.in\" || { rm -rf \"$d\"; exit 2; }; "
           "(" + quoted(FLOOR.alarm) + " \"$d/alrm.in\" \"$d/ctrl.in\" </dev/null >/dev/null; rm -rf \"$d\") & "
           "exec " + quoted(FLOOR_RELAY_PROGRAM) + " \"$d/alrm.in\" \"$d/ctrl.in\"";
}

// The far alarm (qox-alrm, floor_alrm) as its arguments name it.
struct FarAlarm {
    pid_t pid = -1;
    std::string dir;      // its private directory
    std::string events;   // its event FIFO
};

// The first far `program` in the sshd's sessions whose dir is none of
// `others`.
FarAlarm far_alarm(const qt::SshServer &server, const std::string &program,
                   const std::vector<std::string> &others = {})
{
    const long long end = now_ns() + LOGIN_MS * 1000000LL;
    while (now_ns() < end) {
        for (pid_t pid : server.session_pids()) {
            const std::vector<std::string> args = qt::args_of(pid);
            if (args.size() < 3 || args[0].substr(args[0].rfind('/') + 1) != program)
                continue;
            const std::string dir = args[1].substr(0, args[1].rfind('/'));
            if (std::find(others.begin(), others.end(), dir) == others.end())
                return {pid, dir, args[2]};
        }
        sleep_us(50000);
    }
    throw std::runtime_error("no " + program + " in the sshd's sessions");
}

// A write end of the far alarm's event FIFO. qox-pair --serve removes the
// FIFOs' names once both ends are open, so the FIFO is reached through the
// alarm's own descriptor of it in /proc, which outlives the name.
int far_event_end(const FarAlarm &far)
{
    const std::string fds = "/proc/" + std::to_string(far.pid) + "/fd";
    const long long end = now_ns() + 5000 * 1000000LL;
    while (now_ns() < end) {
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(fds, error)) {
            std::error_code unread;
            const std::string target = std::filesystem::read_symlink(entry.path(), unread).string();
            if (target == far.events || target == far.events + " (deleted)")
                return fifo_write_end(entry.path().string(), 5000);
        }
        sleep_us(10000);
    }
    throw std::runtime_error("no event FIFO open in " + fds);
}

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The bench on ssh's standard input and output, `far` beyond. The far side
// answers 'i' once it runs (for cat: echoes the 'i' the bench sends), which
// wait_started waits for, so that several peers log in at once; `stop` is
// written before the input ends, which ends the far side in order.
struct SshPeer {
    Child ssh;
    std::string far;
    std::string stop;
    SshPeer(const qt::SshServer &server, std::string far_command, bool greet, std::string stop_bytes)
        : far(std::move(far_command)), stop(std::move(stop_bytes))
    {
        ssh = qt::spawn(ssh_running(server, far));
        set_nonblocking(ssh.out);
        set_nonblocking(ssh.err);
        if (greet)
            put(ssh.in, 'i');
    }
    void wait_started()
    {
        if (wait_byte(ssh.out, 'i', LOGIN_MS) < 0)
            throw std::runtime_error("no start byte over ssh from: " + far);
    }
    // Asks the far side to end; the destructor waits for it.
    void end()
    {
        if (!stop.empty() && ssh.in >= 0)
            (void)!write(ssh.in, stop.data(), stop.size());
        close_fd(ssh.in);
    }
    ~SshPeer()
    {
        end();
        qt::wait_exit(ssh, 5000);
    }
    SshPeer(const SshPeer &) = delete;
    SshPeer &operator=(const SshPeer &) = delete;
};

// qox-pair --remote with qox-ctrl on a pty; the bench writes events into
// the far event FIFO beside the far qox-alrm, which is idle.
struct SshPair {
    TempDir dir;   // the launcher's TMPDIR
    Child pair;
    StatusReader status;
    int far_evt = -1;
    long alarms = 0;
    // `seen`: the far dirs of far sides started before, to which its own is
    // added.
    SshPair(const qt::SshServer &server, std::vector<std::string> &seen)
    {
        qt::SpawnOptions options = with_stdin(qt::Stdin::Pty);
        options.env = {"TMPDIR=" + dir.path};
        pair = qt::spawn({bin_dir() + "/qox-pair", "--quiet", "--remote", server.destination(), "--ssh",
                          server.ssh_command_line(), "--remote-bin", bin_dir()},
                         options);
        status.fd = pair.pty;
        const FarAlarm alarm = far_alarm(server, "qox-alrm", seen);
        seen.push_back(alarm.dir);
        far_evt = far_event_end(alarm);
        put(far_evt, 'x');
        if (status.wait_counter(++alarms, LOGIN_MS) < 0)
            throw std::runtime_error("qox-pair --remote drew no event from the far side");
    }
    bool ended = false;
    // Types "q"; the destructor waits for the end.
    void end()
    {
        if (!ended)
            put(pair.pty, 'q');
        ended = true;
        close_fd(far_evt);
    }
    ~SshPair()
    {
        end();
        qt::wait_exit(pair, 10000);
    }
};

// The same for the floor: floor_ctrl on a pty over a private FIFO pair, ssh
// with its command FIFO as standard input and its event FIFO as standard
// output, the floor's far side beyond. 'q' ends it in order: floor_ctrl's
// 'b' stops floor_alrm, and its end closes ssh's input, which ends the relay.
struct FloorSshPair {
    TempDir dir;
    const std::string cmd_path = dir.fifo("alrm.in");
    const std::string evt_path = dir.fifo("ctrl.in");
    Child control;
    Child ssh;
    StatusReader status;
    std::string far;
    int far_evt = -1;
    long alarms = 0;
    // `seen`: as for SshPair.
    FloorSshPair(const qt::SshServer &server, std::vector<std::string> &seen)
    {
        control = qt::spawn_to_files({FLOOR.control, evt_path, cmd_path}, with_stdin(qt::Stdin::Pty), "",
                                     dir.file("control.log"));
        status.fd = control.pty;
        // Once floor_ctrl has its event FIFO's read end, ssh's open of the
        // write end does not wait; its open of the command FIFO meets
        // floor_ctrl's.
        int held = fifo_write_end(evt_path, 5000);
        qt::SpawnOptions options;
        options.input_file = cmd_path;
        ssh = qt::spawn_to_files(ssh_running(server, floor_far_command()), options, evt_path, dir.file("ssh.log"));
        close_fd(held);
        const FarAlarm alarm = far_alarm(server, "floor_alrm", seen);
        far = alarm.dir;
        seen.push_back(far);
        far_evt = far_event_end(alarm);
        put(far_evt, 'x');
        if (status.wait_counter(++alarms, LOGIN_MS) < 0)
            throw std::runtime_error("floor_ctrl drew no event from the far side");
    }
    bool ended = false;
    // As for SshPair.
    void end()
    {
        if (!ended)
            (void)!write(control.pty, "q", 1);
        ended = true;
        close_fd(far_evt);
    }
    ~FloorSshPair()
    {
        end();
        qt::wait_exit(control, 5000);
        qt::wait_exit(ssh, 10000);
    }
};

double micros(long long t0, long long t1)
{
    return t1 < 0 ? -1 : static_cast<double>(t1 - t0) / 1000.0;
}

// `log`, when there is one, is the far side's standard error as ssh brings
// it; it is read before the sample so that it never fills.
double command_event(int cmd, int evt, int log = -1)
{
    if (log >= 0)
        drain(log);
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

double echo(SshPeer &cat)
{
    drain(cat.ssh.err);
    drain(cat.ssh.out);
    const long long t0 = now_ns();
    put(cat.ssh.in, 'x');
    return micros(t0, wait_byte(cat.ssh.out, 'x', ANSWER_MS));
}

// What the bench reads and writes of a pair over ssh.
struct EventEnds {
    int *far_evt;
    StatusReader *status;
    long *alarms;
};

// The pairs first, qox's then the floor's, then the other three at once:
// while each pair starts, its alarm is the only one of its name in the
// sshd's sessions that is not already known (`seen`: those of every rig
// started before, to which these are added), which is how its far directory
// is found; the alarms beside cat need theirs only to be removed. They end
// all at once too. Under --floor-twice the qox column is a second floor,
// over the same ssh.
struct RemoteRigs {
    const bool floor_twice = KINDS[0] != &QOX;
    std::unique_ptr<SshPair> qox_pair;
    std::unique_ptr<FloorSshPair> twin_pair;
    FloorSshPair floor_pair;
    SshPeer qox_alarm;
    SshPeer floor_alarm;
    std::vector<std::string> far_dirs;   // the floor's, removed by the far side when it ends
    SshPeer cat;
    AlarmRig local_alarm[2] = {AlarmRig{KINDS[0]->alarm}, AlarmRig{FLOOR.alarm}};
    ControlRig local_control[2] = {ControlRig{KINDS[0]->control}, ControlRig{FLOOR.control}};
    RemoteRigs(const qt::SshServer &server, std::vector<std::string> &seen)
        : qox_pair(floor_twice ? nullptr : std::make_unique<SshPair>(server, seen)),
          twin_pair(floor_twice ? std::make_unique<FloorSshPair>(server, seen) : nullptr),
          floor_pair(server, seen),
          qox_alarm(server, floor_twice ? floor_far_command() : qox_serve_command(), false, floor_twice ? "b" : ""),
          floor_alarm(server, floor_far_command(), false, "b"),
          cat(server, "exec cat", true, "")
    {
        for (SshPeer *peer : {&qox_alarm, &floor_alarm, &cat})
            peer->wait_started();
        far_dirs = {floor_pair.far};
        if (twin_pair)
            far_dirs.push_back(twin_pair->far);
        if (!floor_twice)
            seen.push_back(far_alarm(server, "qox-alrm", seen).dir);
        for (int alarms = floor_twice ? 2 : 1; alarms > 0; alarms--) {
            far_dirs.push_back(far_alarm(server, "floor_alrm", seen).dir);
            seen.push_back(far_dirs.back());
        }
    }
    ~RemoteRigs()
    {
        for (SshPeer *peer : {&qox_alarm, &floor_alarm, &cat})
            peer->end();
        floor_pair.end();
        if (twin_pair)
            twin_pair->end();
        if (qox_pair)
            qox_pair->end();
    }
    RemoteRigs(const RemoteRigs &) = delete;
    RemoteRigs &operator=(const RemoteRigs &) = delete;
    EventEnds qox_events()
    {
        if (twin_pair)
            return {&twin_pair->far_evt, &twin_pair->status, &twin_pair->alarms};
        return {&qox_pair->far_evt, &qox_pair->status, &qox_pair->alarms};
    }
};

enum Path { CMD_EVENT, EVENT_REDRAW, PATHS };
const char *const PATH_NAMES[PATHS] = {"command -> event", "event -> redraw"};
const char *const PATH_FILES[PATHS] = {"command_event", "event_redraw"};
// The ways a path is taken: qox and the floor, over ssh and here.
enum Way { QOX_SSH, FLOOR_SSH, QOX_HERE, FLOOR_HERE, WAYS };
const char *const WAY_FILES[WAYS] = {"remote_ssh", "remote_floor_ssh", "remote_here", "remote_floor_here"};

struct Sample {
    std::function<double()> take;
    Blocks *into;
    long long last_ns = 0;
};

// qox's samples, the echo, then the floor's in the reverse order: rounds
// go forwards and backwards in turn, so that each of qox's samples has,
// every other round, the place and the neighbours the floor's has in the
// next (the first of a round comes after the machine idled 20 ms).
std::vector<Sample> samples_of(RemoteRigs &r, Blocks (&us)[PATHS][WAYS], Blocks &echoed)
{
    AlarmRig &qa = r.local_alarm[0], &fa = r.local_alarm[1];
    ControlRig &qc = r.local_control[0], &fc = r.local_control[1];
    return {
        {[&] { return command_event(r.qox_alarm.ssh.in, r.qox_alarm.ssh.out, r.qox_alarm.ssh.err); },
         &us[CMD_EVENT][QOX_SSH]},
        {[&] {
             const EventEnds q = r.qox_events();
             return event_redraw(*q.far_evt, *q.status, *q.alarms);
         },
         &us[EVENT_REDRAW][QOX_SSH]},
        {[&] { return command_event(qa.cmd, qa.evt); }, &us[CMD_EVENT][QOX_HERE]},
        {[&] { return event_redraw(qc.evt, qc.status, qc.alarms); }, &us[EVENT_REDRAW][QOX_HERE]},
        {[&] { return echo(r.cat); }, &echoed},
        {[&] { return event_redraw(fc.evt, fc.status, fc.alarms); }, &us[EVENT_REDRAW][FLOOR_HERE]},
        {[&] { return command_event(fa.cmd, fa.evt); }, &us[CMD_EVENT][FLOOR_HERE]},
        {[&] { return event_redraw(r.floor_pair.far_evt, r.floor_pair.status, r.floor_pair.alarms); },
         &us[EVENT_REDRAW][FLOOR_SSH]},
        {[&] { return command_event(r.floor_alarm.ssh.in, r.floor_alarm.ssh.out, r.floor_alarm.ssh.err); },
         &us[CMD_EVENT][FLOOR_SSH]},
    };
}

// One round of all the samples, in an order reversed every other round;
// each rig idle COLD_IDLE_NS before its sample. Kept in `block` unless
// `keep` is false. Returns the samples missed.
long take_round(std::vector<Sample> &samples, int round, size_t block, bool keep)
{
    long missed = 0;
    for (size_t i = 0; i < samples.size(); i++) {
        Sample &s = samples[round % 2 == 0 ? i : samples.size() - 1 - i];
        wait_until_cold(s.last_ns);
        const double value = s.take();
        s.last_ns = now_ns();
        if (!keep)
            continue;
        if (s.into->size() <= block)
            s.into->resize(block + 1);
        if (value < 0)
            missed++;
        else
            (*s.into)[block].push_back(value);
    }
    return missed;
}

// What one remote run measured.
struct RemoteSamples {
    Blocks us[PATHS][WAYS];
    Blocks echoed;
    long missed = 0;
    std::vector<std::string> far_dirs;   // the floor's, for the far side to remove
    BlockLoads loads;
};

// `rounds` rounds over `blocks` blocks, each block with rigs of its own
// (new connections, new far sides, new processes here): with one set for
// the whole run, the floor against itself came out 0.88 over ssh, its
// interval ±0.03-0.05, as the local latency did before its blocks drew
// processes. A block's first round only wakes its new processes.
void measure(const qt::SshServer &server, int rounds, int blocks, RemoteSamples &out)
{
    std::vector<std::string> seen;
    for (int b = 0; b < blocks; b++) {
        RemoteRigs rigs(server, seen);
        out.far_dirs.insert(out.far_dirs.end(), rigs.far_dirs.begin(), rigs.far_dirs.end());
        std::vector<Sample> samples = samples_of(rigs, out.us, out.echoed);
        const int first = b * rounds / blocks, last = (b + 1) * rounds / blocks;
        take_round(samples, first - 1, 0, false);
        for (int r = first; r < last; r++)
            out.missed += take_round(samples, r, static_cast<size_t>(b), true);
        out.loads.block_done();
    }
}

std::vector<double> all_of(const Blocks &blocks)
{
    std::vector<double> all;
    for (const auto &b : blocks)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

const std::pair<const char *, Stat> STATS[] = {{"p50", Stat::P50}, {"p90", Stat::P90}};

void path_rows(const Settings &s, Path p, const Blocks (&us)[WAYS], const std::vector<bool> &marked, Report &rep)
{
    const std::string over = std::string("remote: cold ") + PATH_NAMES[p] + " over ssh (n=" +
                             std::to_string(all_of(us[QOX_SSH]).size()) + ")";
    rep.compare(over + " p50", "µs", us[QOX_SSH], us[FLOOR_SSH], Stat::P50, Goal::RatioAtMost, P50_GOAL,
                "≤ 1.25× floor", marked);
    rep.compare(over + " p90", "µs", us[QOX_SSH], us[FLOOR_SSH], Stat::P90, Goal::RatioAtMost, P90_GOAL,
                "≤ 1.50× floor", marked);
    for (int w = 0; w < WAYS; w++)
        write_samples(s.out + "/data/" + PATH_FILES[p] + "_" + WAY_FILES[w] + ".txt", all_of(us[w]));
}

void here_rows(Path p, const Blocks (&us)[WAYS], const std::vector<bool> &marked, Report &rep)
{
    const std::string here = std::string("remote: cold ") + PATH_NAMES[p] + " here, no ssh (n=" +
                             std::to_string(all_of(us[QOX_HERE]).size()) + ")";
    for (const auto &[stat_name, stat] : STATS)
        rep.compare(here + " " + stat_name, "µs", us[QOX_HERE], us[FLOOR_HERE], stat, Goal::None, 0, "-", marked);
}

// What ssh alone costs, in the floor column: nothing of qox, nor of the
// floor, is on its way.
void echo_rows(const Settings &s, const Blocks &echoed, Report &rep)
{
    const std::vector<double> all = all_of(echoed);
    const std::string name = "remote: one byte echoed by cat over ssh (n=" + std::to_string(all.size()) + ")";
    for (const auto &[stat_name, stat] : STATS)
        rep.add(name + " " + stat_name, "µs", NAN, statistic(stat, all), Goal::None, 0, "-", {}, echoed.size());
    write_samples(s.out + "/data/echo_remote_ssh.txt", all);
}

// The far side removes its own dir; one left by a far side that was ended
// (after the sshd's sessions were) goes here.
void remove_far_dirs(const std::vector<std::string> &dirs, Report &rep)
{
    for (const std::string &dir : dirs) {
        std::error_code error;
        if (std::filesystem::remove_all(dir, error) > 0)
            rep.note("remote: the floor's far dir was left behind, removed: " + dir);
    }
}

}  // namespace

void figure_remote(const Settings &s, Report &rep)
{
    std::string why;
    std::unique_ptr<qt::SshServer> server = qt::start_sshd(why);
    if (!server) {
        rep.note("remote: left out, no sshd: " + why);
        return;
    }
    const int rounds = s.preset.cold_rounds;
    progress("remote: cold latency over ssh on loopback, qox and the floor, and here: " + std::to_string(rounds) +
             " rounds");
    RemoteSamples got;
    measure(*server, rounds, s.preset.blocks, got);
    server.reset();
    remove_far_dirs(got.far_dirs, rep);
    rep.record_loads("remote", got.loads);
    const std::vector<bool> marked = got.loads.marked();
    for (int p = 0; p < PATHS; p++)
        path_rows(s, static_cast<Path>(p), got.us[p], marked, rep);
    echo_rows(s, got.echoed, rep);
    for (int p = 0; p < PATHS; p++)
        here_rows(static_cast<Path>(p), got.us[p], marked, rep);
    rep.note("remote: qox over qox-pair --serve and ssh to a private sshd on 127.0.0.1 against the floor over the "
             "same ssh: on the far side a shell makes a FIFO pair, starts floor_alrm and execs floor_relay, a bare "
             "byte relay; on the near side ssh reads the command FIFO and writes the event FIFO itself, where "
             "qox-pair --remote passes the events on; cold, 20 ms idle before each sample; every block starts rigs of its "
             "own (new connections, far sides and processes here), and their first round is not kept");
    rep.note("remote: \"here, no ssh\" rows are the same paths on this host, qox against the floor; \"echoed by "
             "cat\" is one byte through the same ssh and back, ssh alone (floor column); no goal on either");
    if (got.missed)
        rep.note("remote: samples without an answer within 2 s, left out: " + std::to_string(got.missed));
}

}  // namespace qb
