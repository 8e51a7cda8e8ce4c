// sips, in the forms Velk uses:
//   sips [-s format FORMAT] [-s formatOptions QUALITY] [-Z SIDE] SOURCE --out TARGET
// A picture of any of the ten kinds Velk hands over is read, its kind told
// from its first bytes; anything else is refused before any reader runs.
// Written as FORMAT (jpeg, png, tiff or heic), else in the source's own
// kind, no side longer than SIDE when given. TARGET is created new: when
// something is already there (or a link), nothing is written and the exit
// status is 1.
#include <unistd.h>

#include <Magick++.h>
#include <libheif/heif.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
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
  MagickLib::SetMagickResourceLimit(MagickLib::PixelsResource, 100'000'000);
  MagickLib::SetMagickResourceLimit(MagickLib::WidthResource, 65'000);
  MagickLib::SetMagickResourceLimit(MagickLib::HeightResource, 65'000);
  MagickLib::SetMagickResourceLimit(MagickLib::MemoryResource, kBytes);
  MagickLib::SetMagickResourceLimit(MagickLib::MapResource, 0);
  MagickLib::SetMagickResourceLimit(MagickLib::DiskResource, 0);
  MagickLib::SetMagickResourceLimit(MagickLib::ReadResource, kBytes);
}

heif_error collect(heif_context*, const void* data, size_t size, void* into) {
  static_cast<std::string*>(into)->append(static_cast<const char*>(data), size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// HEIC through libheif, which GraphicsMagick only reads.
std::optional<std::string> heic(Magick::Image& img, int quality) {
  const int w = static_cast<int>(img.columns()), h = static_cast<int>(img.rows());
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  img.write(0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), "RGB", Magick::CharPixel, rgb.data());
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_image* image = nullptr;
  std::optional<std::string> out;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code == heif_error_Ok &&
      heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code == heif_error_Ok &&
      heif_image_add_plane(image, heif_channel_interleaved, w, h, 8).code == heif_error_Ok) {
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < h; ++y)
      std::copy_n(rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 3, static_cast<size_t>(w) * 3,
                  plane + static_cast<ptrdiff_t>(y) * stride);
    heif_encoder_set_lossy_quality(encoder, quality);
    std::string bytes;
    heif_writer writer{1, collect};
    if (heif_context_encode_image(ctx, image, encoder, nullptr, nullptr).code == heif_error_Ok &&
        heif_context_write(ctx, &writer, &bytes).code == heif_error_Ok)
      out = std::move(bytes);
  }
  if (image) heif_image_release(image);
  if (encoder) heif_encoder_release(encoder);
  heif_context_free(ctx);
  return out;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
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
  if (!forbid_children()) {
    std::fprintf(stderr, "sips: the reader could not be kept from starting programs\n");
    return 1;
  }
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
    std::string format = job->format ? upper(*job->format) : upper(img.magick());
    if (format == "JPG") format = "JPEG";
    if (format == "HEIF") format = "HEIC";
    if (format == "TIF") format = "TIFF";
    std::string out;
    if (format == "HEIC") {
      auto made = heic(img, job->quality.value_or(75));
      if (!made) throw Magick::ErrorCoder("HEIC could not be written");
      out = std::move(*made);
    } else {
      if (format != "JPEG" && format != "PNG" && format != "TIFF" && format != "GIF" && format != "BMP" &&
          format != "WEBP")
        throw Magick::ErrorOption("no such format: " + format);
      img.magick(format);
      if (job->quality) img.quality(static_cast<unsigned>(*job->quality));
      Magick::Blob blob;
      img.write(&blob);
      out.assign(static_cast<const char*>(blob.data()), blob.length());
    }
    if (out.empty() || !write_new(job->target, out)) {
      std::fprintf(stderr, "sips: %s could not be written\n", job->target.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sips: %s\n", e.what());
    return 1;
  }
  std::printf("%s\n  %s\n", job->source.c_str(), job->target.c_str());
  return 0;
}

}  // namespace velk_mac
