// A private OpenSSH server on 127.0.0.1 for tests that need a real remote
// host: its own port, host key, client key, authorized keys and configs,
// all in one temp dir, and a client config so that
//   ssh -F <client_config> <user>@127.0.0.1 CMD   (or: ssh -F <client_config> qox-test CMD)
// logs in with no prompt. Whether sshd is there is decided at run time, and
// a case that cannot have one says why (a failure under CI=true):
//   std::string why;
//   auto server = qt::start_sshd(why);
//   if (!server) QT_CANNOT_RUN(why);        // need.h
#pragma once

#include "harness.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace qt {

struct SshServer {
    TempDir dir{"qox-sshd"};
    Child sshd;                 // runs in the foreground (-D): the test owns its pid
    int port = -1;
    std::string user;           // the login name on the far side: the one running the test (root in CI)
    std::string ssh;            // the ssh client program
    std::string client_key;     // accepted by the server
    std::string client_config;  // for ssh -F
    std::string log;            // sshd's log file

    SshServer() = default;
    SshServer(const SshServer &) = delete;
    SshServer &operator=(const SshServer &) = delete;
    // Ends what its sessions still run, then sshd (SIGTERM, bounded wait,
    // SIGKILL), and removes the directory.
    ~SshServer();

    std::string destination() const { return user + "@127.0.0.1"; }
    // {ssh, -F, client_config}: a test appends options, destination() and the command.
    std::vector<std::string> ssh_argv() const { return {ssh, "-F", client_config}; }
    // The same as one line, for a program that takes its ssh command as text.
    std::string ssh_command_line() const { return ssh + " -F " + client_config; }
    // Writes another client config in the server's dir, the same but for its
    // identity, and returns its path (e.g. to offer a key the server refuses).
    std::string write_client_config(const std::string &name, const std::string &identity_file) const;
    // Live processes of its sessions: those below sshd (one per open
    // connection and what its session runs), and, found by the SSH_CONNECTION
    // they inherit, what a session left running after its connection ended:
    // sshd ends its own children with the connection, not the command's.
    std::vector<pid_t> session_pids() const;
    std::string log_text() const;
};

// Starts sshd on a free port and waits (bounded) until it listens. Null when
// sshd or ssh-keygen is missing or sshd cannot start; why_not then says why.
std::unique_ptr<SshServer> start_sshd(std::string &why_not);

// Makes an ed25519 key pair with no passphrase at path and path.pub.
// False with the reason in why_not when ssh-keygen is missing or fails.
bool make_ssh_key(const std::string &path, std::string &why_not);

// True while pid is a process that has not ended (a zombie has).
bool process_is_running(pid_t pid);

}  // namespace qt
