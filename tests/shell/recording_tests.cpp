// The real window under Xvfb: a bastion's session recordings, short videos of each kind served
// through the relay, play in the engine (its GStreamer plugins decode them).

#include <fstream>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "tests/support/support.hpp"

namespace qor::test {

using namespace std::chrono_literals;
namespace {

// A recording of each kind, made by GStreamer's own encoders as the test starts: three seconds of
// a test pattern at 320 × 240 with a tone; and the sound of each alone, which shows its decoder at
// work (the engine plays a video whose sound it cannot decode without a word).
struct Recording {
    const char* name;
    const char* file;
    const char* video;  // the video's encoder, or none
    const char* audio;  // the sound's encoder, then the muxer
};
constexpr Recording RECORDINGS[] = {
    {"WebM, VP8 and Opus", "vp8.webm", "vp8enc deadline=1", "opusenc ! webmmux name=mux"},
    {"WebM, VP9 and Opus", "vp9.webm", "vp9enc deadline=1 cpu-used=8",
     "opusenc ! webmmux name=mux"},
    {"MP4, H.264 and AAC", "h264.mp4", "x264enc speed-preset=ultrafast bitrate=256",
     "avenc_aac ! aacparse ! mp4mux name=mux faststart=true"},
    {"WebM's sound alone, Opus", "opus.webm", nullptr, "opusenc ! webmmux name=mux"},
    {"MP4's sound alone, AAC", "aac.m4a", nullptr,
     "avenc_aac ! aacparse ! mp4mux name=mux faststart=true"},
};

// Writes `r` into `dir`; false if the encoders could not make it.
bool make_recording(const std::filesystem::path& dir, const Recording& r) {
    std::string pipeline =
        "gst-launch-1.0 -q -e audiotestsrc num-buffers=140 ! "
        "audio/x-raw,rate=48000,channels=2 ! audioconvert ! " +
        std::string(r.audio) + " ! filesink location=" + (dir / r.file).string();
    if (r.video)
        pipeline +=
            " videotestsrc num-buffers=90 ! "
            "video/x-raw,width=320,height=240,framerate=30/1 ! " +
            std::string(r.video) + " ! mux.";
    g_auto(GStrv) argv = nullptr;
    gint status = -1;
    std::error_code ec;
    return g_shell_parse_argv(pipeline.c_str(), nullptr, &argv, nullptr) &&
           g_spawn_sync(nullptr, argv, nullptr,
                        GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                        nullptr, nullptr, nullptr, &status, nullptr) &&
           g_spawn_check_wait_status(status, nullptr) &&
           std::filesystem::file_size(dir / r.file, ec) > 0;
}

// The bastion's page of recordings, and the recordings.
class RecordingsSite {
public:
    RecordingsSite() {
        std::ofstream(dir_.path() / "index.html")
            << "<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\"><title>Enregistrements"
               "</title><h1>Enregistrements</h1>";
        for (const Recording& r : RECORDINGS) made_ = made_ && make_recording(dir_.path(), r);
    }
    std::string server_body() const {
        return "root " + dir_.path().string() +
               ";\ntypes { text/html html; video/webm webm; video/mp4 mp4; audio/mp4 m4a; }\n";
    }
    bool made() const { return made_; }

private:
    TempDir dir_;
    bool made_ = true;
};

class RecordingWindow : public SiteWindowTest<RecordingsSite> {};

TEST_F(RecordingWindow, EachKindOfRecordingPlays) {
    ASSERT_TRUE(site_.made()) << "gst-launch-1.0 could not make the recordings";
    open_window();
    int n = 0;
    for (const Recording& r : RECORDINGS) {
        SCOPED_TRACE(r.name);
        const std::string id = "recording-" + std::to_string(++n);
        const std::string media = "document.getElementById('" + id + "')";
        // The page starts it as its player's button does; what went wrong, if anything, is kept.
        w_->js(std::string("const v = document.createElement('") + (r.video ? "video" : "audio") +
               "'); v.id = '" + id + "'; v.src = '/" + r.file +
               "'; document.body.append(v);"
               "v.onerror = () => { v.dataset.error = v.error.code + ' ' + v.error.message; };"
               "v.play().catch((e) => { v.dataset.error = e.name + ' ' + e.message; });");
        EXPECT_TRUE(w_->wait_js(media + ".currentTime > 1 || " + media + ".dataset.error"));
        EXPECT_EQ(w_->js("return " + media + ".dataset.error || " + media + ".error;"), "null");
        const std::string at = w_->js("return " + media + ".currentTime;");
        EXPECT_TRUE(w_->wait_js(media + ".currentTime > " + at + " || " + media + ".ended"))
            << "it goes on from " << at;
        if (!r.video) continue;
        // Its picture was decoded, and painted.
        EXPECT_EQ(w_->js("return [" + media + ".videoWidth, " + media + ".videoHeight];"),
                  "[320,240]");
        EXPECT_EQ(w_->js("return " + media + ".getVideoPlaybackQuality().totalVideoFrames > 0;"),
                  "true");
    }
    w_->screenshot("44-recordings");
}

}  // namespace
}  // namespace qor::test
