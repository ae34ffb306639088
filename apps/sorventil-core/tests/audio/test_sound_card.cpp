/*
 * Builds a sound card for ALSA out of configuration text and plain files, and makes and measures
 * the signals sent through it. The constructor turns a list of TestPcm records into an asound.conf
 * in its own directory; the same list later tells feed() how to encode samples and played() how to
 * decode them. Input travels from feed() into a .raw file that a capture device reads, and what a
 * playback device writes comes back from a .wav file through read_wav(). The setup reaches ALSA
 * through an environment variable and ALSA's cached configuration, both shared by the whole
 * process, so the destructor has to undo both. Independent of the card, beeps() and speech() run
 * external programs to get signals, and onsets(), envelope() and best_match() measure them.
 */
#include "test_sound_card.hpp"

#include <alsa/asoundlib.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

// POSIX leaves this declaration to the program. run() passes it on, so a child sees the same
// environment as the test process.
extern char** environ;

namespace sorventil::audio::testing {

namespace fs = std::filesystem;
using host::Direction;

namespace {

// Being noreturn lets functions such as pcm() and read_wav() end in a call to this without a
// return statement after it.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("test sound card: " + what);
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        fail("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::byte> read_bytes(const fs::path& p) {
    std::string s = read_text(p);
    std::vector<std::byte> out(s.size());
    std::memcpy(out.data(), s.data(), s.size());
    return out;
}

void write_bytes(const fs::path& p, const void* data, std::size_t size) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        fail("cannot write " + p.string());
}

// Replaces the first occurrence. A missing key throws, so a template that has lost a placeholder
// fails here and not later as an odd ALSA error.
void replace(std::string& s, const std::string& key, const std::string& value) {
    auto at = s.find(key);
    if (at == std::string::npos)
        fail("template lacks " + key);
    s.replace(at, key.size(), value);
}

// Runs a program without a shell; its arguments are passed as they are.
void run(const std::vector<std::string>& args) {
    // The pointers lead into the strings of `args`, which outlive the call, and the list must end
    // in a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The spawn function returns the error number itself, so success is 0. It looks the program up
    // in PATH.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        fail("cannot start " + args[0]);
    int status = 0;
    // A child killed by a signal has no exit status, so WIFEXITED is tested before WEXITSTATUS is
    // read; both cases count as failure.
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(args[0] + " failed");
}

std::vector<float> read_f32(const fs::path& p) {
    auto bytes = read_bytes(p);
    // Integer division drops up to three stray bytes at the end: 4002 bytes give 1000 floats.
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// A scratch directory for the sound makers, removed again.
struct Scratch {
    fs::path dir;
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "tandrel-sound-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so `tmpl` holds the real path only after this call.
        if (!mkdtemp(tmpl.data()))
            fail("cannot make a scratch directory");
        dir = tmpl;
    }
    ~Scratch() {
        // The error_code overload reports trouble without throwing, which a destructor must not
        // do.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::string device_block(const TestPcm& p, const fs::path& dir) {
    std::ostringstream o;
    // Decides both the slave's direction and which end of the file plugin is used: a capture
    // device gets an infile to read samples from, a playback device a file to write to.
    bool in = p.direction == Direction::Input;
    o << "pcm.\"" << p.name << "\" {\n"
      << "    type file\n"
      << "    slave.pcm { type testclock; rate " << p.rate << "; channels " << p.channels << "; format "
      << p.format << "; direction " << (in ? "capture" : "playback");
    if (p.fail_after_ms)
        o << "; fail_after_ms " << p.fail_after_ms;
    o << " }\n";
    if (in)
        o << "    infile \"" << (dir / (p.name + ".raw")).string()
          << "\"\n    file \"/dev/null\"\n    format raw\n";
    else
        o << "    file \"" << (dir / (p.name + ".wav")).string() << "\"\n    format wav\n";
    // ALSA's device hints use IOID for the direction, Input or Output, and a hint without it
    // stands for both. The suffix lets a device listing tell the two kinds apart.
    o << "    hint { show on; description \"" << p.name << (in ? "|IOIDInput" : "|IOIDOutput") << "\" }\n}\n";
    return o.str();
}

} // namespace

// Crosses the row table with both directions: 8 rows give 16 devices, the capture ones first. A
// new row therefore adds a pair, for example "_44k" becomes test_in_44k and test_out_44k.
std::vector<TestPcm> standard_test_pcms() {
    struct Row {
        const char* suffix;
        std::uint32_t rate;
        std::uint16_t channels;
        const char* format;
        std::uint32_t fail_after_ms;
    };
    static const Row rows[] = {
        {"", 48000, 1, "S16_LE", 0},         {"_stereo", 48000, 2, "S16_LE", 0},
        {"_float", 48000, 2, "FLOAT_LE", 0}, {"_mono_float", 48000, 1, "FLOAT_LE", 0},
        {"_44k", 44100, 1, "S16_LE", 0},     {"_96k", 96000, 2, "S16_LE", 0},
        {"_s32", 48000, 2, "S32_LE", 0},     {"_fail", 48000, 1, "S16_LE", 200},
    };
    std::vector<TestPcm> out;
    for (Direction dir : {Direction::Input, Direction::Output}) {
        for (const Row& r : rows) {
            std::string base = dir == Direction::Input ? "test_in" : "test_out";
            out.push_back(TestPcm{base + r.suffix, dir, r.rate, r.channels, r.format, r.fail_after_ms});
        }
    }
    return out;
}

// Picks every `channels`-th sample starting at `ch`: with 2 channels and `ch` 1, indices 1, 3, 5
// and so on. `ch` must be below `channels`. Testing `channels` in the loop condition keeps a
// default-made Wav from looping with a step of 0.
std::vector<float> Wav::channel(std::uint16_t ch) const {
    std::vector<float> out;
    for (std::size_t i = ch; channels && i < samples.size(); i += channels)
        out.push_back(samples[i]);
    return out;
}

TestSoundCard::TestSoundCard(TestSoundCardOptions options, const std::string& extra_config) {
    if (options.standard_devices)
        pcms_ = standard_test_pcms();
    // Extra devices follow the standard ones, and pcm() returns the first match, so an extra
    // device should have a name of its own.
    pcms_.insert(pcms_.end(), options.extra.begin(), options.extra.end());

    std::string tmpl = (fs::temp_directory_path() / "tandrel-alsa-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        fail("cannot make a temporary directory");
    dir_ = tmpl;

    std::string devices;
    for (const auto& p : pcms_) {
        devices += device_block(p, dir_);
        // The file plugin opens its input when the device is opened, so every capture device needs one.
        if (p.direction == Direction::Input)
            write_bytes(capture_file(p.name), "", 0);
    }
    std::string def;
    // Both options are needed because this default is built from test_in and test_out, which
    // belong to the standard set.
    if (options.default_device && options.standard_devices)
        def = "pcm.!default {\n    type asym\n    capture.pcm \"test_in\"\n    playback.pcm \"test_out\"\n"
              "    hint { show on; description \"Test card default\" }\n}\n";
    else // with no card, alsa.conf's default would name card 0; make it plainly absent
        def = "pcm.!default {\n    type hw\n    card 999\n}\n";

    std::string conf = read_text(TANDREL_TESTCLOCK_CONF_TEMPLATE);
    replace(conf, "@PLUGIN@", TANDREL_TESTCLOCK_PLUGIN);
    replace(conf, "@DEFAULT@", def);
    replace(conf, "@DEVICES@", devices + extra_config);
    fs::path conf_path = dir_ / "asound.conf";
    write_bytes(conf_path, conf.data(), conf.size());

    if (const char* old = std::getenv("ALSA_CONFIG_PATH")) {
        had_config_path_ = true;
        // Copied into a string because the setenv below may invalidate the pointer getenv
        // returned. The separate flag keeps a variable that was unset distinct from one that was
        // set but empty.
        old_config_path_ = old;
    }
    setenv("ALSA_CONFIG_PATH", conf_path.c_str(), 1);
    // ALSA keeps the configuration it read first; make it read ours.
    snd_config_update_free_global();
}

TestSoundCard::~TestSoundCard() {
    // The environment goes back first and the cached configuration is dropped next, so that the
    // next ALSA call reads the restored path. The directory goes last, when nothing points at it
    // any more.
    if (had_config_path_)
        setenv("ALSA_CONFIG_PATH", old_config_path_.c_str(), 1);
    else
        unsetenv("ALSA_CONFIG_PATH");
    snd_config_update_free_global();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

const TestPcm& TestSoundCard::pcm(const std::string& name) const {
    for (const auto& p : pcms_)
        if (p.name == name)
            return p;
    fail("no device " + name);
}

fs::path TestSoundCard::capture_file(const std::string& name) const {
    return dir_ / (name + ".raw");
}
fs::path TestSoundCard::playback_file(const std::string& name) const {
    return dir_ / (name + ".wav");
}

// Converts each sample to the device's format and repeats it for every channel, then hands the
// bytes to feed_raw(), which checks the direction and replaces any earlier input. An unknown
// device name throws before any conversion.
void TestSoundCard::feed(const std::string& name, std::span<const float> mono) const {
    const TestPcm& p = pcm(name);
    std::vector<std::byte> out;
    // Appends the value's bytes in host order, which on a little-endian machine is what the _LE
    // formats want.
    auto put = [&out](const auto& v) {
        auto* b = reinterpret_cast<const std::byte*>(&v);
        out.insert(out.end(), b, b + sizeof v);
    };
    for (float s : mono) {
        // Without the clamp, a sample beyond full scale would not fit the integer types below. For
        // S16_LE, 1.0 becomes 32767 and 0.5 becomes 16384 (16383.5 rounded away from zero), which
        // read_wav() turns back into exactly 0.5. S32_LE is scaled in double because a float
        // cannot hold 2147483647 and would round it up past the type's maximum.
        float c = std::clamp(s, -1.0f, 1.0f);
        for (std::uint16_t ch = 0; ch < p.channels; ++ch) {
            if (p.format == "S16_LE")
                put(static_cast<std::int16_t>(std::lround(c * 32767.0f)));
            else if (p.format == "S32_LE")
                put(static_cast<std::int32_t>(std::llround(static_cast<double>(c) * 2147483647.0)));
            else if (p.format == "FLOAT_LE")
                put(c);
            else
                fail("cannot feed format " + p.format);
        }
    }
    feed_raw(name, out);
}

void TestSoundCard::feed_raw(const std::string& name, std::span<const std::byte> bytes) const {
    if (pcm(name).direction != Direction::Input)
        fail(name + " is not a capture device");
    write_bytes(capture_file(name), bytes.data(), bytes.size());
}

// ALSA's file plugin marks float data as integer PCM in the WAV header; the device's format says which.
Wav TestSoundCard::played(const std::string& name) const {
    return read_wav(playback_file(name), pcm(name).format == "FLOAT_LE");
}

// Walks the RIFF chunks from offset 12, remembers the format from "fmt " and returns at the first
// "data" chunk. The u16 and u32 helpers do no bounds check, so each use must be preceded by a test
// against the file size.
Wav read_wav(const fs::path& path, bool data_is_float) {
    auto b = read_bytes(path);
    auto u16 = [&b](std::size_t at) {
        return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) |
                                          std::to_integer<unsigned>(b[at + 1]) << 8);
    };
    auto u32 = [&u16](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | u16(at + 2) << 16); };
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        fail(path.string() + " is not a WAV file");
    Wav wav;
    std::uint16_t tag = 0, bits = 0;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        std::uint32_t len = u32(at + 4);
        std::size_t body = at + 8;
        if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && body + 16 <= b.size()) {
            tag = u16(body);
            wav.channels = u16(body + 2);
            wav.rate = u32(body + 4);
            bits = u16(body + 14);
            if (tag == 0xFFFE && body + 26 <= b.size())
                tag = u16(body + 24); // extensible: the sub-format's first two bytes
            // Overrides the header's tag so that the 32-bit samples below are taken as floats, for
            // devices whose header calls them integers.
            if (data_is_float && bits == 32)
                tag = 3;
        } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
            // A zero length, or one that runs past the end, is what a writer leaves when it did
            // not go back to complete the header; the file's real end is used then.
            std::size_t end = (len == 0 || body + len > b.size()) ? b.size() : body + len;
            std::size_t width = bits / 8;
            if (wav.channels == 0 || width == 0)
                fail(path.string() + ": data before format");
            // A sample cut off at the end is dropped, which also keeps the reads inside the
            // buffer.
            for (std::size_t i = body; i + width <= end; i += width) {
                if (tag == 3 && bits == 32) {
                    float f;
                    std::memcpy(&f, b.data() + i, 4);
                    wav.samples.push_back(f);
                } else if (tag == 1 && bits == 16) {
                    wav.samples.push_back(static_cast<std::int16_t>(u16(i)) / 32768.0f);
                } else if (tag == 1 && bits == 32) {
                    wav.samples.push_back(
                        static_cast<float>(static_cast<std::int32_t>(u32(i)) / 2147483648.0));
                } else {
                    fail(path.string() + ": unsupported sample format");
                }
            }
            return wav;
        }
        // RIFF pads chunks to an even size without counting the pad byte: a body of 5 bytes takes
        // up 6. A 16-byte "fmt " body starting at 20 leads to the next chunk at 36.
        at = body + len + (len & 1);
    }
    fail(path.string() + " has no data");
}

// The silence is padded on before the repeat, so each repetition carries its own gap. sox plays
// the sound once and then repeats it, hence `count - 1`, and `count` must be at least 1. Four
// beeps of 0.05 s with gaps of 0.15 s at 48000 Hz give 38400 samples, one beep starting every
// 9600.
std::vector<float> beeps(std::uint32_t rate, int count, double beep_s, double gap_s, double freq_hz,
                         double volume) {
    Scratch s;
    fs::path out = s.dir / "beeps.f32";
    // -D: no dither, so the output is the same on every run.
    run({"sox",
         "-D",
         "-n",
         "-r",
         std::to_string(rate),
         "-c",
         "1",
         "-b",
         "32",
         "-e",
         "floating-point",
         "-t",
         "raw",
         out.string(),
         "synth",
         std::to_string(beep_s),
         "sine",
         std::to_string(freq_hz),
         "vol",
         std::to_string(volume),
         "pad",
         "0",
         std::to_string(gap_s),
         "repeat",
         std::to_string(count - 1)});
    return read_f32(out);
}

std::vector<float> speech(const std::string& text, std::uint32_t rate, const std::string& voice) {
    Scratch s;
    fs::path wav = s.dir / "speech.wav";
    fs::path out = s.dir / "speech.f32";
    // The "--" ends the options, so a text that begins with a dash is spoken and not parsed.
    run({"espeak-ng", "-v", voice, "-w", wav.string(), "--", text});
    // sox learns the speech's own rate from the WAV header; the -r after the input file sets the
    // output rate and so causes the resampling.
    run({"sox", "-D", wav.string(), "-r", std::to_string(rate), "-c", "1", "-b", "32", "-e", "floating-point",
         "-t", "raw", out.string()});
    return read_f32(out);
}

std::vector<std::size_t> onsets(std::span<const float> mono, std::uint32_t rate, float threshold,
                                double quiet_s) {
    std::vector<std::size_t> out;
    // The quiet run has to be longer than the dips around a tone's zero crossings. At 48000 Hz,
    // 0.02 s is 960 samples, while a 1000 Hz beep of volume 0.5 stays below 0.1 for about 3
    // samples at a time, so it counts as one onset.
    auto quiet_needed = static_cast<std::size_t>(quiet_s * rate);
    std::size_t quiet = quiet_needed; // the signal's start counts as after silence
    for (std::size_t i = 0; i < mono.size(); ++i) {
        if (std::fabs(mono[i]) >= threshold) {
            if (quiet >= quiet_needed)
                out.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

std::vector<double> envelope(std::span<const float> mono, std::uint32_t rate) {
    // Samples per 10 ms step: 480 at 48000 Hz, 441 at 44100 Hz. A rate below 100 gives 0 and an
    // empty envelope, and a last step that is not full is left out.
    const std::size_t w = rate / 100;
    std::vector<double> e;
    for (std::size_t i = 0; w > 0 && i + w <= mono.size(); i += w) {
        double s = 0;
        for (std::size_t k = 0; k < w; ++k)
            s += static_cast<double>(mono[i + k]) * mono[i + k];
        e.push_back(std::sqrt(s / static_cast<double>(w)));
    }
    return e;
}

// Computes the Pearson correlation for each lag over the part where both signals overlap. Taking
// the means out makes the result independent of volume and offset. If either input is empty, the
// default Match with r = -1 comes back.
Match best_match(const std::vector<double>& a, const std::vector<double>& b, std::size_t max_lag) {
    Match best;
    for (std::size_t lag = 0; lag <= max_lag && lag < b.size(); ++lag) {
        // The overlap shrinks once the shifted `b` runs out: 100 steps against 120 at lag 30
        // compare 90.
        const std::size_t n = std::min(a.size(), b.size() - lag);
        if (n == 0)
            break;
        double ma = 0, mb = 0;
        for (std::size_t i = 0; i < n; ++i) {
            ma += a[i];
            mb += b[i + lag];
        }
        ma /= static_cast<double>(n);
        mb /= static_cast<double>(n);
        double sab = 0, saa = 0, sbb = 0;
        for (std::size_t i = 0; i < n; ++i) {
            sab += (a[i] - ma) * (b[i + lag] - mb);
            saa += (a[i] - ma) * (a[i] - ma);
            sbb += (b[i + lag] - mb) * (b[i + lag] - mb);
        }
        // The small term keeps a constant signal, whose variance is 0, from dividing by zero; its
        // r comes out as about 0.
        const double r = sab / std::sqrt(saa * sbb + 1e-12);
        // The strict comparison keeps the smallest lag when several are equally good.
        if (r > best.r)
            best = {r, lag};
    }
    return best;
}

} // namespace sorventil::audio::testing
