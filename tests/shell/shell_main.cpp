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

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "harness.hpp"

namespace {

// Holds -1 whenever there is no child to stop; a failed fork leaves the same value, so stop_xvfb
// then does nothing.
pid_t xvfb_pid = -1;

// Starts Xvfb on a display number it picks itself (-displayfd) and returns ":N".
std::string start_xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        // Without this, Xvfb would outlive a test process that crashes before reaching stop_xvfb.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        dup2(null, STDOUT_FILENO);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x900x24", "-nolisten",
               "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must drop its own write end: if Xvfb exits without answering, the read loop ends
    // only once every write end is closed.
    close(fds[1]);
    xvfb_pid = pid;
    // Xvfb writes its number and a newline: "99\n" gives ":99". End of file before any digit gives
    // an empty string, which main treats as a failed start.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    return number.empty() ? std::string() : ":" + number;
}

void stop_xvfb() {
    if (xvfb_pid > 0) {
        kill(xvfb_pid, SIGTERM);
        // Waiting reaps the child, so main removes the directory tree only after the server has
        // exited.
        waitpid(xvfb_pid, nullptr, 0);
        xvfb_pid = -1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);

    // Before GLib caches any directory: a private home, configuration and download directory.
    char root_template[] = "/tmp/qor-shell-XXXXXX";
    if (!mkdtemp(root_template)) return 2;
    const std::filesystem::path root = root_template;
    qor::test::shell_root() = root;
    std::filesystem::create_directories(root / "config");
    std::filesystem::create_directories(root / "downloads");
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // GLib reads it.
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
    g_set_prgname("qor-app");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "shell_tests: GTK could not open %s\n", display.c_str());
        stop_xvfb();
        std::filesystem::remove_all(root);
        return 2;
    }

    int status = RUN_ALL_TESTS();
    stop_xvfb();
    // The overload with an error code does not throw, so a failed cleanup cannot replace the test
    // status.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}
