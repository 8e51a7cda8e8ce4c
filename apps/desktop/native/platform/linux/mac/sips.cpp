// sips, in the forms Velk uses:
//   sips [-s format FORMAT] [-s formatOptions QUALITY] [-Z SIDE] SOURCE --out TARGET
// A picture of any of the ten kinds Velk hands over is read, its kind told
// from its first bytes; anything else is refused before any reader runs.
// Written as FORMAT (jpeg, png, tiff or heic), else in the source's own
// kind, no side longer than SIDE when given. TARGET is created new: when
// something is already there (or a link), nothing is written and the exit
// status is 1.
//
// The picture is read, decoded and encoded in a child fenced as it starts
// (fence_reader), into a new file in TARGET's folder that has no name yet
// (NewFile); this process, unfenced, names it TARGET once the child has
// ended well and the file is of the kind asked for and within bounds. No
// whole copy of what is written is kept in memory, but for a HEIC, which
// libheif makes whole.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Magick++.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/mac/mac.h"

namespace velk_mac {

namespace {

struct Job {
  std::optional<std::string> format;
  std::optional<int> quality;
  std::optional<unsigned> side;
  std::string source, target;
};

std::optional<unsigned long> number(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  unsigned long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  return n;
}

std::optional<Job> parse(int argc, char** argv) {
  Job job;
  bool have_source = false, have_target = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-s" && i + 2 < argc) {
      const std::string_view key = argv[i + 1], value = argv[i + 2];
      i += 2;
      if (key == "format") {
        job.format = std::string(value);
      } else if (key == "formatOptions") {
        const auto q = number(value);
        if (!q || *q < 1 || *q > 100) return std::nullopt;
        job.quality = static_cast<int>(*q);
      } else {
        return std::nullopt;
      }
    } else if (a == "-Z" && i + 1 < argc) {
      const auto n = number(argv[++i]);
      if (!n || *n == 0) return std::nullopt;
      job.side = static_cast<unsigned>(*n);
    } else if (a == "--out" && i + 1 < argc && !have_target) {
      job.target = argv[++i];
      have_target = true;
    } else if (!have_source && !a.starts_with('-')) {
      job.source = std::string(a);
      have_source = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_source || !have_target) return std::nullopt;
  return job;
}

// Pictures are untrusted: what a declared size can make the reader take is
// bounded before it reads. At most 100 million pixels (8 bytes each in this
// Q16 build) and 65,000 a side; the pixels and all work on them within
// 800 MiB of memory, never in a mapped or disk cache (so no scratch files);
// at most 800 MiB read from the file. A picture that needs more is refused.
void set_limits() {
  constexpr int64_t kBytes = 800LL << 20;
  MagickLib::SetMagickResourceLimit(MagickLib::PixelsResource, kMostPixels);
  MagickLib::SetMagickResourceLimit(MagickLib::WidthResource, kMostSide);
  MagickLib::SetMagickResourceLimit(MagickLib::HeightResource, kMostSide);
  MagickLib::SetMagickResourceLimit(MagickLib::MemoryResource, kBytes);
  MagickLib::SetMagickResourceLimit(MagickLib::MapResource, 0);
  MagickLib::SetMagickResourceLimit(MagickLib::DiskResource, 0);
  MagickLib::SetMagickResourceLimit(MagickLib::ReadResource, kBytes);
}

heif_error write_out(heif_context*, const void* data, size_t size, void* out) {
  if (write_all(*static_cast<const int*>(out), {static_cast<const char*>(data), size}))
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
  return heif_error{heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "the HEIC could not be written"};
}

// `img` made `width` × `height` (no larger than it) into the 8-bit RGB rows
// at `plane`, each pixel the mean of the area of `img` it covers. It is read
// a row at a time, so that no second picture of its size is made.
void shrink_into(Magick::Image& img, unsigned long width, unsigned long height, uint8_t* plane, int stride) {
  const uint64_t columns = img.columns(), rows = img.rows();
  // In units of 1 / (width × height) of a source pixel: source column x
  // spans [x × width, (x + 1) × width), target column c spans
  // [c × columns, (c + 1) × columns), and so for rows.
  struct Share {
    unsigned long target;
    uint64_t first;  // to `target`; the rest of `width` goes to the next
  };
  std::vector<Share> across(columns);
  for (uint64_t x = 0; x < columns; ++x) {
    const uint64_t c = x * width / columns;
    across[x] = {static_cast<unsigned long>(c), std::min((x + 1) * width, (c + 1) * columns) - x * width};
  }
  std::vector<unsigned char> source(columns * 3);
  std::vector<uint64_t> row(width * 3), sums(width * 3), next(width * 3);
  const size_t row_bytes = row.size() * sizeof(uint64_t);
  const uint64_t area = columns * rows;
  unsigned long target_row = 0;
  // Plain pointers in the loops, which run over every pixel: the sanitizers
  // check each access.
  for (uint64_t y = 0; y < rows; ++y) {
    img.write(0, static_cast<int>(y), static_cast<unsigned>(columns), 1, "RGB", Magick::CharPixel, source.data());
    uint64_t* const across_row = row.data();
    std::memset(across_row, 0, row_bytes);
    const unsigned char* in = source.data();
    for (const Share *s = across.data(), *end = s + columns; s != end; ++s, in += 3) {
      uint64_t* to = across_row + s->target * 3;
      const uint64_t first = s->first, rest = width - s->first;
      to[0] += in[0] * first;
      to[1] += in[1] * first;
      to[2] += in[2] * first;
      if (rest != 0) {
        to[3] += in[0] * rest;
        to[4] += in[1] * rest;
        to[5] += in[2] * rest;
      }
    }
    const uint64_t into_this = std::min((y + 1) * height, (target_row + 1) * rows) - y * height;
    const uint64_t into_next = height - into_this;
    uint64_t* const sum = sums.data();
    uint64_t* const later = next.data();
    for (size_t i = 0, n = row.size(); i < n; ++i) sum[i] += across_row[i] * into_this;
    if (into_next != 0)
      for (size_t i = 0, n = row.size(); i < n; ++i) later[i] += across_row[i] * into_next;
    if (into_next != 0 || (y + 1) * height == (target_row + 1) * rows) {
      uint8_t* out = plane + static_cast<ptrdiff_t>(target_row) * stride;
      for (size_t i = 0, n = row.size(); i < n; ++i) out[i] = static_cast<uint8_t>((sum[i] + area / 2) / area);
      sums.swap(next);
      std::memset(next.data(), 0, row_bytes);
      ++target_row;
    }
  }
}

// HEIC through libheif, which GraphicsMagick only reads, written to `out`.
// The picture is let go once its pixels are in libheif's, before the encoder
// starts.
bool heic(Magick::Image& img, int quality, int out) {
  const auto [w, h] = heic_size(img.columns(), img.rows());
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_image* image = nullptr;
  bool written = false;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code == heif_error_Ok &&
      heif_image_create(static_cast<int>(w), static_cast<int>(h), heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                        &image)
              .code == heif_error_Ok &&
      heif_image_add_plane(image, heif_channel_interleaved, static_cast<int>(w), static_cast<int>(h), 8).code ==
          heif_error_Ok) {
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    if (w == img.columns() && h == img.rows()) {
      for (unsigned long y = 0; y < h; ++y)
        img.write(0, static_cast<int>(y), static_cast<unsigned>(w), 1, "RGB", Magick::CharPixel,
                  plane + static_cast<ptrdiff_t>(y) * stride);
    } else {
      shrink_into(img, w, h, plane, stride);
    }
    img = Magick::Image();
    heif_encoder_set_lossy_quality(encoder, quality);
    heif_writer writer{1, write_out};
    written = heif_context_encode_image(ctx, image, encoder, nullptr, nullptr).code == heif_error_Ok &&
              heif_context_write(ctx, &writer, &out).code == heif_error_Ok;
  }
  if (image) heif_image_release(image);
  if (encoder) heif_encoder_release(encoder);
  heif_context_free(ctx);
  return written;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The kind of picture `job` writes, as GraphicsMagick names it: the one
// asked for, else the picture's own (`coder`); nothing for a kind it does
// not write.
std::optional<std::string> written_kind(const Job& job, std::string_view coder) {
  std::string kind = job.format ? upper(*job.format) : std::string(coder);
  if (kind == "JPG") kind = "JPEG";
  if (kind == "HEIF") kind = "HEIC";
  if (kind == "TIF") kind = "TIFF";
  for (const char* known : {"JPEG", "PNG", "TIFF", "GIF", "BMP", "WEBP", "HEIC"})
    if (kind == known) return kind;
  return std::nullopt;
}

// Whether `head`, a file's first bytes, begins a picture of `kind` as written
// here.
bool begins_as(std::string_view kind, std::string_view head) {
  using namespace std::string_view_literals;
  if (kind == "JPEG") return head.starts_with("\xff\xd8\xff"sv);
  if (kind == "PNG") return head.starts_with("\x89PNG\r\n\x1a\n"sv);
  if (kind == "GIF") return head.starts_with("GIF87a"sv) || head.starts_with("GIF89a"sv);
  if (kind == "TIFF") return head.starts_with("II*\0"sv) || head.starts_with("MM\0*"sv);
  if (kind == "BMP") return head.starts_with("BM"sv);
  if (kind == "WEBP") return head.starts_with("RIFF"sv) && head.substr(8, 4) == "WEBP"sv;
  if (kind == "HEIC") return head.substr(4, 8) == "ftypheic"sv;
  return false;
}

// A WebP of more pixels is made in passes: made at once, a detailed one
// takes up to 41 bytes a pixel with its picture, 650 MiB here.
constexpr uint64_t kWebpInPasses = 16'000'000;

// No encoded picture is larger: 100 million pixels of 16-bit RGBA, with room.
constexpr size_t kMostBytes = size_t{1} << 30;

// Whether what the reader wrote to `out` is a picture of `kind` and within
// kMostBytes; else says why not.
bool handed_back(const NewFile& out, std::string_view kind) {
  struct stat st {};
  if (::fstat(out.fd(), &st) != 0) return false;
  if (static_cast<uint64_t>(st.st_size) > kMostBytes) {
    std::fprintf(stderr, "sips: the reader handed back more than a picture can be\n");
    return false;
  }
  char head[12] = {};
  const ssize_t n = ::pread(out.fd(), head, sizeof head, 0);
  if (n <= 0 || !begins_as(kind, std::string_view(head, static_cast<size_t>(n)))) {
    std::fprintf(stderr, "sips: the reader handed back no %.*s picture\n", static_cast<int>(kind.size()), kind.data());
    return false;
  }
  return true;
}

// Where read_apart returns: in the fenced child, which reads the picture and
// writes what it makes to the new file; or in this process, once the child
// has ended (`done` when it ended well; else its reason is already said).
struct Apart {
  bool in_reader = false;
  bool done = false;
};

// Forks the reader and fences it as it starts; this process waits for it to
// end. The reader inherits the new file's descriptor.
Apart read_apart(int picture) {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // It ends with this process, even one killed with SIGKILL.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    // A write past the bound fails with EFBIG, instead of ending the reader
    // with SIGXFSZ. One byte over it, so that a file cut there is known.
    const rlimit most{kMostBytes + 1, kMostBytes + 1};
    if (::setrlimit(RLIMIT_FSIZE, &most) != 0 || std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) ::_exit(1);
    if (!fence_reader(picture)) {
      std::fprintf(stderr, "sips: the reader could not be fenced\n");
      ::_exit(1);
    }
    return {true, false};
  }
  if (child < 0) {
    std::fprintf(stderr, "sips: the reader could not be started: %s\n", std::strerror(errno));
    return {};
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) std::fprintf(stderr, "sips: the reader ended with signal %d\n", WTERMSIG(status));
  return {false, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

}  // namespace

int sips(int argc, char** argv) {
  const auto job = parse(argc, argv);
  if (!job) {
    std::fprintf(stderr, "sips: usage: sips [-s format F] [-s formatOptions Q] [-Z SIDE] FILE --out FILE\n");
    return 2;
  }
  // Only a regular file is read (a FIFO would block), and the one checked:
  // the reader opens it again through the descriptor.
  const int fd = open_regular(job->source);
  if (fd < 0) {
    std::fprintf(stderr, "sips: %s is no file it can read\n", job->source.c_str());
    return 1;
  }
  const auto coder = picture_coder(fd);
  if (!coder) {
    std::fprintf(stderr, "sips: %s is not a picture of a kind it reads\n", job->source.c_str());
    return 1;
  }
  const auto kind = written_kind(*job, *coder);
  if (!kind) {
    std::fprintf(stderr, "sips: no such format: %s\n", job->format.value_or("").c_str());
    return 1;
  }
  auto out = NewFile::make(job->target);
  if (!out) {
    std::fprintf(stderr, "sips: %s could not be written\n", job->target.c_str());
    return 1;
  }
  const Apart apart = read_apart(fd);
  if (!apart.in_reader) {
    if (!apart.done || !handed_back(*out, *kind)) return 1;
    // Not before: nothing is ever under the name that is not whole.
    if (!out->place()) {
      std::fprintf(stderr, "sips: %s could not be written\n", job->target.c_str());
      return 1;
    }
    std::printf("%s\n  %s\n", job->source.c_str(), job->target.c_str());
    return 0;
  }
  // From here on, the fenced reader. It ends with _exit: no exit handler runs
  // behind the fence (a leak checker's would stop the world through ptrace).
  Magick::InitializeMagick(argv[0]);
  set_limits();
  try {
    Magick::Image img;
    try {
      // Named, so that no other reader is chosen from the content.
      img.read(std::string(*coder) + ":/dev/fd/" + std::to_string(fd));
    } catch (const Magick::Warning&) {
      // A picture read with a warning is still a picture.
    }
    if (img.columns() == 0 || img.rows() == 0) throw Magick::ErrorCorruptImage("no picture");
    if (job->side) {
      Magick::Geometry fit(*job->side, *job->side);
      fit.greater(true);  // only ever made smaller
      img.zoom(fit);
    }
    if (*kind == "HEIC") {
      if (!heic(img, job->quality.value_or(75), out->fd())) throw Magick::ErrorCoder("HEIC could not be written");
      ::_exit(0);
    }
    img.magick(*kind);
    if (job->quality) img.quality(static_cast<unsigned>(*job->quality));
    // libwebp keeps every coded block of a picture until its end, up to 33
    // bytes a pixel for a detailed one: past 1 GiB for the largest WebP
    // GraphicsMagick writes. Past kWebpInPasses a WebP is made in passes
    // instead, in some 8 bytes a pixel and twice the time.
    if (*kind == "WEBP" && uint64_t{img.columns()} * img.rows() > kWebpInPasses)
      img.defineValue("webp", "low-memory", "true");
    // Straight into the file, which TIFF, BMP and WebP seek in (to anything
    // else GraphicsMagick would write them through a scratch file). Named by
    // its kind alone, as GraphicsMagick names what it writes to memory: the
    // name is kept in a TIFF.
    FILE* file = ::fdopen(out->fd(), "w+b");
    if (!file) throw Magick::ErrorFileOpen(std::strerror(errno));
    img.imageInfo()->file = file;
    img.write(*kind + ":");
    ::_exit(std::fflush(file) == 0 && !std::ferror(file) ? 0 : 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sips: %s\n", e.what());
    ::_exit(1);
  }
}

}  // namespace velk_mac
