// The page a user waits for: a real WebKitGTK window loads a bastion-like page of forty
// subresources through our relay (in-process, as the application runs it) and through the
// benchmark harness's nginx relay, in alternation, and compares the times to load-finished.
//   page_load [--loads N] [--warmup N] [--upstream HOST:PORT] [--pin FINGERPRINT]
//             [--nginx HOST:PORT] [--www DIR] [--access-log FILE] [--threads N]
//             [--nginx-pid PID] [--control HOST:PORT] [--control-pid PID]
//   --nginx-pid: the nginx relay's process group, whose CPU time is read too; --control: a second,
//   identical nginx relay measured alongside, whose ratio to the first is the noise.
//   page_load --idle [same options]: shows the page through our relay once, then stays idle
//             until SIGINT or SIGTERM (for measuring wake-ups).
//   page_load --wan MS,MS,... [--wan-idle S] [--cert FILE] [--loads N] [--warmup N] ...: the page
//             from a distant server (wan_mode.hpp): ours, an nginx relay of its own and the
//             window straight at the upstream, each behind a delay proxy, at each round trip.
// Defaults follow the harness: $BENCH_TMP (or /tmp/relaybench) for the pin, the document root
// and the upstream's access log.

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "access_log.hpp"
#include "load_series.hpp"
#include "page_files.hpp"
#include "page_view.hpp"
#include "relay/server/relay_server.hpp"
#include "relay/tls/runtime.hpp"
#include "relay_cpu.hpp"
#include "stats.hpp"
#include "wan_mode.hpp"

namespace fs = std::filesystem;
using namespace qor::page_load;

namespace {

constexpr std::chrono::seconds LOAD_TIMEOUT{30};

struct Options {
    std::string upstream = "127.0.0.1:9443";
    std::string nginx = "127.0.0.1:18080";
    std::string pin;
    fs::path www;
    fs::path access_log;
    long loads = 20;
    long warmup = 3;
    unsigned threads = 0;
    long nginx_pid = 0;   // its process group, for its CPU time; 0: not measured
    std::string control;  // a second, identical nginx relay: an A/A check of the noise
    long control_pid = 0;
    bool idle = false;
    std::vector<std::chrono::milliseconds> wan;  // round trips; empty: loopback
    // Given in seconds on the command line and kept in milliseconds: --wan-idle 2.5 becomes 2500.
    std::chrono::milliseconds wan_idle{5000};
    std::chrono::milliseconds wan_reading{0};
    fs::path cert;
    fs::path bench_tmp;
};

// Splits at the last colon, so a host with colons of its own stays whole: ::1:9443 gives host ::1
// and port 9443. An empty host or an empty port is refused.
std::optional<qor::relay::ServerAddress> parse_host_port(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
        return std::nullopt;
    const long port = std::strtol(std::string(text.substr(colon + 1)).c_str(), nullptr, 10);
    if (port <= 0 || port > 65535) return std::nullopt;
    return qor::relay::ServerAddress{std::string(text.substr(0, colon)),
                                     static_cast<std::uint16_t>(port)};
}

// A missing or unreadable file gives an empty string, not an error; parse_options then leaves the
// pin empty and main reports it.
std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// "20,50,100": round trips in milliseconds, each at least 1.
std::optional<std::vector<std::chrono::milliseconds>> parse_round_trips(const std::string& text) {
    std::vector<std::chrono::milliseconds> rtts;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        char* end = nullptr;
        const long ms = std::strtol(item.c_str(), &end, 10);
        // end must sit on the terminator, so 20ms is refused. A number too large for long is
        // clamped by strtol and fails the upper bound; two commas in a row give an empty item,
        // refused as well.
        if (item.empty() || *end != '\0' || ms < 1 || ms > 10000) return std::nullopt;
        rtts.emplace_back(ms);
    }
    if (rtts.empty()) return std::nullopt;
    return rtts;
}

// Sets the defaults first so that options can replace them in any order; an option given twice
// keeps its last value. A nullopt makes main print the usage text.
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    const char* tmp = std::getenv("BENCH_TMP");
    const fs::path bench_tmp = tmp && *tmp ? tmp : "/tmp/relaybench";
    o.bench_tmp = bench_tmp;
    o.www = bench_tmp / "www";
    o.access_log = bench_tmp / "up" / "access.log";
    o.cert = bench_tmp / "cert.pem";
    for (int i = 1; i < argc; ++i) {
        const std::string_view opt = argv[i];
        if (opt == "--idle") {
            o.idle = true;
            continue;
        }
        // From here on an option takes a value, so one standing last on the line has none and is
        // refused before its name is looked at.
        if (i + 1 == argc) return std::nullopt;
        const char* value = argv[++i];
        if (opt == "--upstream")
            o.upstream = value;
        else if (opt == "--nginx")
            o.nginx = value;
        else if (opt == "--pin")
            o.pin = value;
        else if (opt == "--www")
            o.www = value;
        else if (opt == "--access-log")
            o.access_log = value;
        else if (opt == "--loads")
            o.loads = std::strtol(value, nullptr, 10);
        else if (opt == "--warmup")
            o.warmup = std::strtol(value, nullptr, 10);
        else if (opt == "--threads")
            o.threads = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (opt == "--nginx-pid")
            o.nginx_pid = std::strtol(value, nullptr, 10);
        else if (opt == "--control")
            o.control = value;
        else if (opt == "--control-pid")
            o.control_pid = std::strtol(value, nullptr, 10);
        else if (opt == "--wan") {
            auto rtts = parse_round_trips(value);
            if (!rtts) return std::nullopt;
            o.wan = std::move(*rtts);
        } else if (opt == "--wan-idle")
            o.wan_idle = std::chrono::milliseconds(std::lround(1000 * std::strtod(value, nullptr)));
        else if (opt == "--wan-reading")
            o.wan_reading =
                std::chrono::milliseconds(std::lround(1000 * std::strtod(value, nullptr)));
        else if (opt == "--cert")
            o.cert = value;
        else
            return std::nullopt;
    }
    // Read after the loop, so the file matters only when --pin gave nothing. It comes from the
    // bench folder even if --cert points elsewhere.
    if (o.pin.empty()) o.pin = first_line(bench_tmp / "cert.sha256");
    // Zero warm-up loads are allowed, zero measured loads are not: the medians and the CPU mean
    // need at least one. The test on loads also catches text that strtol reads as 0.
    if (o.loads < 1 || o.warmup < 0 || o.wan_idle.count() < 0 || o.wan_reading.count() < 0 ||
        (o.idle && !o.wan.empty()))
        return std::nullopt;
    return o;
}

// Exit status 2 marks a bad command line, where fail gives 1 for a run that went wrong.
int usage() {
    std::cerr
        << "usage: page_load [--idle] [--loads N] [--warmup N] [--upstream HOST:PORT] "
           "[--pin FINGERPRINT]\n                 [--nginx HOST:PORT] [--www DIR] "
           "[--access-log FILE] [--threads N]\n                 [--nginx-pid PID] [--control "
           "HOST:PORT] "
           "[--control-pid PID]\n       page_load --wan MS,MS,... [--wan-idle S] [--wan-reading S] "
           "[--cert FILE] "
           "[--loads N] [--warmup N] [--upstream IP:PORT]\n                 [--pin FINGERPRINT] "
           "[--www DIR] "
           "[--access-log FILE] [--threads N]\n";
    return 2;
}

int fail(const std::string& message) {
    std::cerr << "page_load: " << message << "\n";
    return 1;
}

// Linux keeps one directory per thread of the process here, named by the thread's id. main calls
// this twice and takes the difference.
std::set<long> thread_ids() {
    std::set<long> ids;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        ids.insert(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    }
    return ids;
}

// "0.52 0.58 0.59 1/123 4567": the three averages only.
std::string load_average() {
    std::istringstream in(first_line("/proc/loadavg"));
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string kib(std::size_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1024.0);
    return buf;
}

void print_row(const char* label, const Summary& s) {
    std::printf("%-22s %8.1f %8.1f %8.1f %8.1f %8.1f   ±%.0f%%\n", label, s.median, s.p25, s.p75,
                s.min, s.max, s.half_range_percent());
}

// The HTML is sized with a one-letter token, so ?t adds 2 bytes for each of the forty URLs; pages
// with longer tokens are larger by that much more.
void print_page(const Page& page) {
    std::printf(
        "page: %zu subresources (%zu scripts, %zu style sheets, %zu images), 1-50 KiB, "
        "%s KiB in all, plus the page (%s KiB)\n",
        page.resources.size(), page.count(Kind::script), page.count(Kind::style),
        page.count(Kind::image), kib(page.bytes()).c_str(),
        kib(page_html(page, "t").size()).c_str());
}

// Runs while main still holds the relay and the runtime, which the window needs for as long as the
// loop turns. ours must end in a slash, because the path is appended directly.
int idle(const Page& page, const fs::path& folder, const std::string& ours) {
    auto written = write_file(folder / "index.html", page_html(page, ""));
    if (!written) return fail(written.error());
    PageView pv;
    open_page_view(pv);
    const std::string url = ours + "page/index.html";
    auto times = load_and_check(pv, url, page, LOAD_TIMEOUT);
    if (!times) return fail(times.error());
    std::printf("ready: %s shown in %.1f ms; idle until SIGINT or SIGTERM\n", url.c_str(),
                times->ms);
    // Standard output to a pipe or a file is buffered in blocks; without the flush, a script
    // waiting for this line would see nothing until the process ends.
    std::fflush(stdout);
    // The null context is the default one, where GTK and WebKit also run, so the window stays
    // alive while this loop waits.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto quit = [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    };
    // GLib delivers these signals as ordinary main-loop callbacks, not inside a signal handler, so
    // quit may call g_main_loop_quit. idle then returns normally and main's locals are destroyed.
    g_unix_signal_add(SIGINT, quit, loop);
    g_unix_signal_add(SIGTERM, quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}

}  // namespace

// The order matters: options, GTK, files on disk, runtime, relay, window, loads, log check,
// figures. A failure at one of these steps returns at once, so the summary is printed only for a
// run whose loads and log check succeeded.
int main(int argc, char** argv) {
    const auto parsed = parse_options(argc, argv);
    if (!parsed) return usage();
    const Options& o = *parsed;
    const auto upstream = parse_host_port(o.upstream);
    if (!upstream) return usage();
    if (o.pin.empty()) return fail("no pin: give --pin, or run the harness's setup (cert.sha256)");
    if (!gtk_init_check(nullptr, nullptr))
        return fail("GTK cannot open a display (DISPLAY unset?)");

    const Page page = bastion_page();
    const fs::path folder = o.www / "page";
    if (auto written = write_resources(page, folder); !written) return fail(written.error());

    // Whatever appears between the two listings is taken for a runtime thread, so nothing else
    // that starts threads may stand between them; GTK is initialised above, outside that span.
    // With 100 and 101 before and 100 to 103 after, the runtime owns 102 and 103.
    const auto before = thread_ids();
    qor::relay::Runtime runtime(o.threads);
    std::vector<long> runtime_ids;
    std::string runtime_threads;
    for (long id : thread_ids()) {
        if (before.contains(id)) continue;
        runtime_ids.push_back(id);
        runtime_threads += (runtime_threads.empty() ? "" : " ") + std::to_string(id);
    }
    if (!o.wan.empty()) {
        std::printf("pid %d; our runtime's threads: %s\n", static_cast<int>(getpid()),
                    runtime_threads.c_str());
        print_page(page);
        const WanOptions wan{
            o.wan,          o.loads,        o.warmup, o.wan_idle, o.wan_reading,
            upstream->host, upstream->port, o.pin,    o.cert,     o.bench_tmp / "wan-nginx",
            o.access_log};
        return run_wan(wan, runtime, runtime_ids, page, folder);
    }
    // A bare window, without the application's secret in its web data.
    auto relay = qor::relay::start_relay(runtime.executors(), *upstream, o.pin, 0, {}, {},
                                         qor::relay::Admission::anyone);
    if (!relay) return fail("our relay: " + relay.error());
    std::printf("pid %d; our runtime's threads: %s\n", static_cast<int>(getpid()),
                runtime_threads.c_str());

    if (o.idle) return idle(page, folder, relay->url());

    print_page(page);
    // An empty list stands for not measured, and the CPU report skips such a target.
    auto group = [](long pid) {
        return pid > 0 ? group_stat_files(pid) : std::vector<std::string>{};
    };
    std::vector<Target> targets;
    // Our relay shares the process with the window, so its CPU time is read per thread; a figure
    // for the whole process would include the window's work.
    targets.push_back({"ours", relay->url(), thread_stat_files(runtime_ids), {}, {}, 0});
    targets.push_back({"nginx", "http://" + o.nginx + "/", group(o.nginx_pid), {}, {}, 0});
    if (!o.control.empty())
        targets.push_back(
            {"control", "http://" + o.control + "/", group(o.control_pid), {}, {}, 0});
    // Taken after the last push_back, since a reallocation would leave the references dangling.
    // The positions are relied on below: 0 ours, 1 nginx, 2 control if there is one.
    Target& ours = targets[0];
    Target& nginx = targets[1];
    std::printf("ours:    %s (in-process relay, %zu loops) -> %s\n", ours.base.c_str(),
                runtime.size(), o.upstream.c_str());
    for (std::size_t i = 1; i < targets.size(); ++i) {
        std::printf("%-8s %s -> %s\n", (targets[i].name + ":").c_str(), targets[i].base.c_str(),
                    o.upstream.c_str());
    }
    const std::string load_start = load_average();

    PageView pv;
    open_page_view(pv);
    // Marked before the warm-up, whose requests are checked too; what earlier runs logged lies
    // before this point.
    const auto log_from = log_end(o.access_log);
    const std::string run =
        "r" + std::to_string(getpid()) + "t" + std::to_string(std::time(nullptr));
    // Each load gets its own page file and tokens; the files are removed at the end.
    LoadSeries series(pv, page, folder, run);

    std::printf("warm-up: %ld loads each\n", o.warmup);
    for (long i = 0; i < o.warmup; ++i) {
        for (Target& t : targets) {
            // Warm-up times are dropped, but a failed load still ends the run. The w keeps these
            // labels apart from the plain numbers of the measured rounds.
            auto r = series.load(t, "w" + std::to_string(i + 1));
            if (!r) return fail(t.name + ": " + r.error());
        }
    }
    std::vector<double> ratios, control_ratios;
    std::printf("%-6s", "round");
    for (const Target& t : targets) std::printf(" %10s", (t.name + " ms").c_str());
    std::printf(" %11s%s\n", "ours/nginx", targets.size() > 2 ? " control/nginx" : "");
    for (long i = 0; i < o.loads; ++i) {
        // The order turns every round (ours, nginx; nginx, ours): drift weighs on all alike.
        for (std::size_t k = 0; k < targets.size(); ++k) {
            Target& t = targets[(static_cast<std::size_t>(i) + k) % targets.size()];
            const double cpu_before = cpu_seconds(t.cpu_files);
            auto r = series.load(t, std::to_string(i + 1));
            // Adds just the CPU time that passed during this target's own load; warm-ups and the
            // other targets' loads stay out.
            t.cpu_seconds += cpu_seconds(t.cpu_files) - cpu_before;
            if (!r) return fail(t.name + ": round " + std::to_string(i + 1) + ": " + r.error());
            t.ms.push_back(r->ms);
            t.page_ms.push_back(r->page_ms);
        }
        // Each target has gained one value this round, so back() pairs loads made close together,
        // whatever their order: 90 ms against 100 ms gives 0.900.
        ratios.push_back(ours.ms.back() / nginx.ms.back());
        std::printf("%-6ld", i + 1);
        for (const Target& t : targets) std::printf(" %10.1f", t.ms.back());
        std::printf(" %11.3f", ratios.back());
        if (targets.size() > 2) {
            control_ratios.push_back(targets[2].ms.back() / nginx.ms.back());
            std::printf(" %13.3f", control_ratios.back());
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    const std::string load_end = load_average();

    const auto& expected = series.expected();
    // Runs before the summary: if the log does not bear out the loads, no medians are printed.
    auto log = check_access_log(o.access_log, log_from, expected, std::chrono::seconds(5));
    if (!log) return fail(log.error());

    std::printf(
        "\nload-finished ms, %ld loads each  median      p25      p75      min      max   spread\n",
        o.loads);
    for (const Target& t : targets) print_row(t.name.c_str(), summarise(t.ms));
    for (const Target& t : targets)
        print_row(("page's own, " + t.name).c_str(), summarise(t.page_ms));
    // Two different figures: the ratio of the medians, and next to it the median of the rounds'
    // ratios. With ours 80, 100, 120 and nginx 100, 120, 90 the first is 1.000 and the second
    // 0.833.
    const double ratio = summarise(ours.ms).median / summarise(nginx.ms).median;
    const Summary r = summarise(ratios);
    std::printf("ours/nginx: %.3f (medians); per round %.3f median, %.3f-%.3f p25-p75\n", ratio,
                r.median, r.p25, r.p75);
    if (targets.size() > 2) {
        const Summary c = summarise(control_ratios);
        std::printf(
            "control/nginx (A/A, the noise): %.3f (medians); per round %.3f median, %.3f-%.3f "
            "p25-p75\n",
            summarise(targets[2].ms).median / summarise(nginx.ms).median, c.median, c.p25, c.p75);
    }
    // Judged on the unrounded ratio of medians, so 0.9004 prints as 0.900 yet is not met. The
    // verdict does not change the exit status.
    std::printf("target ours/nginx <= 0.90: %s\n", ratio <= 0.90 ? "met" : "not met");
    // nginx's CPU time is the divisor below, so the whole report is left out unless its process
    // was given.
    if (!nginx.cpu_files.empty()) {
        std::printf("relay CPU per load (mean, 10 ms ticks):");
        for (const Target& t : targets) {
            // Divided by the measured loads alone, matching what was summed: 0.46 s over 20 loads
            // is 23.0 ms.
            if (!t.cpu_files.empty())
                std::printf(" %s %.1f ms", t.name.c_str(),
                            1000.0 * t.cpu_seconds / static_cast<double>(o.loads));
        }
        std::printf("; ours/nginx %.3f\n", ours.cpu_seconds / nginx.cpu_seconds);
    }
    std::printf(
        "upstream access log: %zu requests for %zu expected URLs (%ld loads each relay, "
        "warm-ups included), all 200 in full; %zu repeated\n",
        log->requests, expected.size(), o.loads + o.warmup, log->repeated);
    std::printf("load average (1/5/15 min): %s at start, %s at end\n", load_start.c_str(),
                load_end.c_str());
    return 0;
}
