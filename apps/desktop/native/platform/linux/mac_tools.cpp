// velk-mac: the Mac's picture tools where there is no Mac, picked by the name
// it is started under (argv[0]'s base name):
//   sips -s format jpeg -s formatOptions Q -Z N IN --out OUT
//       IN read by Leptonica, scaled so that its longest side is at most N,
//       written to OUT as a JPEG of quality Q;
//   screencapture [-i] [-x] [-o] OUT
//       the person drags a box (maim --select); no file on Escape or without
//       a display.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <leptonica/allheaders.h>
#include <turbojpeg.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// One executable serves two commands: main strips the folder from argv[0] and hands the other
// arguments to sips or screencapture, whose result becomes the exit code. sips checks the header,
// decodes, shrinks, converts to 32 bits, packs the pixels and compresses them in memory. It opens
// OUT only after that, so a picture that cannot be decoded or encoded leaves an existing OUT as it
// was. screencapture leaves the work to maim and waits for it.
extern char** environ;

namespace {

constexpr long long kMostPixels = 100'000'000;

int fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  return 1;
}

// write may take only part of the data, so the loop moves on by what was accepted until nothing is
// left.
bool write_all(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int sips(const std::vector<std::string>& args) {
  std::string in, out;
  long longest = 0;
  int quality = 80;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_next = i + 1 < args.size();
    if (a == "-s" && i + 2 < args.size()) {
      if (args[i + 1] == "formatOptions") quality = std::atoi(args[i + 2].c_str());
      // Both values are skipped, whatever the key, so that "format jpeg" is not taken for the
      // input path.
      i += 2;
    } else if (a == "-Z" && has_next) {
      longest = std::strtol(args[++i].c_str(), nullptr, 10);
    } else if (a == "--out" && has_next) {
      out = args[++i];
    } else {
      in = a;
    }
  }
  // atoi gives 0 for text that is no number, which the range check then refuses.
  if (in.empty() || out.empty() || quality < 1 || quality > 100) return fail("sips: usage");
  // Only a regular file, never a FIFO that would block.
  struct stat st {};
  if (::stat(in.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("sips: cannot read the picture");
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
  // The size is checked from the header, before memory is spent on decoding: 20000 x 5000 just
  // passes, 20000 x 5001 does not. The product is taken in long long because it could overflow 32
  // bits.
  if (pixReadHeader(in.c_str(), &format, &w, &h, &bps, &spp, &cmap) != 0 || w <= 0 || h <= 0 ||
      static_cast<long long>(w) * h > kMostPixels)
    return fail("sips: not a picture it can read");
  Pix* pix = pixRead(in.c_str());
  if (!pix) return fail("sips: not a picture it can read");
  w = pixGetWidth(pix);
  h = pixGetHeight(pix);
  if (longest > 0 && (w > longest || h > longest)) {
    // One factor for both sides keeps the proportions: 4000 x 3000 with a limit of 1000 gives
    // 0.25, so 1000 x 750. Pictures already within the limit are not enlarged.
    const float scale = static_cast<float>(longest) / static_cast<float>(w > h ? w : h);
    Pix* scaled = pixScale(pix, scale, scale);
    pixDestroy(&pix);
    if (!scaled) return fail("sips: could not scale");
    pix = scaled;
  }
  // Whatever the source depth, each pixel is now one 32-bit word, which the loop below relies on.
  Pix* rgb = pixConvertTo32(pix);
  pixDestroy(&pix);
  if (!rgb) return fail("sips: could not convert");
  w = pixGetWidth(rgb);
  h = pixGetHeight(rgb);
  // Rows follow each other without padding, which is what the pitch of 0 given to tjCompress2
  // means.
  std::vector<unsigned char> packed(static_cast<size_t>(w) * h * 3);
  for (l_int32 y = 0; y < h; ++y) {
    const l_uint32* line = pixGetData(rgb) + y * pixGetWpl(rgb);
    for (l_int32 x = 0; x < w; ++x) {
      l_int32 r = 0, g = 0, b = 0;
      extractRGBValues(line[x], &r, &g, &b);
      unsigned char* p = &packed[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<unsigned char>(r);
      p[1] = static_cast<unsigned char>(g);
      p[2] = static_cast<unsigned char>(b);
    }
  }
  pixDestroy(&rgb);
  tjhandle tj = tjInitCompress();
  if (!tj) return fail("sips: no JPEG encoder");
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // With `jpeg` null, TurboJPEG allocates the buffer itself, so it has to be released with tjFree.
  const int rc = tjCompress2(tj, packed.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, quality, 0);
  tjDestroy(tj);
  if (rc != 0) {
    tjFree(jpeg);
    return fail("sips: could not encode");
  }
  // O_NOFOLLOW makes the open fail if OUT is a symbolic link; the mode applies only to a newly
  // created file.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  const bool written = fd >= 0 && write_all(fd, jpeg, size);
  if (fd >= 0) ::close(fd);
  tjFree(jpeg);
  if (!written) {
    ::unlink(out.c_str());
    return fail("sips: could not write");
  }
  return 0;
}

int screencapture(const std::vector<std::string>& args) {
  if (args.empty()) return fail("screencapture: usage");
  const std::string& out = args.back();
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return 1;
  // The path goes to maim as one argument with no shell in between, so spaces and quotes in it
  // need no escaping.
  std::vector<char*> argv{const_cast<char*>("maim"), const_cast<char*>("--select"), const_cast<char*>(out.c_str()),
                          nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "maim", nullptr, nullptr, argv.data(), environ) != 0) return 1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Escape: no file, not even an empty one.
    struct stat st {};
    if (::lstat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 1) return 1;
  std::string_view self = argv[0];
  if (auto slash = self.rfind('/'); slash != std::string_view::npos) self.remove_prefix(slash + 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Silences Leptonica's own messages, leaving the single line from fail on standard error.
  setMsgSeverity(L_SEVERITY_NONE);
  if (self == "sips") return sips(args);
  if (self == "screencapture") return screencapture(args);
  std::fprintf(stderr, "velk-mac: started as %s, which it is not\n", argv[0]);
  return 2;
}
