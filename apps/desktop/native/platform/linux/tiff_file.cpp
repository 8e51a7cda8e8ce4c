#include "platform/linux/tiff_file.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/picture_file.h"

namespace platform::tiff {

// The descriptor and where libtiff reads next.
struct File::Source {
  int fd;
  uint64_t size;
  uint64_t at = 0;
};

namespace {

tmsize_t read_proc(thandle_t handle, void* into, tmsize_t n) {
  auto* s = static_cast<File::Source*>(handle);
  if (n < 0) return -1;
  const size_t got = picture_file::read_into(s->fd, s->at, static_cast<char*>(into), static_cast<size_t>(n));
  s->at += got;
  return static_cast<tmsize_t>(got);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
  auto* s = static_cast<File::Source*>(handle);
  const uint64_t base = whence == SEEK_CUR ? s->at : whence == SEEK_END ? s->size : 0;
  s->at = base + offset;
  return s->at;
}

int close_proc(thandle_t) { return 0; }

toff_t size_proc(thandle_t handle) { return static_cast<File::Source*>(handle)->size; }

// Never mapped: a file that shrinks under a mapping ends the process.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// A bad file's complaints go nowhere: the answer says it.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TIFF* as_tiff(void* t) { return static_cast<TIFF*>(t); }

// The tags pass_over_unknown_tags was told of, and the extender that was in
// place before it.
std::vector<uint32_t>& unknown_tags() {
  static std::vector<uint32_t> tags;
  return tags;
}
TIFFExtendProc earlier_extender = nullptr;

// Run by libtiff for each TIFF it opens, before the directory is read: the
// tags it does not know are named to it as ignored (libtiff's FIELD_IGNORE,
// 0), so that reading the directory passes over them.
void ignore_unknown(TIFF* tiff) {
  static char name[] = "ignored";
  std::vector<TIFFFieldInfo> ignored;
  for (const uint32_t tag : unknown_tags())
    if (!TIFFFindField(tiff, tag, TIFF_ANY))
      ignored.push_back({tag, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_UNDEFINED, 0, 1, 1, name});
  if (!ignored.empty()) TIFFMergeFieldInfo(tiff, ignored.data(), static_cast<uint32_t>(ignored.size()));
  if (earlier_extender) earlier_extender(tiff);
}

// The tags of the first directory of the TIFF open at `fd`, as its entries
// name them; empty when there is none to read.
std::vector<uint32_t> first_directory_tags(int fd, uint64_t size) {
  const std::string head = picture_file::read_at(fd, 0, 16);
  if (!marked(head) || head.size() < 16) return {};
  const bool little = head[0] == 'I';
  const auto number = [little](std::string_view bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const uint64_t b = static_cast<unsigned char>(bytes[little ? i : bytes.size() - 1 - i]);
      v |= b << (8 * i);
    }
    return v;
  };
  const bool big = number(std::string_view(head).substr(2, 2)) == 43;
  const uint64_t directory =
      big ? number(std::string_view(head).substr(8, 8)) : number(std::string_view(head).substr(4, 4));
  const size_t count_size = big ? 8 : 2, entry_size = big ? 20 : 12;
  if (directory >= size) return {};
  // libtiff reads no more entries than a classic directory can hold.
  const uint64_t count = std::min<uint64_t>(number(picture_file::read_at(fd, directory, count_size)), 65535);
  const std::string entries = picture_file::read_at(fd, directory + count_size, count * entry_size);
  std::vector<uint32_t> tags;
  for (size_t at = 0; at + entry_size <= entries.size(); at += entry_size)
    tags.push_back(static_cast<uint32_t>(number(std::string_view(entries).substr(at, 2))));
  return tags;
}

}  // namespace

void pass_over_unknown_tags(int fd, uint64_t size) {
  unknown_tags() = first_directory_tags(fd, size);
  static const bool installed = [] {
    earlier_extender = TIFFSetTagExtender(ignore_unknown);
    return true;
  }();
  (void)installed;
}

bool marked(std::string_view head) {
  return head.starts_with(std::string_view("II*\0", 4)) || head.starts_with(std::string_view("MM\0*", 4)) ||
         head.starts_with(std::string_view("II+\0", 4)) || head.starts_with(std::string_view("MM\0+", 4));
}

std::unique_ptr<File> File::open(int fd, uint64_t size, uint64_t most_bytes) {
  std::unique_ptr<File> file(new File);
  file->source_ = std::make_unique<Source>(Source{fd, size});
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return nullptr;
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(most_bytes));
  TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
  // "O": the strips' and tiles' offsets are read as they are needed, not
  // with the directory.
  file->tiff_ = TIFFClientOpenExt("picture", "rO", file->source_.get(), read_proc, write_proc, seek_proc, close_proc,
                                  size_proc, map_proc, unmap_proc, options);
  TIFFOpenOptionsFree(options);
  TIFF* tiff = as_tiff(file->tiff_);
  if (!tiff) return nullptr;
  Layout& l = file->layout_;
  uint16_t photometric = 0;
  if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &l.width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &l.height))
    return nullptr;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &l.bits_per_sample);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  l.palette = TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) && photometric == PHOTOMETRIC_PALETTE;
  if (TIFFIsTiled(tiff) &&
      (!TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &l.tile_width) ||
       !TIFFGetField(tiff, TIFFTAG_TILELENGTH, &l.tile_height) || l.tile_width == 0 || l.tile_height == 0))
    return nullptr;
  return file;
}

File::~File() {
  if (tiff_) TIFFClose(as_tiff(tiff_));
}

bool File::read_rgba(uint32_t* into) {
  TIFF* tiff = as_tiff(tiff_);
  char reason[1024];
  return TIFFRGBAImageOK(tiff, reason) &&
         TIFFReadRGBAImageOriented(tiff, layout_.width, layout_.height, into, ORIENTATION_TOPLEFT, 1) == 1;
}

}  // namespace platform::tiff
