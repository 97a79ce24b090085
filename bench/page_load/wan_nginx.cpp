/*
 * Starts a private nginx that takes plain HTTP on loopback and forwards it over TLS to a given
 * upstream, and later stops it. The start finds the binary, picks a port, writes the
 * configuration, forks and execs, then polls until the port accepts or the child exits. A WanNginx
 * is built only after that poll succeeds, so the object owns a child that was seen listening. The
 * pid ties the parts together: the child makes itself leader of a process group with that number,
 * and stop_group signals the group.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "wan_nginx.hpp"

namespace qor::page_load {

namespace fs = std::filesystem;

namespace {

// The harness's nginx relay with another proxy_pass: the same directives, so that the delay is
// the only difference.
std::string config(const fs::path& dir, std::uint16_t port, const std::string& upstream) {
    // Unset and empty both mean "auto", since an empty value would leave the directive without an
    // argument.
    const char* workers = std::getenv("NGINX_WORKERS");
    const std::string d = dir.string();
    std::ostringstream c;
    c << "worker_processes " << (workers && *workers ? workers : "auto") << ";\n"
      << "worker_rlimit_nofile 65536;\ndaemon off;\n"
      << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
      << "events { worker_connections 16384; }\n"
      << "http {\n  access_log off;\n"
      << "  client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
      << "  fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi; scgi_temp_path "
      << d << "/scgi;\n"
      << "  tcp_nodelay on; keepalive_requests 1000000;\n"
      << "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
      << "  server {\n    listen 127.0.0.1:" << port << " backlog=4096;\n"
      << "    client_max_body_size 0;\n"
      << "    proxy_http_version 1.1;\n"  // no upstream keep-alive: Connection: close upstream
      << "    proxy_ssl_verify off;\n    proxy_ssl_protocols TLSv1.2 TLSv1.3;\n"
      << "    proxy_ssl_session_reuse off;\n"
      << "    proxy_buffering off; proxy_request_buffering off; proxy_buffer_size 8k;\n"
      << "    location / { proxy_pass https://" << upstream << "; }\n"
      << "    location /ws/ {\n      proxy_pass https://" << upstream << ";\n"
      << "      proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection "
         "$connection_upgrade;\n"
      << "      proxy_read_timeout 600s;\n    }\n  }\n}\n";
    return c.str();
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A port free now; nginx binds it a moment later (nothing else on this machine picks ports in
// the ephemeral range to listen on).
std::uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // Port 0 lets the kernel choose; getsockname then reads the choice back into the same
    // structure. Any failure leaves port at 0, which the caller takes as "none".
    sockaddr_in a = loopback(0);
    socklen_t length = sizeof a;
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

// The kernel completes the connection as soon as the port is listening, so this needs no HTTP
// request; the probe is closed unused.
bool accepts(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in a = loopback(port);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Takes the first executable match in PATH order, then tries the two system directories, which an
// ordinary user's PATH may lack. Returns an empty string when there is no match.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(std::string(path ? path : "") + ":/usr/sbin:/sbin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An unset PATH turns the list into ":/usr/sbin:/sbin", whose first entry is empty.
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// The last non-empty line, or an empty string when the file is missing or blank, which lets the
// caller fall back to another file.
std::string tail(const fs::path& file) {
    std::ifstream in(file);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    return last;
}

// The pid must be a child of this process and the leader of its group: the negative number signals
// the group, while waitpid reaps the leader. It gets 50 waits of 100 ms, about 5 s, to end on
// SIGTERM before SIGKILL.
void stop_group(pid_t pid) {
    kill(-pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

Expected<std::unique_ptr<WanNginx>, std::string> WanNginx::start(const fs::path& dir,
                                                                 const std::string& upstream) {
    const std::string program = find_program("nginx");
    if (program.empty())
        return unexpected(std::string("nginx is not installed (../shared/bench/run.sh setup)"));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return unexpected(dir.string() + ": " + ec.message());
    const std::uint16_t port = free_port();
    if (port == 0)
        return unexpected(std::string("no free port for nginx: ") + std::strerror(errno));
    const fs::path conf = dir / "nginx.conf";
    {
        // The inner scope closes the file before nginx is started to read it.
        std::ofstream out(conf, std::ios::trunc);
        out << config(dir, port, upstream);
        if (!out.flush()) return unexpected(conf.string() + ": cannot be written");
    }
    const fs::path out_file = dir / "nginx.out";
    fs::remove(dir / "error.log", ec);  // so that a failure shows this run's words
    const std::string prefix = dir.string(), error_log = (dir / "error.log").string(),
                      conf_path = conf.string();
    // Built before the fork because the child must not allocate. The pointers borrow from the
    // strings above, which have to stay alive and unchanged until execv.
    std::vector<const char*> argv = {program.c_str(),   "-p", prefix.c_str(),    "-e",
                                     error_log.c_str(), "-c", conf_path.c_str(), nullptr};
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return unexpected(out_file.string() + ": " + std::strerror(errno));
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only system calls between fork and exec: this process has threads.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that case.
        if (getppid() != parent) _exit(127);
        // The new session also makes a new process group whose id is the child's pid, which
        // stop_group relies on.
        setsid();
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        // The copies made by dup2 do not inherit O_CLOEXEC, so nginx keeps its output while the
        // original descriptor goes.
        dup2(out, 1);
        dup2(out, 2);
        close_range(3, ~0U, 0);  // the relay's, the proxies' and the display's descriptors
        execv(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    // Saved at once, because close may overwrite errno.
    const int fork_error = errno;
    close(out);
    if (pid < 0) return unexpected(std::string("nginx: fork: ") + std::strerror(fork_error));
    // 100 rounds of 50 ms give the 5 s named in the message below. Checking for an exit first
    // reports a rejected configuration at once instead of waiting out the limit.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            std::string why = tail(dir / "error.log");
            if (why.empty()) why = tail(out_file);
            return unexpected("nginx (" + conf_path + ") exited: " + why);
        }
        if (accepts(port)) return std::unique_ptr<WanNginx>(new WanNginx(pid, port));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Still running but not listening: no WanNginx exists to stop it, so it is stopped here.
    stop_group(pid);
    return unexpected("nginx (" + conf_path +
                      ") did not listen on 127.0.0.1:" + std::to_string(port) + " within 5 s");
}

WanNginx::~WanNginx() {
    stop_group(pid_);
}

}  // namespace qor::page_load
