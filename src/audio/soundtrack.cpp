/*
 * Decodes an Ogg Vorbis, FLAC or WAV file into stereo 16-bit frames, whatever mono or stereo
 * layout the file has, and can write a slice of it out as a new WAV. Opening picks the decoder
 * from the file's first bytes, not its name, and fills one soundtrack with the rate, the length
 * and the decoder's state. Reads and seeks then switch on the kind and share `position`, counted
 * in frames, so a read carries on where the last read or seek ended. Failures to open are printed
 * to stderr and give null. The macro must come before vorbisfile.h, which otherwise defines static
 * callback tables that go unused here.
 */
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio.h"

namespace {

// Both ends are allowed. The lower bound also turns away a WAV rate too large for an int, which
// arrives here negative.
constexpr int lowest_rate = 8000;
constexpr int highest_rate = 192000;
// Frames a WAV read or a Vorbis read takes at once.
constexpr int64_t chunk_frames = 4096;

enum class file_kind { vorbis, flac, wav };

}  // namespace

// State of one open file. close_soundtrack() can release it at whatever stage opening stopped,
// because `file`, `flac` and `vorbis_open` tell it what has been acquired.
struct soundtrack {
    std::string path;
    file_kind kind = file_kind::wav;
    std::FILE *file = nullptr;  // the FLAC decoder closes its own
    int rate = 0;
    int channels = 0;
    int bits = 0;
    // Length in frames, or -1 when the file does not tell it; code that clamps to the length tests
    // for that first.
    int64_t frames = -1;
    // The next frame a read returns. read_wav() also uses it to stop before chunks that follow the
    // samples.
    int64_t position = 0;

    OggVorbis_File vorbis{};
    bool vorbis_open = false;

    FLAC__StreamDecoder *flac = nullptr;
    // One decoded FLAC block, already stereo 16-bit; [pending_begin, pending_end) not yet read.
    std::vector<int16_t> pending;
    // Both count frames, so they are doubled to index `pending`. Equal values mean that the next
    // read has to decode a block.
    int64_t pending_begin = 0;
    int64_t pending_end = 0;
    bool flac_failed = false;

    int64_t wav_data_offset = 0;
    // Bytes per frame over all channels, for example 6 for 24-bit stereo. open_wav() refuses a
    // file where it disagrees with the sample size, so it is never 0 once a WAV is open.
    int wav_block_align = 0;

    // The file's own samples before they become stereo 16-bit (Vorbis and WAV).
    std::vector<unsigned char> raw;
};

namespace {

// Returns false so that an opener can print its reason and fail in one statement.
bool report(const soundtrack &track, const std::string &reason) {
    std::fprintf(stderr, "%s: %s\n", track.path.c_str(), reason.c_str());
    return false;
}

// The upper 16 bits of a sample of `bits` significant bits; 8-bit and smaller ones are widened
// exactly.
int16_t to_16_bits(int32_t sample, int bits) {
    // The low bits are dropped without rounding or dither: the 24-bit sample 0x123456 becomes
    // 0x1234.
    if (bits > 16) {
        return static_cast<int16_t>(sample >> (bits - 16));
    }
    // A multiplication, since shifting a negative value left was undefined before C++20. With 8
    // bits the factor is 256, so -128 becomes -32768 and 127 becomes 32512.
    return static_cast<int16_t>(sample * (1 << (16 - bits)));
}

// Writes two samples in either case; a mono frame's one sample goes to both sides and `right` is
// ignored.
void put_frame(int16_t *out, int channels, int16_t left, int16_t right) {
    out[0] = left;
    out[1] = channels == 1 ? left : right;
}

// The opener of each kind ends up here before any samples are read. The readers rely on it: their
// two-sample arrays and their divisions by the channel count need 1 or 2 channels.
bool check_layout(const soundtrack &track) {
    if (track.channels != 1 && track.channels != 2) {
        return report(
            track, std::to_string(track.channels) + " channels (a soundtrack is mono or stereo)");
    }
    if (track.rate < lowest_rate || track.rate > highest_rate) {
        return report(track, std::to_string(track.rate) + " Hz (a soundtrack plays at " +
                                 std::to_string(lowest_rate) + " to " +
                                 std::to_string(highest_rate) + " Hz)");
    }
    return true;
}

// Vorbis through libvorbisfile, on the stdio stream.
size_t vorbis_read(void *data, size_t size, size_t count, void *file) {
    return std::fread(data, size, count, static_cast<std::FILE *>(file));
}
int vorbis_seek(void *file, ogg_int64_t offset, int whence) {
    return fseeko(static_cast<std::FILE *>(file), static_cast<off_t>(offset), whence);
}
long vorbis_tell(void *file) { return static_cast<long>(ftello(static_cast<std::FILE *>(file))); }

// `magic` holds the file's first bytes: a Vorbis stream's first packet starts 28 bytes in.
bool open_vorbis(soundtrack &track, const unsigned char *magic, size_t magic_size) {
    // With no close callback, ov_clear() leaves the stdio stream open, and close_soundtrack()
    // closes it itself on success and failure alike.
    const ov_callbacks callbacks = {vorbis_read, vorbis_seek, nullptr, vorbis_tell};
    if (ov_open_callbacks(track.file, &track.vorbis, nullptr, 0, callbacks) != 0) {
        // 35 is the 28 bytes before the packet plus the 7 compared, so a very short file is not
        // matched against bytes it does not have.
        const bool says_vorbis = magic_size >= 35 && std::memcmp(magic + 28, "\x01vorbis", 7) == 0;
        return report(track, says_vorbis ? "not a readable Ogg Vorbis stream"
                                         : "an Ogg stream that is not Vorbis");
    }
    // Set before the layout check, so that a stream refused there still gets its ov_clear().
    track.vorbis_open = true;
    const vorbis_info *info = ov_info(&track.vorbis, -1);
    track.rate = static_cast<int>(info->rate);
    track.channels = info->channels;
    track.bits = 16;
    // The total covers all links of a chained stream. It is negative when the stream cannot be
    // seeked, and the length then counts as unknown.
    const ogg_int64_t total = ov_pcm_total(&track.vorbis, -1);
    track.frames = total >= 0 ? total : -1;
    if (!check_layout(track)) {
        return false;
    }
    track.raw.resize(static_cast<size_t>(chunk_frames * track.channels * 2));
    return true;
}

// Returns at most one chunk and often less, as ov_read() hands out what it has decoded so far;
// read_soundtrack() calls again until it has enough. 0 means the end or an error.
int64_t read_vorbis(soundtrack &track, int16_t *out, int64_t count) {
    const int bytes_per_frame = track.channels * 2;
    const int64_t want = std::min(count, chunk_frames);
    // A hole (a lost page) is skipped; a few in a row end the stream.
    for (int holes = 0; holes < 8; ++holes) {
        int link = 0;
        // The arguments 0, 2, 1 ask for little-endian, two-byte, signed samples. `link` receives
        // the chain link that the data came from, which the layout check below needs.
        const long got = ov_read(&track.vorbis, reinterpret_cast<char *>(track.raw.data()),
                                 static_cast<int>(want * bytes_per_frame), 0, 2, 1, &link);
        if (got == OV_HOLE) {
            continue;
        }
        if (got <= 0) {
            return 0;
        }
        // A chained stream whose later link changes the layout ends where it changes.
        const vorbis_info *info = ov_info(&track.vorbis, link);
        if (!info || info->channels != track.channels || info->rate != track.rate) {
            return 0;
        }
        const int64_t frames = got / bytes_per_frame;
        for (int64_t i = 0; i < frames; ++i) {
            int16_t sample[2] = {0, 0};
            // A mono frame fills just sample[0]; put_frame() then copies it to the right side.
            std::memcpy(sample, track.raw.data() + i * bytes_per_frame,
                        static_cast<size_t>(bytes_per_frame));
            put_frame(out + 2 * i, track.channels, sample[0], sample[1]);
        }
        return frames;
    }
    return 0;
}

// FLAC through libFLAC's stream decoder: each block it decodes is turned into stereo 16-bit
// frames in `pending`, which reads drain.
FLAC__StreamDecoderWriteStatus flac_block(const FLAC__StreamDecoder *, const FLAC__Frame *frame,
                                          const FLAC__int32 *const buffer[], void *user) {
    // libFLAC calls this from inside process_single() and seek_absolute(), so `pending` changes
    // during those calls.
    soundtrack &track = *static_cast<soundtrack *>(user);
    const int64_t frames = frame->header.blocksize;
    // `pending` was sized from the stream header's largest block, so a block that claims more
    // would be written past its end. Aborting makes the decoder call fail, which ends the read.
    if (static_cast<int>(frame->header.channels) != track.channels ||
        2 * frames > static_cast<int64_t>(track.pending.size())) {
        track.flac_failed = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Taken from the block's own header, which describes the samples just decoded.
    const int bits = static_cast<int>(frame->header.bits_per_sample);
    // For mono this is buffer[0] again, so both sides get the same sample; for stereo it is
    // buffer[1].
    const FLAC__int32 *right = buffer[track.channels - 1];
    for (int64_t i = 0; i < frames; ++i) {
        put_frame(track.pending.data() + 2 * i, 2, to_16_bits(buffer[0][i], bits),
                  to_16_bits(right[i], bits));
    }
    // Replacing the old range loses nothing: read_flac() decodes when it is empty, and seek_flac()
    // empties it first.
    track.pending_begin = 0;
    track.pending_end = frames;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_metadata(const FLAC__StreamDecoder *, const FLAC__StreamMetadata *metadata, void *user) {
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) {
        return;
    }
    soundtrack &track = *static_cast<soundtrack *>(user);
    const FLAC__StreamMetadata_StreamInfo &info = metadata->data.stream_info;
    track.rate = static_cast<int>(info.sample_rate);
    track.channels = static_cast<int>(info.channels);
    track.bits = static_cast<int>(info.bits_per_sample);
    // A total of 0 is FLAC's way of saying that the length is unknown.
    track.frames = info.total_samples > 0 ? static_cast<int64_t>(info.total_samples) : -1;
    // Two samples for each frame of the largest block: 4096 frames take 8192 samples. 16 is the
    // smallest block size the format allows a stream to declare, used when the header gives less.
    track.pending.assign(2 * static_cast<size_t>(std::max(info.max_blocksize, 16u)), 0);
}

void flac_error(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *user) {
    static_cast<soundtrack *>(user)->flac_failed = true;
}

bool open_flac(soundtrack &track) {
    track.flac = FLAC__stream_decoder_new();
    if (!track.flac) {
        return report(track, "out of memory");
    }
    std::FILE *file = track.file;
    track.file = nullptr;  // the decoder closes it, also when its start fails
    if (FLAC__stream_decoder_init_FILE(track.flac, file, flac_block, flac_metadata, flac_error,
                                       &track) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        return report(track, "not a readable FLAC stream");
    }
    // The rate is still 0 if no stream header came through flac_metadata(), and then `pending` has
    // no size either.
    if (!FLAC__stream_decoder_process_until_end_of_metadata(track.flac) || track.rate == 0) {
        return report(track, "not a readable FLAC stream");
    }
    track.flac_failed = false;
    return check_layout(track);
}

// Fills `out` from `pending`, decoding a block whenever that runs dry. A result below `count`
// means the stream ended or the decoder failed; frames copied before that still count.
int64_t read_flac(soundtrack &track, int16_t *out, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        if (track.pending_begin == track.pending_end) {
            const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(track.flac);
            // The states after END_OF_STREAM in libFLAC's enum are its errors, so the second test
            // catches them together.
            if (state == FLAC__STREAM_DECODER_END_OF_STREAM ||
                state > FLAC__STREAM_DECODER_END_OF_STREAM ||
                !FLAC__stream_decoder_process_single(track.flac)) {
                break;
            }
            // A successful call may have delivered no frames, for example on reaching the end, so
            // the range and the state are looked at again.
            continue;
        }
        // What is not taken stays for the next read: a request for 1000 frames from a fresh block
        // of 4096 leaves [1000, 4096).
        const int64_t take = std::min(count - done, track.pending_end - track.pending_begin);
        std::memcpy(out + 2 * done, track.pending.data() + 2 * track.pending_begin,
                    static_cast<size_t>(take) * 2 * sizeof(int16_t));
        track.pending_begin += take;
        done += take;
    }
    return done;
}

int seek_flac(soundtrack &track, int64_t frame) {
    // This has to come before the seek: while seeking, libFLAC already passes flac_block() the
    // frames from the target on, and clearing afterwards would throw them away.
    track.pending_begin = track.pending_end = 0;
    if (FLAC__stream_decoder_seek_absolute(track.flac, static_cast<FLAC__uint64>(frame))) {
        return 0;
    }
    // A failed seek can leave the decoder in its seek-error state, where it decodes nothing more
    // until it is flushed.
    FLAC__stream_decoder_flush(track.flac);
    return -1;
}

// WAV: the RIFF chunks are walked to "fmt " and "data"; the samples are PCM and need no
// decoding beyond their byte order.
uint32_t little_endian(const unsigned char *bytes, int count) {
    // Starts at the last, most significant byte: 44 AC 00 00 (hex) gives 0xAC44, or 44100. `count`
    // may be at most 4.
    uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

bool open_wav(soundtrack &track) {
    unsigned char header[12];
    // Steps over the RIFF header, which open_soundtrack() has already recognised, to the first
    // chunk.
    if (std::fread(header, 1, 12, track.file) != 12) {
        return report(track, "not a readable WAV file");
    }
    bool have_format = false;
    int64_t data_bytes = -1;
    unsigned char chunk[8];
    while (std::fread(chunk, 1, 8, track.file) == 8) {
        const uint32_t size = little_endian(chunk + 4, 4);
        const off_t start = ftello(track.file);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char format[40] = {};
            // Longer format chunks are read in part and the seek below skips the rest; in shorter
            // ones the remaining bytes stay zero.
            const size_t take = std::min<size_t>(size, sizeof format);
            if (size < 16 || std::fread(format, 1, take, track.file) != take) {
                return report(track, "not a readable WAV file");
            }
            uint32_t tag = little_endian(format, 2);
            // 0xFFFE marks the extensible format, whose real tag opens the sub-format at byte 24;
            // a chunk of at least 26 bytes holds both bytes of it.
            if (tag == 0xFFFE && size >= 26) {
                tag = little_endian(format + 24, 2);  // the sub-format's first two bytes
            }
            if (tag == 3) {
                return report(track, "floating-point WAV is not read (PCM only)");
            }
            if (tag != 1) {
                return report(track, "compressed WAV is not read (PCM only)");
            }
            track.channels = static_cast<int>(little_endian(format + 2, 2));
            track.rate = static_cast<int>(little_endian(format + 4, 4));
            track.wav_block_align = static_cast<int>(little_endian(format + 12, 2));
            track.bits = static_cast<int>(little_endian(format + 14, 2));
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The walk stops at the samples, so a format chunk has to come before them to be
            // found.
            track.wav_data_offset = start;
            data_bytes = size;
            break;
        }
        // Chunks are padded to an even length, so one of 17 bytes takes 18. The seek counts from
        // the chunk's start because the format branch may have read part of it.
        if (fseeko(track.file, start + static_cast<off_t>(size + (size & 1)), SEEK_SET) != 0) {
            break;
        }
    }
    if (!have_format || data_bytes < 0) {
        return report(track, "not a readable WAV file (no format or no data)");
    }
    if (!check_layout(track)) {
        return false;
    }
    // Rounds up to whole bytes: 12 bits are stored in 2 bytes, 20 bits in 3.
    const int bytes_per_sample = (track.bits + 7) / 8;
    if (track.bits < 8 || track.bits > 32 ||
        track.wav_block_align != bytes_per_sample * track.channels) {
        return report(track, std::to_string(track.bits) + "-bit WAV is not read");
    }
    // A header written before the recording ended may claim more than the file holds.
    struct stat status {};
    fstat(fileno(track.file), &status);
    data_bytes = std::min<int64_t>(data_bytes, status.st_size - track.wav_data_offset);
    // Rounds down, so an incomplete last frame is left out: 1003 bytes of 4-byte frames are 250
    // frames.
    track.frames = std::max<int64_t>(data_bytes, 0) / track.wav_block_align;
    track.raw.resize(static_cast<size_t>(chunk_frames * track.wav_block_align));
    return true;
}

int64_t read_wav(soundtrack &track, int16_t *out, int64_t count) {
    // One chunk is what `raw` holds, and the remaining length keeps the read from running into
    // chunks after the samples.
    const int64_t want = std::min({count, chunk_frames, track.frames - track.position});
    if (want <= 0) {
        return 0;
    }
    // The item size is a whole frame, so `got` counts complete frames and a cut-off one is not
    // used.
    const size_t got = std::fread(track.raw.data(), static_cast<size_t>(track.wav_block_align),
                                  static_cast<size_t>(want), track.file);
    const int bytes_per_sample = track.wav_block_align / track.channels;
    for (size_t i = 0; i < got; ++i) {
        int16_t sample[2] = {0, 0};
        for (int c = 0; c < track.channels; ++c) {
            const unsigned char *bytes = track.raw.data() +
                                         i * static_cast<size_t>(track.wav_block_align) +
                                         static_cast<size_t>(c * bytes_per_sample);
            // WAV stores 8-bit samples unsigned around 128 and wider ones signed. With the low
            // byte first, the last two bytes are the upper 16 bits: 56 34 12 (hex) gives 0x1234.
            sample[c] = bytes_per_sample == 1
                            ? to_16_bits(static_cast<int32_t>(bytes[0]) - 128, 8)
                            : static_cast<int16_t>(little_endian(bytes + bytes_per_sample - 2, 2));
        }
        put_frame(out + 2 * i, track.channels, sample[0], sample[1]);
    }
    return static_cast<int64_t>(got);
}

}  // namespace

// In order of preference, as find_soundtrack() returns the first one present; the null ends its
// loop.
const char *const soundtrack_names[] = {"soundtrack.ogg", "soundtrack.flac", "soundtrack.wav",
                                        nullptr};

const char *find_soundtrack() {
    for (const char *const *name = soundtrack_names; *name; ++name) {
        struct stat status {};
        // lstat() does not follow links, so a dangling link counts as found and open_soundtrack()
        // then reports why it cannot be opened, instead of the search passing on to another name.
        if (lstat(*name, &status) == 0) {
            return *name;
        }
    }
    return nullptr;
}

// Returns a track at frame 0 that the caller must give to close_soundtrack(), or null once the
// reason has been printed.
soundtrack *open_soundtrack(const char *path) {
    auto *track = new soundtrack;
    track->path = path;
    // Without blocking, so that a FIFO or a device cannot hold the caller; then only a
    // regular file goes on.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    bool ok = false;
    if (fd < 0) {
        report(*track, std::strerror(errno));
    } else if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        report(*track, "not a regular file");
        close(fd);
    } else if (status.st_size == 0) {
        report(*track, "empty file");
        close(fd);
    } else {
        // Non-blocking mode was wanted just for the opening; the other flags are kept.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        track->file = fdopen(fd, "rb");
        unsigned char magic[40] = {};
        const size_t got = track->file ? std::fread(magic, 1, sizeof magic, track->file) : 0;
        if (!track->file) {
            report(*track, std::strerror(errno));
            // Without a stream the descriptor still belongs to this function. After fdopen()
            // succeeds, closing the stream closes it too.
            close(fd);
        } else if (std::fseek(track->file, 0, SEEK_SET) != 0) {
            // The decoders parse from the first byte, so the bytes read for the test are given
            // back.
            report(*track, std::strerror(errno));
        } else if (got >= 4 && std::memcmp(magic, "OggS", 4) == 0) {
            track->kind = file_kind::vorbis;
            ok = open_vorbis(*track, magic, got);
        } else if (got >= 4 && std::memcmp(magic, "fLaC", 4) == 0) {
            track->kind = file_kind::flac;
            ok = open_flac(*track);
        } else if (got >= 12 && std::memcmp(magic, "RIFF", 4) == 0 &&
                   std::memcmp(magic + 8, "WAVE", 4) == 0) {
            track->kind = file_kind::wav;
            ok = open_wav(*track) && seek_soundtrack(track, 0) == 0;
        } else {
            report(*track, "not an Ogg Vorbis, FLAC or WAV file");
        }
    }
    if (!ok) {
        close_soundtrack(track);
        return nullptr;
    }
    return track;
}

// Accepts null and half-opened tracks. Deleting the FLAC decoder also closes its stream, and
// `file` is null by then, so nothing is closed twice.
void close_soundtrack(soundtrack *track) {
    if (!track) {
        return;
    }
    if (track->vorbis_open) {
        ov_clear(&track->vorbis);
    }
    if (track->flac) {
        FLAC__stream_decoder_delete(track->flac);
    }
    if (track->file) {
        std::fclose(track->file);
    }
    delete track;
}

int soundtrack_rate(const soundtrack *track) { return track->rate; }

int64_t soundtrack_frames(const soundtrack *track) { return track->frames; }

// `out` needs room for 2 * count samples. Fewer frames than asked for means the end or a decoding
// failure, which the result does not tell apart.
int64_t read_soundtrack(soundtrack *track, int16_t *out, int64_t count) {
    if (track->frames >= 0) {
        count = std::min(count, track->frames - track->position);
    }
    int64_t done = 0;
    while (done < count) {
        int64_t got = 0;
        switch (track->kind) {
        case file_kind::vorbis:
            got = read_vorbis(*track, out + 2 * done, count - done);
            break;
        case file_kind::flac:
            got = read_flac(*track, out + 2 * done, count - done);
            break;
        case file_kind::wav:
            got = read_wav(*track, out + 2 * done, count - done);
            break;
        }
        if (got <= 0) {
            break;
        }
        done += got;
        // Advanced inside the loop because read_wav() works out what remains from it on its next
        // turn.
        track->position += got;
    }
    return done;
}

// Targets outside the track are clamped, to 0 and, where the length is known, to the end. Returns
// 0, or -1 if the decoder or the stream could not move.
int seek_soundtrack(soundtrack *track, int64_t frame) {
    frame = std::max<int64_t>(frame, 0);
    if (track->frames >= 0) {
        frame = std::min(frame, track->frames);
    }
    int status = -1;
    switch (track->kind) {
    case file_kind::vorbis:
        status = ov_pcm_seek(&track->vorbis, frame) == 0 ? 0 : -1;
        break;
    case file_kind::flac:
        // libFLAC cannot seek to the very end, where nothing is read anyway.
        if (frame == track->frames) {
            // The decoder stays where it was; `position` becomes the length, so read_soundtrack()
            // asks it for nothing until the next seek.
            track->pending_begin = track->pending_end = 0;
            status = 0;
        } else {
            status = seek_flac(*track, frame);
        }
        break;
    case file_kind::wav:
        status = fseeko(track->file,
                        static_cast<off_t>(track->wav_data_offset + frame * track->wav_block_align),
                        SEEK_SET) == 0
                     ? 0
                     : -1;
        break;
    }
    // After a failed seek the decoder's place is uncertain. Where the length is known the track
    // then counts as finished, so reads return 0 instead of frames from the wrong place.
    track->position = status == 0 ? frame : (track->frames >= 0 ? track->frames : frame);
    return status;
}

// Writes exactly `count` stereo 16-bit frames after the header, with silence for what the track
// cannot supply. -1 means that `count` is out of range or writing failed, perhaps with part of the
// file written. The track's position moves.
int write_wav_slice(soundtrack *track, int64_t from, int64_t count, std::FILE *out) {
    // The RIFF size field, 36 plus 4 bytes per frame, has to fit in 32 bits, which allows
    // 1073741814 frames.
    const int64_t max_frames = (int64_t{0xFFFFFFFF} - 36) / 4;
    if (count < 0 || count > max_frames) {
        errno = EFBIG;
        return -1;
    }
    const uint32_t data_bytes = static_cast<uint32_t>(count * 4);
    const uint32_t rate = static_cast<uint32_t>(track->rate);
    unsigned char header[44];
    const auto put = [&header](int at, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            header[at + i] = static_cast<unsigned char>(value >> (8 * i));
        }
    };
    std::memcpy(header, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, so 36 of the 44 header bytes count: 100
    // frames give 400 + 36 = 436.
    put(4, 36 + data_bytes, 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put(16, 16, 4);
    put(20, 1, 2);  // PCM
    put(22, 2, 2);
    put(24, rate, 4);
    put(28, rate * 4, 4);
    put(32, 4, 2);
    put(34, 16, 2);
    std::memcpy(header + 36, "data", 4);
    put(40, data_bytes, 4);
    if (std::fwrite(header, 1, sizeof header, out) != sizeof header) {
        return -1;
    }
    std::vector<int16_t> chunk(2 * chunk_frames);
    // A failed seek is no error here: the slice keeps its length and is all silence. A negative
    // `from` starts at frame 0, without leading silence.
    const bool placed = seek_soundtrack(track, from) == 0;
    for (int64_t done = 0; done < count;) {
        const int64_t want = std::min(chunk_frames, count - done);
        const int64_t got = placed ? read_soundtrack(track, chunk.data(), want) : 0;
        // The buffer is reused, so without this a short read would repeat samples of the previous
        // chunk. With got = 0 the whole chunk is silence.
        std::fill(chunk.begin() + 2 * got, chunk.begin() + 2 * want, int16_t{0});
        // The samples are written as they are in memory: little-endian, as WAV's are.
        if (std::fwrite(chunk.data(), 4, static_cast<size_t>(want), out) !=
            static_cast<size_t>(want)) {
            return -1;
        }
        done += want;
    }
    return 0;
}
