// The soundtrack library against real files made by sox, oggenc and flac, and real ALSA playing
// into test devices: what the decoders give is compared with what sox and oggdec decode from
// the same files; what the player hands the device with the decoded samples (ALSA's file
// plugin, unpaced, or paced by a FIFO the test drains); and the clock with the sample a device
// that plays in real time is playing (tests/support/paced_sink.cpp). Each case makes its own
// sounds.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"

namespace {

using frames = std::vector<int16_t>;  // interleaved stereo

std::string sounds;  // the folder make_sounds.sh filled

std::string path_of(const std::string &name) { return sounds + "/" + name; }

std::string read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

frames as_frames(const std::string &bytes) {
    frames out(bytes.size() / 2);
    std::copy(bytes.data(), bytes.data() + 2 * out.size(), reinterpret_cast<char *>(out.data()));
    return out;
}

void run(const std::string &command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// What sox decodes from a lossless file, as stereo 16-bit frames.
frames sox_frames(const std::string &name) {
    const std::string raw = path_of(name + ".raw");
    run("sox " + path_of(name) + " -t raw -e signed -b 16 " + raw);
    return as_frames(read_bytes(raw));
}

frames decode_all(soundtrack *track) {
    frames out;
    int16_t chunk[2 * 1000];
    for (int64_t got; (got = read_soundtrack(track, chunk, 1000)) > 0;) {
        out.insert(out.end(), chunk, chunk + 2 * got);
    }
    return out;
}

frames slice(const frames &all, int64_t from) { return frames(all.begin() + 2 * from, all.end()); }

std::string capture_stderr(const std::function<void()> &action) {
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

class SoundtrackTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char folder[] = "/tmp/riv-audio-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        sounds = folder;
        run(std::string("bash ") + RIV_SOURCE_DIR + "/tests/support/make_sounds.sh " + sounds);
    }
    static void TearDownTestSuite() { run("rm -rf " + sounds); }
};

// The player's cases, on the same sounds.
class MusicTest : public SoundtrackTest {};

TEST_F(SoundtrackTest, LosslessFilesDecodeToTheirSamplesBitForBit) {
    const frames reference = sox_frames("click.wav");
    ASSERT_EQ(reference.size(), 2u * 4 * 48000);
    for (const char *name : {"click.wav", "click.flac"}) {
        soundtrack *track = open_soundtrack(path_of(name).c_str());
        ASSERT_NE(track, nullptr) << name;
        EXPECT_EQ(soundtrack_rate(track), 48000) << name;
        EXPECT_EQ(soundtrack_frames(track), 4 * 48000) << name;
        EXPECT_EQ(decode_all(track), reference) << name;
        close_soundtrack(track);
    }
}

TEST_F(SoundtrackTest, VorbisDecodesAsOggdecDecodes) {
    run("oggdec -Q -R -b 16 -e 0 -s 1 -o " + path_of("click.ogg.raw") + " " + path_of("click.ogg"));
    const frames reference = as_frames(read_bytes(path_of("click.ogg.raw")));
    soundtrack *track = open_soundtrack(path_of("click.ogg").c_str());
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(soundtrack_frames(track) * 2, static_cast<int64_t>(reference.size()));
    EXPECT_EQ(decode_all(track), reference);
    close_soundtrack(track);
}

TEST_F(SoundtrackTest, ASeekReadsOnFromExactlyThatFrame) {
    run("oggdec -Q -R -b 16 -e 0 -s 1 -o " + path_of("click.ogg.raw") + " " + path_of("click.ogg"));
    const frames lossless = sox_frames("click.wav");
    const frames vorbis = as_frames(read_bytes(path_of("click.ogg.raw")));
    for (const char *name : {"click.wav", "click.flac", "click.ogg"}) {
        const frames &reference = std::string(name) == "click.ogg" ? vorbis : lossless;
        soundtrack *track = open_soundtrack(path_of(name).c_str());
        ASSERT_NE(track, nullptr);
        for (int64_t frame : {int64_t{72000}, int64_t{1}, int64_t{191999}, int64_t{4095}}) {
            ASSERT_EQ(seek_soundtrack(track, frame), 0) << name << " " << frame;
            int16_t got[2 * 500];
            const int64_t count = read_soundtrack(track, got, 500);
            const frames expected = slice(reference, frame);
            ASSERT_EQ(count, std::min<int64_t>(500, static_cast<int64_t>(expected.size() / 2)));
            EXPECT_EQ(frames(got, got + 2 * count),
                      frames(expected.begin(), expected.begin() + 2 * count))
                << name << " from " << frame;
        }
        EXPECT_EQ(seek_soundtrack(track, 4 * 48000), 0) << name;
        int16_t none[2];
        EXPECT_EQ(read_soundtrack(track, none, 1), 0) << name << " at the end";
        close_soundtrack(track);
    }
}

TEST_F(SoundtrackTest, OtherLayoutsBecomeStereo16BitExactly) {
    const frames stereo = sox_frames("click.wav");
    const std::string mono = read_bytes(path_of("mono.wav"));
    {
        run("sox " + path_of("mono.wav") + " -t raw -e signed -b 16 " + path_of("mono.raw"));
        const frames one = as_frames(read_bytes(path_of("mono.raw")));
        frames expected;
        for (int16_t sample : one) {
            expected.push_back(sample);
            expected.push_back(sample);
        }
        soundtrack *track = open_soundtrack(path_of("mono.wav").c_str());
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(decode_all(track), expected);
        close_soundtrack(track);
    }
    {
        run("sox " + path_of("eight.wav") + " -t raw -e signed -b 8 " + path_of("eight.raw"));
        const std::string bytes = read_bytes(path_of("eight.raw"));
        frames expected;
        for (char sample : bytes) {
            expected.push_back(static_cast<int16_t>(static_cast<signed char>(sample) * 256));
        }
        soundtrack *track = open_soundtrack(path_of("eight.wav").c_str());
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(decode_all(track), expected);
        close_soundtrack(track);
    }
    for (const char *name : {"ninety-six.wav", "ninety-six.flac"}) {
        soundtrack *track = open_soundtrack(path_of(name).c_str());
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(soundtrack_rate(track), 96000);
        EXPECT_EQ(decode_all(track), sox_frames("ninety-six.wav")) << name;
        close_soundtrack(track);
    }
}

// A soundtrack is read as a stream: opened and read to its end, a file eight times as long
// costs the heap what the short one does, and neither much.
TEST_F(SoundtrackTest, ALongFileCostsWhatAShortOneDoes) {
    const std::string longer = path_of("longer");
    run(std::string("bash ") + RIV_SOURCE_DIR + "/tests/support/make_sounds.sh " + longer + " 32");
    const auto heap_of = [](const std::string &path) {
        const size_t before = mallinfo2().uordblks;
        soundtrack *track = open_soundtrack(path.c_str());
        EXPECT_NE(track, nullptr) << path;
        int16_t chunk[2 * 1000];
        size_t most = mallinfo2().uordblks - before;
        while (track && read_soundtrack(track, chunk, 1000) > 0) {
            most = std::max(most, mallinfo2().uordblks - before);
        }
        close_soundtrack(track);
        return most;
    };
    for (const char *name : {"click.wav", "click.flac", "click.ogg"}) {
        const size_t short_one = heap_of(path_of(name));
        const size_t long_one = heap_of(longer + "/" + name);
        EXPECT_LT(long_one, 1u << 20) << name;
        EXPECT_LT(long_one, short_one + (64u << 10)) << name << ": " << short_one << " bytes for "
                                                     << "4 s, " << long_one << " for 32 s";
    }
}

// Each file that is not a soundtrack gives one line naming it, and no object.
TEST_F(SoundtrackTest, BadFilesAreRefusedWithOneLine) {
    const std::string folder = path_of("bad");
    run("mkdir -p " + folder + "/folder.ogg && mkfifo " + folder + "/fifo.ogg");
    std::ofstream(folder + "/empty.ogg");
    std::ofstream(folder + "/text.ogg") << "# not a soundtrack\n0 1000 fade_in\n";
    const std::string ogg = read_bytes(path_of("click.ogg"));
    std::ofstream(folder + "/cut.ogg", std::ios::binary) << ogg.substr(0, 60);
    std::ofstream(folder + "/notvorbis.ogg", std::ios::binary) << ogg.substr(0, 28) << "OpusHead";
    const std::string flac = read_bytes(path_of("click.flac"));
    std::ofstream(folder + "/cut.flac", std::ios::binary) << flac.substr(0, 30);
    const std::string wav = read_bytes(path_of("click.wav"));
    std::ofstream(folder + "/cut.wav", std::ios::binary) << wav.substr(0, 30);

    struct bad_case {
        std::string path;
        std::string reason;
    };
    const std::vector<bad_case> cases = {
        {folder + "/missing.ogg", "No such file or directory"},
        {folder + "/folder.ogg", "not a regular file"},
        {folder + "/fifo.ogg", "not a regular file"},
        {folder + "/empty.ogg", "empty file"},
        {folder + "/text.ogg", "not an Ogg Vorbis, FLAC or WAV file"},
        {path_of("click.aiff"), "not an Ogg Vorbis, FLAC or WAV file"},
        {folder + "/cut.ogg", "not a readable Ogg Vorbis stream"},
        {folder + "/cut.flac", "not a readable FLAC stream"},
        {folder + "/notvorbis.ogg", "an Ogg stream that is not Vorbis"},
        {folder + "/cut.wav", "not a readable WAV file"},
        {path_of("six.wav"), "6 channels (a soundtrack is mono or stereo)"},
    };
    for (const bad_case &c : cases) {
        soundtrack *track = nullptr;
        const std::string said = capture_stderr([&] { track = open_soundtrack(c.path.c_str()); });
        EXPECT_EQ(track, nullptr) << c.path;
        EXPECT_EQ(said, c.path + ": " + c.reason + "\n");
        close_soundtrack(track);
    }
}

TEST_F(SoundtrackTest, AFileCutShortPlaysToWhereItEnds) {
    const frames reference = sox_frames("click.wav");
    const std::string wav = read_bytes(path_of("click.wav"));
    const std::string cut = path_of("half.wav");
    std::ofstream(cut, std::ios::binary) << wav.substr(0, 44 + 4 * 1000 + 2);
    soundtrack *track = open_soundtrack(cut.c_str());
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(decode_all(track), frames(reference.begin(), reference.begin() + 2 * 1000));
    close_soundtrack(track);

    const std::string ogg = read_bytes(path_of("click.ogg"));
    std::ofstream(path_of("half.ogg"), std::ios::binary) << ogg.substr(0, ogg.size() / 2);
    track = open_soundtrack(path_of("half.ogg").c_str());
    ASSERT_NE(track, nullptr);
    const size_t decoded = decode_all(track).size() / 2;
    EXPECT_GT(decoded, 40000u);
    EXPECT_LT(decoded, 4u * 48000);
    close_soundtrack(track);
}

// Root reads every file, so the file is opened by a child that is not root.
TEST_F(SoundtrackTest, AnUnreadableFileIsRefused) {
    const std::string path = path_of("locked.wav");
    run("cp " + path_of("click.wav") + " " + path + " && chmod 000 " + path + " && chmod 755 " +
        sounds);
    int said[2];
    ASSERT_EQ(pipe(said), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const uid_t nobody = 65534;
        if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) {
            _exit(2);
        }
        dup2(said[1], STDERR_FILENO);
        _exit(open_soundtrack(path.c_str()) ? 1 : 0);
    }
    close(said[1]);
    std::string message;
    char chunk[256];
    for (ssize_t got; (got = read(said[0], chunk, sizeof chunk)) > 0;) {
        message.append(chunk, static_cast<size_t>(got));
    }
    close(said[0]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(message, path + ": Permission denied\n");
}

// A slice is the frames read would give, then silence: a capture's soundtrack.
TEST_F(SoundtrackTest, AWavSliceHoldsTheFramesFromItsStartThenSilence) {
    const frames reference = sox_frames("click.wav");
    soundtrack *track = open_soundtrack(path_of("click.flac").c_str());
    ASSERT_NE(track, nullptr);
    const std::string path = path_of("slice.wav");
    std::FILE *out = std::fopen(path.c_str(), "wb");
    ASSERT_EQ(write_wav_slice(track, 180000, 20000, out), 0);
    ASSERT_EQ(std::fclose(out), 0);
    close_soundtrack(track);
    frames expected(reference.begin() + 2 * 180000, reference.end());
    expected.resize(2 * 20000, 0);
    EXPECT_EQ(sox_frames("slice.wav"), expected);
    EXPECT_EQ(read_bytes(path).size(), 44u + 4 * 20000);
}

// ALSA's "default" device made a file sink: what the player hands the device is written to
// `sink` (a file, or a FIFO the test drains at the device's pace).
void use_file_sink(const std::string &sink) {
    const std::string config = path_of("asound.conf");
    std::ofstream(config) << "pcm.!default { type file slave.pcm \"null\" file \"" << sink
                          << "\" format \"raw\" }\npcm.null { type null }\n";
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
}

// ALSA's "default" device made a sound card that plays in real time into `sink`, and reports
// where it is to a period (tests/support/paced_sink.cpp).
void use_paced_sink(const std::string &sink) {
    const std::string config = path_of("paced.conf");
    std::ofstream(config) << "pcm_type.rivpaced { lib \"" << RIV_PACED_SINK << "\" }\n"
                          << "pcm.!default { type rivpaced file \"" << sink << "\" }\n";
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
}

// A function of the paced sink, found in the library ALSA loads.
template <class Function> Function *paced_sink_function(const char *name) {
    void *library = dlopen(RIV_PACED_SINK, RTLD_NOW);
    return library ? reinterpret_cast<Function *>(dlsym(library, name)) : nullptr;
}

// Waits until `done` or five seconds have passed.
template <class Done> bool wait_for(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(MusicTest, ThePlayerHandsTheDeviceTheSamplesFromWherePlayStarts) {
    run("oggdec -Q -R -b 16 -e 0 -s 1 -o " + path_of("click.ogg.raw") + " " + path_of("click.ogg"));
    const frames lossless = sox_frames("click.wav");
    const frames vorbis = as_frames(read_bytes(path_of("click.ogg.raw")));
    for (const char *name : {"click.wav", "click.flac", "click.ogg"}) {
        const frames &reference = std::string(name) == "click.ogg" ? vorbis : lossless;
        const std::string sink = path_of("sink.raw");
        use_file_sink(sink);
        music *m = start_music(open_soundtrack(path_of(name).c_str()));
        ASSERT_NE(m, nullptr);
        const frames expected = slice(reference, music_frame(m, 1.5));
        music_play(m, 1.5);
        EXPECT_TRUE(wait_for([&] { return music_seconds(m) > 4.05; })) << name;
        stop_music(m);
        EXPECT_EQ(as_frames(read_bytes(sink)), expected) << name;
    }
}

TEST_F(MusicTest, PausedTheClockStandsAndNothingIsPlayed) {
    const std::string sink = path_of("paused.raw");
    use_file_sink(sink);
    music *m = start_music(open_soundtrack(path_of("click.wav").c_str()));
    ASSERT_NE(m, nullptr);
    music_pause(m, 2.25);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(music_seconds(m), 2.25);
    stop_music(m);
    EXPECT_EQ(read_bytes(sink), "");
}

// Past the end, and after a seek beyond it, the clock goes on with the time that passes.
TEST_F(MusicTest, PastTheEndTheClockRunsOn) {
    use_file_sink(path_of("end.raw"));
    music *m = start_music(open_soundtrack(path_of("click.wav").c_str()));
    ASSERT_NE(m, nullptr);
    music_play(m, 10.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double later = music_seconds(m);
    EXPECT_GT(later, 10.2);
    EXPECT_LT(later, 11.0);
    stop_music(m);
}

// Across the music's end, on a device that plays in real time, the clock goes on without a
// jump: against the monotonic clock it keeps its distance to within half the device's period,
// though the player looks at the device at any moment of a period once it has handed it all.
TEST_F(MusicTest, TheClockCrossesTheEndOfTheMusicWithoutAJump) {
    auto *period_of = paced_sink_function<int64_t()>("riv_paced_sink_period");
    ASSERT_NE(period_of, nullptr);
    use_paced_sink(path_of("across.raw"));
    music *m = start_music(open_soundtrack(path_of("click.wav").c_str()));
    ASSERT_NE(m, nullptr);
    music_play(m, 3.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto begin = std::chrono::steady_clock::now();
    const double first = music_seconds(m);
    double widest = 0.0;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        widest = std::max(widest, std::abs(music_seconds(m) - first - elapsed));
    }
    const double last = music_seconds(m);
    const double period = static_cast<double>(period_of()) / 48000;
    stop_music(m);
    EXPECT_GT(last, 4.5);
    EXPECT_GT(period, 0.0);
    EXPECT_LT(widest, period / 2) << "the clock moved " << widest << " s from the time that passed";
}

// A device that fails while playing (here one whose writes find the disk full) ends the music
// there, silently; the clock runs on with the time that passes.
TEST_F(MusicTest, ADeviceThatFailsWhilePlayingLeavesTheClockRunning) {
    use_file_sink("/dev/full");
    music *m = nullptr;
    const std::string said = capture_stderr([&] {
        m = start_music(open_soundtrack(path_of("click.wav").c_str()));
        ASSERT_NE(m, nullptr);
        music_play(m, 0.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double early = music_seconds(m);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double later = music_seconds(m);
        EXPECT_GT(later - early, 0.25);
        EXPECT_LT(later - early, 0.5);
        stop_music(m);
    });
    EXPECT_EQ(said, "");
}

// No card, or a card another program holds: one line, and no music; the functions take the
// null music.
TEST_F(MusicTest, NoDeviceOrABusyOneGivesOneLineAndNoMusic) {
    const std::string no_card = path_of("nodevice.conf");
    std::ofstream(no_card) << "pcm.!default { type hw card 17 }\n";
    use_paced_sink(path_of("held.raw"));
    const int held = open(path_of("held.raw").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    struct device_case {
        std::string config;
        std::string reason;
    };
    for (const device_case &c : {device_case{no_card, "No such file or directory"},
                                 device_case{path_of("paced.conf"), "Device or resource busy"}}) {
        setenv("ALSA_CONFIG_PATH", c.config.c_str(), 1);
        music *m = reinterpret_cast<music *>(1);
        const std::string said =
            capture_stderr([&] { m = start_music(open_soundtrack(path_of("click.wav").c_str())); });
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(said,
                  "no sound: the audio device cannot be used (" + c.reason + "); playing silent\n");
    }
    close(held);
    EXPECT_EQ(music_seconds(nullptr), -1.0);
    music_play(nullptr, 1.0);
    stop_music(nullptr);
}

// A FIFO drained at the soundtrack's rate stands for a device that plays in real time: what
// comes out of it is what was heard, in order, and the frames drained are the position of the
// sample being heard. The FIFO holds one page (1,024 frames) the device never reports, as a
// sound card's own buffer would be.
class paced_device {
public:
    explicit paced_device(const std::string &fifo, int rate = 48000) : rate_(rate) {
        run("rm -f " + fifo + " && mkfifo " + fifo);
        use_file_sink(fifo);
        fd_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        fcntl(fd_, F_SETPIPE_SZ, 4096);
        drain_ = std::thread([this] { drain(); });
    }
    ~paced_device() { stop(); }
    paced_device(const paced_device &) = delete;
    paced_device &operator=(const paced_device &) = delete;

    int64_t heard_frames() const { return drained_.load(); }
    // Everything heard, once stopped.
    const frames &heard() {
        stop();
        return heard_;
    }
    void stop() {
        if (drain_.joinable()) {
            stop_ = true;
            drain_.join();
            close(fd_);
        }
    }

private:
    // A millisecond at a time, so that the position heard moves as finely as a card's.
    void drain() {
        const auto begin = std::chrono::steady_clock::now();
        std::vector<int16_t> chunk(2 * static_cast<size_t>(rate_ / 1000));
        while (!stop_.load()) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            const int64_t due = static_cast<int64_t>(elapsed * rate_) - drained_.load();
            if (due > 0) {
                const size_t bytes =
                    std::min<size_t>(4 * static_cast<size_t>(due), 2 * chunk.size());
                const ssize_t got = read(fd_, chunk.data(), bytes);
                if (got > 0) {
                    heard_.insert(heard_.end(), chunk.data(), chunk.data() + got / 2);
                    drained_ += got / 4;
                    continue;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    int rate_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> drained_{0};
    frames heard_;
    std::thread drain_;
};

// After a seek to t the first frame heard is round(t x rate); after a pause at the clock's time
// t, playing on starts at t's frame.
TEST_F(MusicTest, SeeksAndPausesAreHeardFromTheirFrames) {
    const frames reference = sox_frames("click.wav");
    paced_device device(path_of("device.fifo"));
    music *m = start_music(open_soundtrack(path_of("click.wav").c_str()));
    ASSERT_NE(m, nullptr);
    music_play(m, 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    music_seek(m, 2.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double paused_at = music_seconds(m);
    music_pause(m, paused_at);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(music_seconds(m), paused_at);
    music_play(m, paused_at);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t seek_frame = music_frame(m, 2.0);
    const int64_t paused_frame = music_frame(m, paused_at);
    stop_music(m);
    const frames &heard = device.heard();

    // Split what was heard into runs of consecutive frames of the file.
    std::vector<int64_t> starts;
    int64_t position = -1;
    for (size_t i = 0; 2 * i + 1 < heard.size(); ++i) {
        const bool follows = position >= 0 &&
                             2 * position + 1 < static_cast<int64_t>(reference.size()) &&
                             heard[2 * i] == reference[2 * position] &&
                             heard[2 * i + 1] == reference[2 * position + 1];
        if (!follows) {
            position = -1;
            for (int64_t candidate : {int64_t{0}, seek_frame, paused_frame}) {
                if (heard[2 * i] == reference[2 * candidate] &&
                    heard[2 * i + 1] == reference[2 * candidate + 1]) {
                    position = candidate;
                }
            }
            ASSERT_GE(position, 0)
                << "frame " << i << " of what was heard is no frame it should be";
            starts.push_back(position);
        }
        ++position;
    }
    EXPECT_EQ(seek_frame, 96000);
    EXPECT_EQ(starts, (std::vector<int64_t>{0, seek_frame, paused_frame}));
}

// The clock at every frame of a demo (60 a second) against the sample a sound card is playing
// at that moment: they differ by less than the period the card's position moves by. The
// play lasts RIV_CLOCK_SECONDS (10 s without it).
TEST_F(MusicTest, TheClockIsTheSampleBeingHeardToWithinAPeriod) {
    const char *wanted = std::getenv("RIV_CLOCK_SECONDS");
    const double seconds = wanted ? std::atof(wanted) : 10.0;
    const std::string path = path_of("long.wav");
    run("sox -n -r 48000 -c 2 -b 16 " + path + " synth " + std::to_string(seconds + 1) +
        " sine 440 gain -12");
    auto *heard = paced_sink_function<int64_t()>("riv_paced_sink_heard");
    auto *period_of = paced_sink_function<int64_t()>("riv_paced_sink_period");
    ASSERT_NE(heard, nullptr);
    ASSERT_NE(period_of, nullptr);
    use_paced_sink(path_of("clock.raw"));
    music *m = start_music(open_soundtrack(path.c_str()));
    ASSERT_NE(m, nullptr);
    music_play(m, 0.0);
    double worst = 0.0, worst_at = 0.0;
    int frames_seen = 0;
    for (auto next = std::chrono::steady_clock::now(); heard() < seconds * 48000; ++frames_seen) {
        const int64_t before = heard();
        const double clock = music_seconds(m) * 48000;
        const int64_t after = heard();
        // The sample heard while the clock was read lies between the two readings.
        const double off = std::max({0.0, before - clock, clock - after});
        if (off > worst) {
            worst = off;
            worst_at = clock / 48000;
        }
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
    }
    const int64_t period = period_of();
    stop_music(m);
    // The figures, for scripts/soak_clock.py to print.
    RecordProperty("worst_off_frames", std::to_string(worst));
    RecordProperty("period_frames", std::to_string(period));
    RecordProperty("frames_seen", frames_seen);
    EXPECT_GT(frames_seen, 59 * seconds);
    EXPECT_GT(period, 0);
    EXPECT_LT(worst, static_cast<double>(period))
        << "at " << worst_at << " s the clock was " << worst << " frames from the sample heard";
}

}  // namespace
