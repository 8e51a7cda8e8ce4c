// screencapture [-i] [-x] [-o] [-t FORMAT] [-R x,y,w,h] OUT: with -R the box
// (maim -g WxH+X+Y), else the person drags one (maim --select); no file on
// Escape, on failure or without a display.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/mac/mac.h"

namespace velk_mac {
namespace {

// "x,y,w,h" in whole numbers, the corner not negative and the size not 0:
// maim's geometry "WxH+X+Y".
std::optional<std::string> geometry(std::string_view box) {
  long long v[4];
  for (int i = 0; i < 4; ++i) {
    const size_t comma = i < 3 ? box.find(',') : box.size();
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string_view part = box.substr(0, comma);
    if (part.empty() || part.size() > 9) return std::nullopt;
    v[i] = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v[i] = v[i] * 10 + (c - '0');
    }
    box.remove_prefix(i < 3 ? comma + 1 : comma);
  }
  if (v[2] == 0 || v[3] == 0) return std::nullopt;
  return std::to_string(v[2]) + "x" + std::to_string(v[3]) + "+" + std::to_string(v[0]) + "+" + std::to_string(v[1]);
}

}  // namespace

int screencapture(int argc, char** argv) {
  std::optional<std::string> box;
  std::optional<std::string> format;
  int i = 1;
  for (; i < argc - 1; ++i) {
    const std::string_view a = argv[i];
    if (a == "-i" || a == "-x" || a == "-o") continue;
    if (a == "-t" && i + 1 < argc - 1) {
      format = argv[++i];
      continue;
    }
    if (a.starts_with("-R")) {
      const std::string_view value = a.size() > 2 ? a.substr(2) : (i + 1 < argc - 1 ? argv[++i] : "");
      box = geometry(value);
      if (!box) {
        std::fprintf(stderr, "screencapture: the box is not x,y,width,height\n");
        return 1;
      }
      continue;
    }
    break;
  }
  if (i != argc - 1 || argv[i][0] == '\0') {
    std::fprintf(stderr, "screencapture: usage: screencapture [-ixo] [-t format] [-R x,y,w,h] file\n");
    return 1;
  }
  std::string out = argv[argc - 1];
  // A name beginning with "-" stays a file name.
  if (out.starts_with('-')) out = "./" + out;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return 1;
  std::vector<std::string> args;
  if (box) {
    args = {"-g", *box};
  } else {
    args = {"--select"};
  }
  if (format == "jpg" || format == "jpeg" || format == "png" || format == "bmp")
    args.insert(args.end(), {"-f", *format == "jpeg" ? "jpg" : *format});
  args.push_back(out);
  if (run_tool("maim", args) != 0) {
    // Escape or failure: no file, not even an empty one.
    struct stat st {};
    if (::lstat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace velk_mac
