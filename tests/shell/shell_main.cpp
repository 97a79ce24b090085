// One Xvfb, one private HOME/XDG tree and one GTK initialisation for the whole suite.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "harness.hpp"
#include "src/engine/webkit_quirks.hpp"

namespace {

pid_t xvfb_pid = -1;
pid_t bus_pid = -1;

// Runs `argv` with its output to /dev/null but for the line it writes on the descriptor it is
// told (the last argument is completed with that descriptor's number), and returns that line.
std::string start_with_line(std::vector<std::string> argv, pid_t& child) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDERR_FILENO);
        dup2(null, STDOUT_FILENO);
        argv.back() += std::to_string(fds[1]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    child = pid;
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    return line;
}

// Starts Xvfb on a display number it picks itself (-displayfd) and returns ":N".
std::string start_xvfb() {
    std::string number = start_with_line(
        {"Xvfb", "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset", "-displayfd", ""},
        xvfb_pid);
    return number.empty() ? std::string() : ":" + number;
}

// A session bus of the suite's own, as a desktop has one: the application registers there, a
// test's notification server listens there, and the accessibility bus is started from it, as
// GNOME starts it, the first time GTK asks.
std::string start_session_bus() {
    return start_with_line(
        {"dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address="}, bus_pid);
}

void stop(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);

    // Before GLib caches any directory: a private home, configuration and download directory.
    char root_template[] = "/tmp/qor-shell-XXXXXX";
    if (!mkdtemp(root_template)) return 2;
    const std::filesystem::path root = root_template;
    // The accessibility bus's socket, among others, is made there.
    setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    qor::test::shell_root() = root;
    std::filesystem::create_directories(root / "config");
    std::filesystem::create_directories(root / "downloads");
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    // As run() does, before anything reads the name of the cache directory.
    qor::app::give_pages_a_cache_of_their_own();
    std::ofstream(root / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << (root / "downloads").string() << "\"\n";
    std::filesystem::create_directories(QOR_SCREENSHOT_DIR);

    std::string display = start_xvfb();
    if (display.empty()) {
        std::fprintf(stderr, "shell_tests: Xvfb could not start\n");
        std::filesystem::remove_all(root);
        return 2;
    }
    setenv("DISPLAY", display.c_str(), 1);
    // After DISPLAY: the accessibility bus it starts tells the display where it is.
    const std::string bus = start_session_bus();
    if (bus.empty()) {
        std::fprintf(stderr, "shell_tests: dbus-daemon could not start\n");
        stop(xvfb_pid);
        std::filesystem::remove_all(root);
        return 2;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    g_set_prgname("qor-app");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "shell_tests: GTK could not open %s\n", display.c_str());
        stop(bus_pid);
        stop(xvfb_pid);
        std::filesystem::remove_all(root);
        return 2;
    }

    // Where the engine's sandbox cannot start, each window case would wait for a page that never
    // comes: the suite says why at once. Its own cases for such a machine are the exception.
    const std::string filter = GTEST_FLAG_GET(filter);
    if (!filter.starts_with("NoUserNamespaces.")) {
        if (auto sandbox = qor::app::sandbox_can_start(); !sandbox) {
            std::fprintf(stderr, "shell_tests: %s\n", sandbox.error().c_str());
            stop(bus_pid);
            stop(xvfb_pid);
            std::filesystem::remove_all(root);
            return 2;
        }
    }

    int status = RUN_ALL_TESTS();
    stop(bus_pid);
    stop(xvfb_pid);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}
