#include "sshd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace qt {

namespace {

const int KEYGEN_MS = 10000;
const int LISTEN_MS = 10000;
const int STOP_MS = 3000;
const int PS_MS = 5000;
const int PORT_ATTEMPTS = 5;

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \n\r\t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \n\r\t") - first + 1);
}

// sshd lives in sbin, which a plain user's PATH may not hold.
std::string find_program(const std::string &name)
{
    const std::string found = find_in_path(name);
    if (!found.empty())
        return found;
    for (const char *dir : {"/usr/sbin/", "/usr/local/sbin/", "/sbin/"})
        if (access((dir + name).c_str(), X_OK) == 0)
            return dir + name;
    return "";
}

// Runs argv to its end within timeout_ms; its output and errors go to *text.
bool run_to_end(const std::vector<std::string> &argv, int timeout_ms, std::string &text)
{
    SpawnOptions options;
    options.input = Stdin::DevNull;
    Child child = spawn(argv, options);
    const long long end = now_ms() + timeout_ms;
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    text.clear();
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && now_ms() < end) {
        if (poll(fds, 2, static_cast<int>(end - now_ms())) <= 0)
            continue;
        for (pollfd &p : fds)
            if (p.fd >= 0 && p.revents) {
                char buf[65536];
                const ssize_t n = read(p.fd, buf, sizeof buf);
                if (n > 0)
                    text.append(buf, static_cast<size_t>(n));
                else
                    p.fd = -1;   // poll passes over a negative descriptor
            }
    }
    const long long left = end - now_ms();
    if (!wait_exit(child, static_cast<int>(left > 0 ? left : 0))) {
        kill_child(child);
        text += argv[0] + " did not end within " + std::to_string(timeout_ms) + " ms";
        return false;
    }
    return WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
}

// A port no one holds right now; sshd may still lose it to someone else
// before it binds, which start_sshd handles by trying again.
int free_loopback_port(std::string &why_not)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why_not = std::string("socket: ") + strerror(errno);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        why_not = std::string("bind 127.0.0.1:0: ") + strerror(errno);
    else if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        why_not = std::string("getsockname: ") + strerror(errno);
    else
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

std::string login_name()
{
    const passwd *entry = getpwuid(geteuid());
    return entry ? entry->pw_name : "root";
}

// Loopback only, public keys only, nothing forwarded, nothing read from the
// system's own sshd setup. No Subsystem and no AcceptEnv lines: none are
// offered and no client variable is taken over.
std::string server_config(const TempDir &dir, int port)
{
    std::ostringstream c;
    c << "ListenAddress 127.0.0.1\n"
      << "Port " << port << "\n"
      << "HostKey \"" << dir.file("host_key") << "\"\n"
      << "AuthorizedKeysFile \"" << dir.file("authorized_keys") << "\"\n"
      << "PidFile none\n"
      << "UsePAM no\n"
      // The keys sit in a temp dir, not under the user's home.
      << "StrictModes no\n"
      << "LogLevel VERBOSE\n"
      // CI runs as root.
      << "PermitRootLogin prohibit-password\n"
      << "PubkeyAuthentication yes\n"
      << "PasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\n"
      << "PermitUserRC no\n"
      << "PermitUserEnvironment no\n"
      << "X11Forwarding no\n"
      << "AllowTcpForwarding no\n"
      << "AllowAgentForwarding no\n"
      << "PermitTunnel no\n"
      << "PrintMotd no\n"
      << "PrintLastLog no\n"
      << "UseDNS no\n"
      << "LoginGraceTime 30\n";
    return c.str();
}

// -F keeps out ~/.ssh/config and the system's ssh_config; IdentitiesOnly and
// IdentityAgent none keep out the user's own keys and agent.
std::string client_config_text(const SshServer &server, const std::string &identity_file)
{
    std::ostringstream c;
    c << "Host qox-test 127.0.0.1\n"
      << "  HostName 127.0.0.1\n"
      << "  Port " << server.port << "\n"
      << "  User " << server.user << "\n"
      << "  IdentityFile \"" << identity_file << "\"\n"
      << "  IdentitiesOnly yes\n"
      << "  IdentityAgent none\n"
      << "  UserKnownHostsFile \"" << server.dir.file("known_hosts") << "\"\n"
      << "  GlobalKnownHostsFile /dev/null\n"
      << "  StrictHostKeyChecking yes\n"
      << "  UpdateHostKeys no\n"
      << "  BatchMode yes\n"
      << "  PasswordAuthentication no\n"
      << "  KbdInteractiveAuthentication no\n"
      << "  ConnectTimeout 10\n"
      << "  ControlMaster no\n"
      << "  ControlPath none\n"
      << "  LogLevel ERROR\n";
    return c.str();
}

// The host key recorded ahead, so StrictHostKeyChecking yes needs no prompt.
bool record_host_key(const SshServer &server, std::string &why_not)
{
    std::istringstream key(read_file_if_there(server.dir.file("host_key.pub")).value_or(""));
    std::string type, blob;
    if (!(key >> type >> blob)) {
        why_not = "no public host key in " + server.dir.file("host_key.pub");
        return false;
    }
    const std::string line = "[127.0.0.1]:" + std::to_string(server.port) + " " + type + " " + blob + "\n";
    write_whole_file(server.dir.file("known_hosts"), line);
    return true;
}

bool run_keygen(const std::string &keygen, const std::string &path, std::string &why_not)
{
    std::string text;
    if (!run_to_end({keygen, "-q", "-t", "ed25519", "-N", "", "-C", "qox-test", "-f", path}, KEYGEN_MS, text)) {
        why_not = "ssh-keygen failed: " + trimmed(text);
        return false;
    }
    return true;
}

bool make_keys(const SshServer &server, const std::string &keygen, std::string &why_not)
{
    if (!run_keygen(keygen, server.dir.file("host_key"), why_not) ||
        !run_keygen(keygen, server.dir.file("client_key"), why_not))
        return false;
    write_whole_file(server.dir.file("authorized_keys"), read_whole_file(server.dir.file("client_key.pub")));
    return true;
}

enum class Start { Listening, PortTaken, Failed };

// Waits for sshd's own word that it listens; a bound listening socket takes
// connections from then on.
Start wait_until_listening(SshServer &server, std::string &why_not)
{
    const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(server.port) + ".";
    Stream err(server.sshd.err);
    const long long end = now_ms() + LISTEN_MS;
    while (now_ms() < end) {
        if (server.log_text().find(ready) != std::string::npos)
            return Start::Listening;
        if (wait_exit(server.sshd, 0)) {
            err.drain(100);
            const std::string said = trimmed(err.text + server.log_text());
            if (said.find("Address already in use") != std::string::npos)
                return Start::PortTaken;
            why_not = "sshd cannot start: " + (said.empty() ? "it ended with no message" : said);
            // Where no service manager runs sshd, no one has made its directory.
            if (said.find("privilege separation directory") != std::string::npos)
                why_not += " (as root: mkdir -m 0755 /run/sshd; .ci/run makes it)";
            return Start::Failed;
        }
        err.pump(20);
    }
    why_not = "sshd did not listen within " + std::to_string(LISTEN_MS) + " ms: " + trimmed(server.log_text());
    return Start::Failed;
}

Start start_on_free_port(SshServer &server, const std::string &sshd, std::string &why_not)
{
    server.port = free_loopback_port(why_not);
    if (server.port < 0)
        return Start::Failed;
    const std::string config = server.dir.file("sshd_config");
    write_whole_file(config, server_config(server.dir, server.port));
    write_whole_file(server.log, "");
    SpawnOptions options;
    options.input = Stdin::DevNull;
    // -D: no fork into the background, so the pid is sshd's; -E: log to a
    // file, which no one needs to drain while the test runs.
    server.sshd = spawn({sshd, "-D", "-e", "-E", server.log, "-f", config}, options);
    return wait_until_listening(server, why_not);
}

struct ProcessEntry {
    pid_t pid;
    pid_t parent;
    bool zombie;
    bool marked;   // its environment says it runs in one of our sessions
};

// sshd gives each session SSH_CONNECTION="CLIENT_IP CLIENT_PORT SERVER_IP
// SERVER_PORT", which what the session starts inherits: it still names this
// server after the connection is gone and the process was handed to init.
bool names_this_server(const std::string &command_and_environment, int port)
{
    const std::string key = "SSH_CONNECTION=127.0.0.1 ";
    const std::string server = " 127.0.0.1 " + std::to_string(port);
    for (size_t at = command_and_environment.find(key); at != std::string::npos;
         at = command_and_environment.find(key, at + 1)) {
        const size_t client_port_end = command_and_environment.find(' ', at + key.size());
        if (client_port_end == std::string::npos)
            return false;
        if (command_and_environment.compare(client_port_end, server.size(), server) == 0) {
            const size_t after = client_port_end + server.size();
            if (after == command_and_environment.size() || command_and_environment[after] == ' ')
                return true;
        }
    }
    return false;
}

// One ps listing of all processes with their environments: "ax" all, "e"
// environment, "ww" full width, BSD letters that Linux and FreeBSD share.
std::vector<ProcessEntry> list_processes(int port)
{
    std::string listing;
    run_to_end({find_in_path("ps"), "axeww", "-o", "pid=", "-o", "ppid=", "-o", "stat=", "-o", "args="}, PS_MS,
               listing);
    std::vector<ProcessEntry> entries;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        long pid = 0, parent = 0;
        std::string state, rest;
        if (!(fields >> pid >> parent >> state))
            continue;
        std::getline(fields, rest);
        entries.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(parent), state[0] == 'Z',
                           names_this_server(rest, port)});
    }
    return entries;
}

// What sshd started, and what its sessions started even when orphaned:
// the processes below sshd, the marked ones, and the processes below those.
std::vector<ProcessEntry> session_processes(pid_t sshd, int port)
{
    const std::vector<ProcessEntry> all = list_processes(port);
    std::multimap<pid_t, const ProcessEntry *> by_parent;
    std::vector<pid_t> todo{sshd};
    for (const ProcessEntry &e : all) {
        by_parent.emplace(e.parent, &e);
        if (e.marked && e.pid != sshd)
            todo.push_back(e.pid);
    }
    std::vector<ProcessEntry> found;
    std::vector<pid_t> seen;
    for (const ProcessEntry &e : all)
        if (e.marked && e.pid != sshd) {
            found.push_back(e);
            seen.push_back(e.pid);
        }
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        const auto children = by_parent.equal_range(parent);
        for (auto it = children.first; it != children.second; ++it)
            if (std::find(seen.begin(), seen.end(), it->second->pid) == seen.end()) {
                found.push_back(*it->second);
                seen.push_back(it->second->pid);
                todo.push_back(it->second->pid);
            }
    }
    return found;
}

bool has_child_in(pid_t pid, const std::vector<ProcessEntry> &entries)
{
    for (const ProcessEntry &e : entries)
        if (e.parent == pid)
            return true;
    return false;
}

// Done when no session process is alive and sshd has reaped its own children.
// A zombie handed to init is init's to reap.
bool sessions_over(pid_t sshd, const std::vector<ProcessEntry> &entries)
{
    for (const ProcessEntry &e : entries)
        if (!e.zombie || e.parent == sshd)
            return false;
    return true;
}

// Leaves first, so that each parent, still running, reaps its child: an
// orphan would go to init, which in a container may be slow to reap it or
// never do.
void end_sessions_of(pid_t sshd, int port)
{
    const long long end = now_ms() + STOP_MS;
    for (;;) {
        const std::vector<ProcessEntry> entries = session_processes(sshd, port);
        if (sessions_over(sshd, entries))
            return;
        const bool late = now_ms() >= end;
        for (const ProcessEntry &e : entries)
            if (!e.zombie && (late || !has_child_in(e.pid, entries)))
                kill(e.pid, SIGKILL);
        if (late)
            return;
        sleep_ms(20);
    }
}

}  // namespace

bool make_ssh_key(const std::string &path, std::string &why_not)
{
    const std::string keygen = find_program("ssh-keygen");
    if (keygen.empty()) {
        why_not = "ssh-keygen not found (install openssh-client)";
        return false;
    }
    return run_keygen(keygen, path, why_not);
}

std::unique_ptr<SshServer> start_sshd(std::string &why_not)
{
    const std::string sshd = find_program("sshd");
    const std::string keygen = find_program("ssh-keygen");
    const std::string ssh = find_program("ssh");
    if (sshd.empty() || keygen.empty() || ssh.empty()) {
        why_not = std::string(sshd.empty() ? "sshd" : keygen.empty() ? "ssh-keygen" : "ssh") +
                  " not found (install openssh-server and openssh-client)";
        return nullptr;
    }
    // Without ps the sessions' processes could not be found and ended.
    if (find_in_path("ps").empty()) {
        why_not = "ps not found (install procps)";
        return nullptr;
    }
    auto server = std::make_unique<SshServer>();
    server->user = login_name();
    server->ssh = ssh;
    server->client_key = server->dir.file("client_key");
    server->log = server->dir.file("sshd.log");
    if (!make_keys(*server, keygen, why_not))
        return nullptr;
    Start started = Start::PortTaken;
    for (int attempt = 0; attempt < PORT_ATTEMPTS && started == Start::PortTaken; attempt++)
        started = start_on_free_port(*server, sshd, why_not);
    if (started == Start::PortTaken)
        why_not = "sshd found no free port in " + std::to_string(PORT_ATTEMPTS) + " attempts";
    if (started != Start::Listening)
        return nullptr;
    if (!record_host_key(*server, why_not))
        return nullptr;
    server->client_config = server->write_client_config("ssh_config", server->client_key);
    if (server->client_config.empty()) {
        why_not = "cannot write " + server->dir.file("ssh_config");
        return nullptr;
    }
    return server;
}

SshServer::~SshServer()
{
    if (sshd.pid <= 0 || sshd.reaped)
        return;
    end_sessions_of(sshd.pid, port);
    kill(sshd.pid, SIGTERM);
    if (!wait_exit(sshd, STOP_MS))
        kill_child(sshd);
}

std::string SshServer::write_client_config(const std::string &name, const std::string &identity_file) const
{
    const std::string path = dir.file(name);
    write_whole_file(path, client_config_text(*this, identity_file));
    return path;
}

std::vector<pid_t> SshServer::session_pids() const
{
    std::vector<pid_t> live;
    if (sshd.pid > 0 && !sshd.reaped)
        for (const ProcessEntry &e : session_processes(sshd.pid, port))
            if (!e.zombie)
                live.push_back(e.pid);
    return live;
}

bool process_is_running(pid_t pid)
{
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    std::string state;
    run_to_end({find_in_path("ps"), "-o", "stat=", "-p", std::to_string(pid)}, PS_MS, state);
    state = trimmed(state);
    return !state.empty() && state[0] != 'Z';
}

std::string SshServer::log_text() const
{
    return read_file_if_there(log).value_or("");
}

}  // namespace qt
