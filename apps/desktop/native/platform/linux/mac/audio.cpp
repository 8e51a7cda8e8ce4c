// afinfo and afconvert, in the forms Velk uses, through FFmpeg's libraries:
//   afinfo FILE
//       prints, among other lines, "estimated duration: SECONDS sec"
//   afconvert -f m4af -d aac[@RATE] -c 1 [-b BITS] SOURCE TARGET
//       one channel of AAC in an MPEG-4 audio file
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

// Two commands over one way of opening a sound file: one prints what the container says of its
// best audio stream, the other re-encodes that stream. The conversion pushes each packet through
// decoder, resampler, sample queue and encoder into the muxer, emptying each stage before feeding
// it again, and flushes them in that same order at the end of the input. Both return 0 on success,
// 1 when the file cannot be handled and 2 for wrong arguments.
extern "C" int velk_mac_afinfo(int argc, char** argv);
extern "C" int velk_mac_afconvert(int argc, char** argv);

namespace velk_mac {

namespace {

// stat follows symbolic links, so a link to a regular file passes; a directory, a pipe or a
// missing name fails before FFmpeg opens anything.
bool regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "-a.wav" becomes "./-a.wav", which names the same file but no longer starts with a dash.
std::string file_argument(const char* arg) {
  std::string path = arg;
  if (path.starts_with('-')) path = "./" + path;
  return path;
}

// Owns the opened context. Hand it on by reference: a copy would close the same context a second
// time.
struct Input {
  AVFormatContext* fmt = nullptr;
  ~Input() {
    if (fmt) avformat_close_input(&fmt);
  }
};

// When only the stream probing fails, `in.fmt` stays set and the caller's Input closes it.
bool open_input(const std::string& path, Input& in) {
  if (!regular(path)) return false;
  if (avformat_open_input(&in.fmt, path.c_str(), nullptr, nullptr) < 0) return false;
  return avformat_find_stream_info(in.fmt, nullptr) >= 0;
}

// Digits only, so "64000" passes while "64k", "+5" and "" do not. Seven digits at most keep the
// sum within 9999999, well inside an int.
std::optional<int> number(std::string_view s) {
  if (s.empty() || s.size() > 7) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// One transcoding, its parts released together.
struct Transcode {
  // Closed last: members are destroyed after the destructor's body has run.
  Input in;
  AVCodecContext* dec = nullptr;
  AVCodecContext* enc = nullptr;
  AVFormatContext* out = nullptr;
  SwrContext* swr = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Counts samples at the encoder's rate, which is also its time base, so the count serves
  // directly as a timestamp. Still 0 at the end, it tells `run` that nothing was encoded.
  int64_t next_pts = 0;
  int stream = -1;
  // Must cope with a setup that stopped at any step, so parts not yet made are still null here.
  // The output's file handle is closed first because avformat_free_context does not close it.
  ~Transcode() {
    av_packet_free(&pkt);
    av_frame_free(&frame);
    if (fifo) av_audio_fifo_free(fifo);
    swr_free(&swr);
    avcodec_free_context(&dec);
    avcodec_free_context(&enc);
    if (out) {
      if (out->pb) avio_closep(&out->pb);
      avformat_free_context(out);
    }
  }

  bool write_encoded() {
    AVPacket* p = av_packet_alloc();
    int r = 0;
    // One frame may give no packet or several. EAGAIN means the encoder wants more input, EOF that
    // it is fully flushed; other errors are failures.
    while ((r = avcodec_receive_packet(enc, p)) >= 0) {
      // The muxer may replace the stream's time base when it writes the header, so the encoder's
      // timestamps are converted, not assumed to match.
      av_packet_rescale_ts(p, enc->time_base, out->streams[0]->time_base);
      p->stream_index = 0;
      // This call takes over the packet's data and leaves `p` blank, ready for the next round.
      if (av_interleaved_write_frame(out, p) < 0) {
        av_packet_free(&p);
        return false;
      }
    }
    av_packet_free(&p);
    return r == AVERROR(EAGAIN) || r == AVERROR_EOF;
  }

  // A null `f` starts the encoder's flush, after which it takes no more frames.
  bool encode(AVFrame* f) {
    if (avcodec_send_frame(enc, f) < 0) return false;
    return write_encoded();
  }

  // Sends whole encoder frames from the queue; the rest too when `all`.
  bool drain_fifo(bool all) {
    // A frame size of 0 means the encoder takes any length. With 1024 and 2500 samples queued, two
    // frames go out and 452 samples wait, or follow as a short frame when `all` is set.
    const int size = enc->frame_size > 0 ? enc->frame_size : 1024;
    while (av_audio_fifo_size(fifo) >= size || (all && av_audio_fifo_size(fifo) > 0)) {
      const int n = std::min(size, av_audio_fifo_size(fifo));
      AVFrame* f = av_frame_alloc();
      // Sample count, layout and format must be set before av_frame_get_buffer, which sizes the
      // buffer from them.
      f->nb_samples = n;
      av_channel_layout_copy(&f->ch_layout, &enc->ch_layout);
      f->format = enc->sample_fmt;
      f->sample_rate = enc->sample_rate;
      bool ok = av_frame_get_buffer(f, 0) >= 0 && av_audio_fifo_read(fifo, reinterpret_cast<void**>(f->data), n) == n;
      f->pts = next_pts;
      next_pts += n;
      ok = ok && encode(f);
      av_frame_free(&f);
      if (!ok) return false;
    }
    return true;
  }

  // Resamples `f` (null: what the resampler still holds) into the queue.
  bool queue(const AVFrame* f) {
    const int in_samples = f ? f->nb_samples : 0;
    // An upper bound that includes samples the resampler holds back, so the conversion can make
    // fewer; only `made` samples are queued.
    const int room = swr_get_out_samples(swr, in_samples);
    if (room < 0) return false;
    if (room == 0) return true;
    uint8_t** buf = nullptr;
    if (av_samples_alloc_array_and_samples(&buf, nullptr, enc->ch_layout.nb_channels, room, enc->sample_fmt, 0) < 0)
      return false;
    const int made =
        swr_convert(swr, buf, room, f ? const_cast<const uint8_t**>(f->extended_data) : nullptr, in_samples);
    const bool ok = made >= 0 && av_audio_fifo_write(fifo, reinterpret_cast<void**>(buf), made) == made;
    // Two allocations: the sample block, then the pointer array that holds its address, so the
    // block goes first.
    av_freep(&buf[0]);
    av_freep(&buf);
    return ok && drain_fifo(false);
  }

  // Empties the decoder after each packet, so that it can accept the next one.
  bool decode_sent() {
    int r = 0;
    while ((r = avcodec_receive_frame(dec, frame)) >= 0) {
      const bool ok = queue(frame);
      av_frame_unref(frame);
      if (!ok) return false;
    }
    return r == AVERROR(EAGAIN) || r == AVERROR_EOF;
  }

  bool run(const std::string& source, const std::string& target, int rate, int64_t bits) {
    if (!open_input(source, in)) return false;
    const AVCodec* decoder = nullptr;
    stream = av_find_best_stream(in.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream < 0 || !decoder) return false;
    dec = avcodec_alloc_context3(decoder);
    if (!dec || avcodec_parameters_to_context(dec, in.fmt->streams[stream]->codecpar) < 0 ||
        avcodec_open2(dec, decoder, nullptr) < 0)
      return false;
    // Some sources give only a channel count. The resampler needs real positions to mix down to
    // one channel, so two channels, say, are taken as stereo.
    if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_default(&dec->ch_layout, dec->ch_layout.nb_channels);

    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!encoder || avformat_alloc_output_context2(&out, nullptr, "ipod", target.c_str()) < 0 || !out) return false;
    enc = avcodec_alloc_context3(encoder);
    if (!enc) return false;
    av_channel_layout_default(&enc->ch_layout, 1);
    // Without a requested rate the source's is kept up to 48000: 22050 stays, 96000 becomes 48000.
    // A requested rate is not capped here.
    enc->sample_rate = rate > 0 ? rate : std::min(dec->sample_rate > 0 ? dec->sample_rate : 44100, 48000);
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    if (bits > 0) enc->bit_rate = bits;
    enc->time_base = AVRational{1, enc->sample_rate};
    // Must precede avcodec_open2: the encoder then puts its configuration in its extradata, which
    // is copied to the stream below for the file's header.
    if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(enc, encoder, nullptr) < 0) return false;
    AVStream* st = avformat_new_stream(out, nullptr);
    if (!st || avcodec_parameters_from_context(st->codecpar, enc) < 0) return false;
    st->time_base = enc->time_base;

    if (swr_alloc_set_opts2(&swr, &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &dec->ch_layout, dec->sample_fmt,
                            dec->sample_rate, 0, nullptr) < 0 ||
        swr_init(swr) < 0)
      return false;
    // 4096 is only the starting capacity; writing to the queue enlarges it as needed.
    fifo = av_audio_fifo_alloc(enc->sample_fmt, 1, 4096);
    if (!fifo) return false;
    if (avio_open(&out->pb, target.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(out, nullptr) < 0)
      return false;

    while (av_read_frame(in.fmt, pkt) >= 0) {
      bool ok = true;
      if (pkt->stream_index == stream) ok = avcodec_send_packet(dec, pkt) >= 0 && decode_sent();
      av_packet_unref(pkt);
      if (!ok) return false;
    }
    // A null packet makes the decoder give up the frames it still holds.
    if (avcodec_send_packet(dec, nullptr) < 0 || !decode_sent()) return false;
    // The order matters: the resampler's tail joins the queue, the queue's short remainder is
    // encoded, and only then is the encoder flushed.
    if (!queue(nullptr) || !drain_fifo(true) || !encode(nullptr)) return false;
    if (next_pts == 0) return false;  // no sound at all
    return av_write_trailer(out) >= 0;
  }
};

}  // namespace

}  // namespace velk_mac

// The sound tools are a module of their own, opened only when one is asked
// for: FFmpeg's libraries pull in a hundred more, which would slow every
// picture conversion's start. velk-mac reads from its file which build made
// it before it loads it.

extern "C" int velk_mac_afinfo(int argc, char** argv) {
  using namespace velk_mac;
  if (argc != 2) {
    std::fprintf(stderr, "afinfo: usage: afinfo FILE\n");
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);
  const std::string path = file_argument(argv[1]);
  Input in;
  // A file that will not open and one without an audio stream both end as a negative number.
  const int stream = open_input(path, in) ? av_find_best_stream(in.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : -1;
  if (stream < 0) {
    std::fprintf(stderr, "afinfo: %s is no audio file it can open\n", argv[1]);
    return 1;
  }
  std::printf("File:           %s\n", argv[1]);
  std::printf("File type ID:   %s\n", in.fmt->iformat->name);
  const AVCodecParameters* par = in.fmt->streams[stream]->codecpar;
  std::printf("Data format:    %d ch, %d Hz, %s\n", par->ch_layout.nb_channels, par->sample_rate,
              avcodec_get_name(par->codec_id));
  // The duration is in microseconds: 2500000 prints as 2.500000. An unknown one leaves the line
  // out.
  if (in.fmt->duration != AV_NOPTS_VALUE && in.fmt->duration > 0)
    std::printf("estimated duration: %.6f sec\n", static_cast<double>(in.fmt->duration) / AV_TIME_BASE);
  return 0;
}

extern "C" int velk_mac_afconvert(int argc, char** argv) {
  using namespace velk_mac;
  // 0 means not given: `run` then derives the rate from the source and leaves the bit rate at the
  // encoder's default.
  int rate = 0;
  int64_t bits = 0;
  std::string paths[2];
  int count = 0;
  bool ok = true;
  for (int i = 1; i < argc && ok; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "-f" && has_value) {
      ok = std::string_view(argv[++i]) == "m4af";
    } else if (a == "-d" && has_value) {
      const std::string_view d = argv[++i];
      if (d == "aac") continue;
      ok = d.starts_with("aac@");
      // "aac@22050" gives 22050; "aac@7999" and "aac@" are refused.
      const auto r = ok ? number(d.substr(4)) : std::nullopt;
      ok = r && *r >= 8000 && *r <= 96000;
      if (ok) rate = *r;
    } else if (a == "-c" && has_value) {
      ok = std::string_view(argv[++i]) == "1";
    } else if (a == "-b" && has_value) {
      const auto b = number(argv[++i]);
      ok = b && *b >= 8000;
      if (ok) bits = *b;
    } else if (count < 2) {
      paths[count++] = file_argument(argv[i]);
    } else {
      ok = false;
    }
  }
  // Only the two paths are required; the options may be left out, but a wrong value for one ends
  // in the usage message.
  if (!ok || count != 2) {
    std::fprintf(stderr, "afconvert: usage: afconvert -f m4af -d aac[@RATE] -c 1 [-b BITS] SOURCE TARGET\n");
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);
  bool done = false;
  {
    // The inner scope ends the transcoding, closing the target, before a failed one is unlinked.
    Transcode t;
    done = t.run(paths[0], paths[1], rate, bits);
  }
  if (!done) {
    ::unlink(paths[1].c_str());
    std::fprintf(stderr, "afconvert: %s could not be converted\n", argv[argc - 2]);
    return 1;
  }
  return 0;
}
