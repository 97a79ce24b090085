// startup_bench: time from exec to the settings page's load-finished, qor-app side by side with a
// bare WebKitGTK window that shows the same four files from a custom scheme, under one Xvfb.
//
//   startup_bench [--runs N]      (default 20 runs of each, after one unmeasured run of each)
//
// Both programs get the same GTK module (startup_probe), which writes the monotonic clock to a
// pipe when the web view reports WEBKIT_LOAD_FINISHED and ends the process. The runs alternate
// (ours, bare, bare, ours, ...) so that drift on a shared machine hits both alike; each run waits
// until every process the previous one started has gone. The report gives the medians and their
// ratio.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int REPORT_FD = 3;

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Starts Xvfb on a display number it picks itself and returns ":N" (empty on failure).
std::string start_xvfb(pid_t& pid) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x900x24", "-nolisten",
               "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    return number.empty() ? std::string() : ":" + number;
}

// Waits for every process of the group `pgid` (the program and the web processes it started,
// which this process reaps as their subreaper), killing what is left after `limit`.
void reap_group(pid_t pgid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t pid = waitpid(-pgid, nullptr, WNOHANG);
        if (pid < 0 && errno == ECHILD) return;
        if (pid > 0) continue;
        if (std::chrono::steady_clock::now() > end) {
            kill(-pgid, SIGKILL);
            while (waitpid(-pgid, nullptr, 0) > 0) {
            }
            return;
        }
        std::this_thread::sleep_for(2ms);
    }
}

// One run: exec to load-finished in milliseconds, or nothing if the program never got there.
std::optional<double> run_once(const char* program) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, report[1], REPORT_FD);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    char* argv[] = {const_cast<char*>(program), nullptr};

    pid_t pid = -1;
    const long long started = monotonic_ns();
    const int rc = posix_spawn(&pid, program, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(report[1]);
    if (rc != 0) {
        close(report[0]);
        std::fprintf(stderr, "startup_bench: cannot start %s: %s\n", program, std::strerror(rc));
        return std::nullopt;
    }

    std::string text;
    pollfd p{report[0], POLLIN, 0};
    char buf[64];
    while (poll(&p, 1, 60000) > 0) {
        const ssize_t n = read(report[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(report[0]);
    if (text.empty()) kill(-pid, SIGKILL);
    reap_group(pid, 10s);
    if (text.empty()) return std::nullopt;
    return static_cast<double>(std::atoll(text.c_str()) - started) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: startup_bench [--runs N]\n");
            return 2;
        }
    }

    // The web processes outlive the program that started them by a moment; they are reaped here.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t xvfb = -1;
    const std::string display = start_xvfb(xvfb);
    if (display.empty()) {
        std::fprintf(stderr, "startup_bench: Xvfb could not start\n");
        return 2;
    }

    // A private home: no saved server (the settings page shows the address form), caches kept
    // from one run to the next as on a user's machine.
    char root_template[] = "/tmp/qor-startup-XXXXXX";
    if (!mkdtemp(root_template)) return 2;
    const fs::path root = root_template;
    for (const char* dir : {"config", "cache", "data"}) fs::create_directories(root / dir);
    setenv("DISPLAY", display.c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("GTK_MODULES", STARTUP_PROBE, 1);
    setenv("QOR_STARTUP_FD", std::to_string(REPORT_FD).c_str(), 1);

    const char* programs[2] = {QOR_APP, BARE_WINDOW};
    std::vector<double> times[2];
    int failures = 0;
    for (int round = -1; round < runs; ++round) {
        // Round -1 warms the file cache and is not counted.
        for (int k = 0; k < 2; ++k) {
            const int which = (round & 1) ? 1 - k : k;
            const auto ms = run_once(programs[which]);
            if (!ms) {
                ++failures;
                continue;
            }
            if (round >= 0) times[which].push_back(*ms);
        }
    }

    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);

    if (times[0].empty() || times[1].empty()) {
        std::fprintf(stderr, "startup_bench: no run reached load-finished (%d failed)\n", failures);
        return 1;
    }
    auto line = [](const char* name, const std::vector<double>& t) {
        std::printf("  %-12s median %7.1f ms   min %7.1f   max %7.1f   (%zu runs)\n", name,
                    median(t), *std::min_element(t.begin(), t.end()),
                    *std::max_element(t.begin(), t.end()), t.size());
    };
    std::printf("exec to load-finished of the settings page, under Xvfb:\n");
    line("qor-app", times[0]);
    line("bare window", times[1]);
    std::printf("  ratio        %.3f (qor-app / bare window; target <= 1.15)\n",
                median(times[0]) / median(times[1]));
    if (failures) std::printf("  %d run(s) did not reach load-finished\n", failures);
    return 0;
}
