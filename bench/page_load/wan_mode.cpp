/*
 * Compares three ways to the same upstream, each behind its own delay proxy, by loading one page
 * through them in rounds. For each round trip run_wan sets the proxies, warms up, then runs the
 * back-to-back and idle cases and, if asked for, the reading case. The cases share one array of
 * targets: each clears the measures, appends one load per target and round, and condenses them
 * into a Block. The blocks make up the final table and its verdict. A load that fails ends the
 * whole run with status 1, and the upstream's access log is checked at the end against the
 * requests expected.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>

#include "access_log.hpp"
#include "delay_proxy.hpp"
#include "load_series.hpp"
#include "page_view.hpp"
#include "relay/server/relay_server.hpp"
#include "relay_cpu.hpp"
#include "stats.hpp"
#include "wan_mode.hpp"
#include "wan_nginx.hpp"

namespace qor::page_load {

namespace {

// What warm upstream connections are to bring: ours within this much of direct, at these round
// trips, in the cases with a blank page between loads; and after a minute of reading, once the
// user is back (the pointer over the page) and clicks.
constexpr double TARGET_RATIO = 1.2;
// Stricter than the general target; measure_reading puts it into its Block, so print_table judges
// each block by its own limit.
constexpr double READING_TARGET_RATIO = 1.15;
constexpr long TARGET_ROUND_TRIPS[] = {50, 100};
// From the pointer's move to the click.
constexpr std::chrono::milliseconds POINTER_TO_CLICK{300};

// Indices into every per-target array here. TARGETS comes last and so equals their number; a new
// target goes before it.
enum { OURS, NGINX, DIRECT, TARGETS };

// Returns the exit status, so that run_wan can print and leave in one statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "page_load: %s\n", message.c_str());
    return 1;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct Case {
    std::string name;
    // One letter that keeps the cases' page labels apart: at 50 ms the first loads are "50f1" and
    // "50i1", next to "50w1" for a warm-up and "50r1" for reading.
    std::string label;  // in the page tokens
    std::chrono::milliseconds idle;
};

// One case at one round trip.
struct Block {
    long rtt_ms;
    std::string case_name;
    // Indexed by OURS, NGINX and DIRECT.
    Summary s[TARGETS];
    double ours_ratio, nginx_ratio;  // of the medians, over direct's
    double target;                   // ours/direct at most
};

std::string cell(const Summary& s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f (%.0f-%.0f)", s.median, s.p25, s.p75);
    return buf;
}

void print_summary(const Target& t, const Summary& s) {
    std::printf("%-8s %8.1f %8.1f %8.1f %8.1f %8.1f   ±%.0f%%\n", t.name.c_str(), s.median, s.p25,
                s.p75, s.min, s.max, s.half_range_percent());
}

// Only the measures go. The name, the base URL and the list of stat files stay, as the next case
// needs them.
void clear_measures(Target (&targets)[TARGETS]) {
    for (Target& t : targets) {
        t.ms.clear();
        t.page_ms.clear();
        t.cpu_seconds = 0;
    }
}

// One round's loads and ratios.
void print_round(Target (&targets)[TARGETS], long i, std::vector<double>& ours_ratios,
                 std::vector<double>& nginx_ratios) {
    // Takes the last load of each target, so all three must have appended theirs for this round
    // first. Dividing within a round compares loads made close together in time.
    ours_ratios.push_back(targets[OURS].ms.back() / targets[DIRECT].ms.back());
    nginx_ratios.push_back(targets[NGINX].ms.back() / targets[DIRECT].ms.back());
    std::printf("%-6ld %10.1f %10.1f %10.1f %12.3f %13.3f\n", i + 1, targets[OURS].ms.back(),
                targets[NGINX].ms.back(), targets[DIRECT].ms.back(), ours_ratios.back(),
                nginx_ratios.back());
    // Shows each round as it ends even when the output goes to a pipe or a file, where it would
    // otherwise sit in the buffer.
    std::fflush(stdout);
}

// Prints two kinds of ratio, which can differ. With ours at 110, 130, 120 and direct at 100, 100,
// 120, the medians give 120 / 100 = 1.2, while the rounds give 1.1, 1.3 and 1.0, whose median is
// 1.1. The Block keeps the first kind, and the verdict rests on it.
Block summarise_block(Target (&targets)[TARGETS], long rtt_ms, const std::string& case_name,
                      double target, const std::vector<double>& ours_ratios,
                      const std::vector<double>& nginx_ratios, long loads) {
    Block b{rtt_ms, case_name, {}, 0, 0, target};
    std::printf("load-finished ms median      p25      p75      min      max   spread\n");
    for (std::size_t k = 0; k < TARGETS; ++k) {
        b.s[k] = summarise(targets[k].ms);
        print_summary(targets[k], b.s[k]);
    }
    b.ours_ratio = b.s[OURS].median / b.s[DIRECT].median;
    b.nginx_ratio = b.s[NGINX].median / b.s[DIRECT].median;
    const Summary o = summarise(ours_ratios), n = summarise(nginx_ratios);
    std::printf("ours/direct %.3f, nginx/direct %.3f (medians); per round %.3f and %.3f\n",
                b.ours_ratio, b.nginx_ratio, o.median, n.median);
    if (!targets[NGINX].cpu_files.empty()) {
        // A mean over many loads, because one load may cost less than a single tick of the clock.
        std::printf("relay CPU per load (mean, 10 ms ticks): ours %.1f ms, nginx %.1f ms\n",
                    1000.0 * targets[OURS].cpu_seconds / static_cast<double>(loads),
                    1000.0 * targets[NGINX].cpu_seconds / static_cast<double>(loads));
    }
    return b;
}

// The measured loads of one case, in rounds whose order turns (ours, nginx, direct; nginx,
// direct, ours; …) so that drift weighs on all alike.
Expected<Block, std::string> measure(LoadSeries& series, Target (&targets)[TARGETS], long rtt_ms,
                                     const Case& c, long loads) {
    std::printf("\n%ld ms round trip, loads %s\n%-6s %10s %10s %10s %12s %13s\n", rtt_ms,
                c.name.c_str(), "round", "ours ms", "nginx ms", "direct ms", "ours/direct",
                "nginx/direct");
    std::vector<double> ours_ratios, nginx_ratios;
    clear_measures(targets);
    for (long i = 0; i < loads; ++i) {
        for (std::size_t k = 0; k < TARGETS; ++k) {
            // In the second round, i = 1, the indices are 1, 2 and (1 + 2) % 3 = 0: nginx, direct,
            // ours.
            Target& t = targets[(static_cast<std::size_t>(i) + k) % TARGETS];
            // The two readings enclose this target's call alone, so what a relay spends during the
            // other targets' loads is not charged to it. Direct has no stat files and stays at 0.
            const double cpu_before = cpu_seconds(t.cpu_files);
            const std::string label = std::to_string(rtt_ms) + c.label + std::to_string(i + 1);
            auto r = series.load(t, label, c.idle);
            t.cpu_seconds += cpu_seconds(t.cpu_files) - cpu_before;
            if (!r)
                return unexpected(t.name + ": " + std::to_string(rtt_ms) + " ms, round " +
                                  std::to_string(i + 1) + ": " + r.error());
            t.ms.push_back(r->ms);
            t.page_ms.push_back(r->page_ms);
        }
        print_round(targets, i, ours_ratios, nginx_ratios);
    }
    return summarise_block(targets, rtt_ms, c.name, TARGET_RATIO, ours_ratios, nginx_ratios, loads);
}

// The pointer comes back over the view, as a user's hand to the mouse after reading.
void move_pointer(PageView& pv) {
    GtkWidget* widget = GTK_WIDGET(pv.view);
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
    // gdk_event_free drops a reference to the window, so the event must own one of its own.
    event->motion.window = GDK_WINDOW(g_object_ref(window));
    event->motion.time = GDK_CURRENT_TIME;
    // The middle of the view, in the widget's own coordinates.
    event->motion.x = gtk_widget_get_allocated_width(widget) / 2.0;
    event->motion.y = gtk_widget_get_allocated_height(widget) / 2.0;
    gdk_event_set_device(
        event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    // Delivered synchronously: handlers of motion-notify-event, such as on_pointer_over_ours, have
    // run when this returns.
    gtk_widget_event(widget, event);
    gdk_event_free(event);
}

// What the application does when the pointer moves over a page of its relay
// (src/window/presence.cpp).
gboolean on_pointer_over_ours(GtkWidget*, GdkEvent*, gpointer relay) {
    static_cast<const relay::RelayHandle*>(relay)->prepare_ahead();
    return FALSE;
}

// After a minute of reading: each target's window has shown its page for `reading`, then the
// pointer moves over it and, 300 ms later, the next page is asked for from it. One window per
// target, each reading a third of `reading` after the one before, so that no two loads overlap
// and a round takes one reading's time for all three.
Expected<Block, std::string> measure_reading(LoadSeries* series[TARGETS], PageView* views[TARGETS],
                                             Target (&targets)[TARGETS], long rtt_ms, long loads,
                                             std::chrono::milliseconds reading) {
    const std::string name = "after " + std::to_string(reading.count() / 1000) + " s reading";
    std::printf("\n%ld ms round trip, loads %s\n%-6s %10s %10s %10s %12s %13s\n", rtt_ms,
                name.c_str(), "round", "ours ms", "nginx ms", "direct ms", "ours/direct",
                "nginx/direct");
    std::fflush(stdout);
    clear_measures(targets);
    using Clock = std::chrono::steady_clock;
    // When each window's present page finished loading; its reading time counts from there.
    Clock::time_point shown[TARGETS];
    for (std::size_t k = 0; k < TARGETS; ++k) {
        // Staggers the windows. With 60 s of reading the first pages come about 20 s apart, so the
        // later clicks do too.
        if (k > 0) wait_idle(reading / TARGETS);
        // The page to be read first, label "r0". Its time is not recorded, as no reading came
        // before it.
        auto r = series[k]->load(targets[k], std::to_string(rtt_ms) + "r0");
        if (!r)
            return unexpected(targets[k].name + ": " + std::to_string(rtt_ms) +
                              " ms, the first page: " + r.error());
        shown[k] = Clock::now();
    }
    std::vector<double> ours_ratios, nginx_ratios;
    for (long i = 0; i < loads; ++i) {
        for (std::size_t k = 0; k < TARGETS; ++k) {
            Target& t = targets[k];
            // The pointer moves ahead of the click by POINTER_TO_CLICK, so that the click itself
            // falls a full `reading` after the page was shown: for 60 s, the move comes at 59.7 s.
            const auto until = shown[k] + reading - POINTER_TO_CLICK;
            // If the other windows' loads have already used up the time, there is no wait and the
            // pointer moves at once. Rounding up to whole milliseconds keeps the wait from ending
            // early.
            if (const auto left = until - Clock::now(); left > Clock::duration::zero())
                wait_idle(std::chrono::ceil<std::chrono::milliseconds>(left));
            move_pointer(*views[k]);
            wait_idle(POINTER_TO_CLICK);
            // Read after the pause, so the CPU time a relay spends between the pointer's move and
            // the click is not part of the figure.
            const double cpu_before = cpu_seconds(t.cpu_files);
            auto r = series[k]->follow(t, std::to_string(rtt_ms) + "r" + std::to_string(i + 1));
            t.cpu_seconds += cpu_seconds(t.cpu_files) - cpu_before;
            if (!r)
                return unexpected(t.name + ": " + std::to_string(rtt_ms) + " ms, reading round " +
                                  std::to_string(i + 1) + ": " + r.error());
            // The next reading starts from the end of this load, not from a fixed timetable, so a
            // slow load does not shorten it.
            shown[k] = Clock::now();
            t.ms.push_back(r->ms);
            t.page_ms.push_back(r->page_ms);
        }
        print_round(targets, i, ours_ratios, nginx_ratios);
    }
    return summarise_block(targets, rtt_ms, name, READING_TARGET_RATIO, ours_ratios, nginx_ratios,
                           loads);
}

// Prints one row per block, then a verdict drawn only from the blocks at 50 and 100 ms. The other
// round trips are shown but not judged.
void print_table(const std::vector<Block>& blocks, long loads) {
    std::printf("\nWAN load-finished ms, median (p25-p75) of %ld loads each\n", loads);
    std::printf("%6s  %-18s %-20s %-20s %-20s %11s %12s\n", "rtt ms", "loads", "ours", "nginx",
                "direct", "ours/direct", "nginx/direct");
    for (const Block& b : blocks) {
        std::printf("%6ld  %-18s %-20s %-20s %-20s %11.2f %12.2f\n", b.rtt_ms, b.case_name.c_str(),
                    cell(b.s[OURS]).c_str(), cell(b.s[NGINX]).c_str(), cell(b.s[DIRECT]).c_str(),
                    b.ours_ratio, b.nginx_ratio);
    }
    std::string missed, measured;
    for (const Block& b : blocks) {
        if (std::find(std::begin(TARGET_ROUND_TRIPS), std::end(TARGET_ROUND_TRIPS), b.rtt_ms) ==
            std::end(TARGET_ROUND_TRIPS)) {
            continue;
        }
        // Only whether this is empty matters below: it tells that at least one block was judged.
        measured += (measured.empty() ? "" : ", ") + std::to_string(b.rtt_ms);
        // Compares the unrounded ratio, so 1.204 misses a target of 1.20 although it is printed as
        // 1.20.
        if (b.ours_ratio > b.target) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "%s%ld ms %s: %.2f", missed.empty() ? "" : "; ",
                          b.rtt_ms, b.case_name.c_str(), b.ours_ratio);
            missed += buf;
        }
    }
    std::string verdict = missed.empty() ? "met" : "not met (" + missed + ")";
    // Comes after the line above and overrides it: with no judged block nothing was missed, and
    // the verdict would otherwise read "met".
    if (measured.empty()) verdict = "not measured (no 50 or 100 ms round trip)";
    std::printf(
        "target ours <= %.2f x direct at 50 and 100 ms (%.2f x after reading), every case: %s\n",
        TARGET_RATIO, READING_TARGET_RATIO, verdict.c_str());
}

}  // namespace

// Starts things in the order they depend on each other: the proxies first, since the relays and
// the direct URL need their ports. Locals are destroyed in reverse order, on early returns too, so
// the windows go before the relays and the relays before the proxies. A missed target is only
// printed; the status is 1 for failures alone.
int run_wan(const WanOptions& o, relay::Runtime& runtime, const std::vector<long>& runtime_ids,
            const Page& page, const std::filesystem::path& folder) {
    // Each target has its own proxy, so that no connection of one is counted in another's.
    std::unique_ptr<DelayProxy> proxies[TARGETS];
    for (auto& p : proxies) {
        auto started = DelayProxy::start(o.upstream_ip, o.upstream_port);
        if (!started) return fail(started.error());
        p = std::move(*started);
    }
    // The certificate is the upstream's whatever the proxy: the same pin.
    auto relay = relay::start_relay(runtime.executors(),
                                    relay::ServerAddress{"127.0.0.1", proxies[OURS]->port()}, o.pin,
                                    0, {}, {}, relay::Admission::anyone);
    if (!relay) return fail("our relay: " + relay.error());
    auto nginx =
        WanNginx::start(o.nginx_dir, "127.0.0.1:" + std::to_string(proxies[NGINX]->port()));
    if (!nginx) return fail("nginx relay: " + nginx.error());

    PageView pv;
    open_page_view(pv);
    // The direct target reaches the upstream through its proxy, so the host the window sees is
    // 127.0.0.1.
    if (auto allowed = allow_certificate(pv, o.certificate, "127.0.0.1"); !allowed)
        return fail(allowed.error());

    // In the order of the enum. nginx's stat files are filled in after the warm-up, and direct has
    // no relay whose CPU time could be read.
    Target targets[TARGETS] = {
        {"ours", relay->url(), thread_stat_files(runtime_ids), {}, {}, 0},
        {"nginx", "http://" + (*nginx)->address() + "/", {}, {}, {}, 0},
        {"direct",
         "https://127.0.0.1:" + std::to_string(proxies[DIRECT]->port()) + "/",
         {},
         {},
         {},
         0}};
    const std::string what[TARGETS] = {
        "in-process relay, " + std::to_string(runtime.size()) + " loops",
        "nginx relay as the harness's, pid " + std::to_string((*nginx)->pid()) + ", " +
            o.nginx_dir.string(),
        "the window itself over HTTPS, keep-alive"};
    for (std::size_t k = 0; k < TARGETS; ++k) {
        std::printf("%-8s %s (%s) -> delay proxy 127.0.0.1:%u -> %s:%u\n",
                    (targets[k].name + ":").c_str(), targets[k].base.c_str(), what[k].c_str(),
                    static_cast<unsigned>(proxies[k]->port()), o.upstream_ip.c_str(),
                    static_cast<unsigned>(o.upstream_port));
    }
    std::printf(
        "delay proxies: each chunk half a round trip each way, in order; a connection's first "
        "bytes one round trip more; no bandwidth limit\n");

    const std::string load_start = load_average();
    // Taken before the first load, so that lines already in the log are left out of the check at
    // the end.
    const auto log_from = log_end(o.access_log);
    // The process id and the time set this run's page tokens apart from those of earlier runs.
    const std::string run =
        "r" + std::to_string(getpid()) + "t" + std::to_string(std::time(nullptr));
    char idle_name[48];
    // %g drops needless zeros: 5000 ms reads "after 5 s idle", 2500 ms "after 2.5 s idle".
    std::snprintf(idle_name, sizeof idle_name, "after %g s idle",
                  static_cast<double>(o.idle.count()) / 1000.0);
    const Case cases[] = {{"one after another", "f", std::chrono::milliseconds(0)},
                          {idle_name, "i", o.idle}};

    // After reading: a window of each target's own, so that their minutes of reading overlap.
    PageView readers[TARGETS];
    std::vector<std::unique_ptr<LoadSeries>> reading_series;
    if (o.reading.count() > 0) {
        for (std::size_t k = 0; k < TARGETS; ++k) {
            open_page_view(readers[k]);
            // The suffix keeps the windows apart, as all three use the same labels, such as
            // "50r1".
            reading_series.push_back(std::make_unique<LoadSeries>(readers[k], page, folder,
                                                                  run + "k" + std::to_string(k)));
        }
        // Of the reading windows only this one goes straight to the upstream's certificate; the
        // shared window pv was allowed it above because it loads all three targets.
        if (auto allowed = allow_certificate(readers[DIRECT], o.certificate, "127.0.0.1"); !allowed)
            return fail(allowed.error());
        g_signal_connect(readers[OURS].view, "motion-notify-event",
                         G_CALLBACK(on_pointer_over_ours), &*relay);
    }

    std::vector<Block> blocks;
    {
        LoadSeries series(pv, page, folder, run);
        for (const auto rtt : o.round_trips) {
            // All proxies change before the warm-up, so the warm-up already runs at the round trip
            // about to be measured.
            for (auto& p : proxies) p->set_round_trip(rtt);
            const long rtt_ms = static_cast<long>(rtt.count());
            std::printf("\n%ld ms round trip: warm-up, %ld loads each\n", rtt_ms, o.warmup);
            std::fflush(stdout);
            for (long i = 0; i < o.warmup; ++i) {
                for (const Target& t : targets) {
                    auto r = series.load(t, std::to_string(rtt_ms) + "w" + std::to_string(i + 1));
                    if (!r)
                        return fail(t.name + ": " + std::to_string(rtt_ms) +
                                    " ms, warm-up: " + r.error());
                }
            }
            // nginx's workers exist by now: its process group is complete.
            targets[NGINX].cpu_files = group_stat_files((*nginx)->pid());
            for (const Case& c : cases) {
                auto block = measure(series, targets, rtt_ms, c, o.loads);
                if (!block) return fail(block.error());
                blocks.push_back(std::move(*block));
            }
            if (o.reading.count() > 0) {
                LoadSeries* each[TARGETS];
                PageView* views[TARGETS];
                for (std::size_t k = 0; k < TARGETS; ++k) {
                    // Borrowed pointers: reading_series and readers keep ownership for the whole
                    // run.
                    each[k] = reading_series[k].get();
                    views[k] = &readers[k];
                }
                auto block = measure_reading(each, views, targets, rtt_ms, o.loads, o.reading);
                if (!block) return fail(block.error());
                blocks.push_back(std::move(*block));
            }
        }
        // Printed before the log is checked, so the figures are still shown when that check fails
        // and the run ends with status 1.
        print_table(blocks, o.loads);
        // A copy, to which the reading windows' requests are added, because one log holds the
        // requests of all the windows.
        std::vector<ExpectedRequest> expected = series.expected();
        for (const auto& s : reading_series)
            expected.insert(expected.end(), s->expected().begin(), s->expected().end());
        auto log = check_access_log(o.access_log, log_from, expected, std::chrono::seconds(5));
        if (!log) return fail(log.error());
        // Each load expects the page and its resources, hence the division: with 24 resources,
        // 1000 expected URLs are 1000 / 25 = 40 loads.
        std::printf(
            "upstream access log: %zu requests for %zu expected URLs (%zu loads, warm-ups "
            "included), "
            "all 200 in full; %zu repeated\n",
            log->requests, expected.size(), expected.size() / (page.resources.size() + 1),
            log->repeated);
    }
    std::printf("load average (1/5/15 min): %s at start, %s at end\n", load_start.c_str(),
                load_average().c_str());
    return 0;
}

}  // namespace qor::page_load
