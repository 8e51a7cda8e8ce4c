// textutil -convert txt -stdout PATH: the document's plain text on standard
// output, through pandoc (htm, html, rtf, docx, odt) or catdoc (doc).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/linux/mac/mac.h"

namespace velk_mac {

namespace {

// Turns one document into plain text by replacing this process with a converter, so a successful
// call never returns and the converter's exit code becomes the program's own. The arguments are
// checked first, then the path, and then the extension picks the converter. Only the base name is
// searched for a dot: "/a.b/Report.DOCX" gives "docx", while ".rtf" and "notes" give an empty
// string and end at the last error.
std::string lower_extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace

int textutil(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != "-convert" || std::string_view(argv[2]) != "txt" ||
      std::string_view(argv[3]) != "-stdout") {
    std::fprintf(stderr, "textutil: usage: textutil -convert txt -stdout FILE\n");
    return 2;
  }
  std::string path = argv[4];
  // The converter would take a leading dash for an option, so "-x.rtf" becomes "./-x.rtf".
  if (path.starts_with('-')) path = "./" + path;
  if (!regular(path)) {
    std::fprintf(stderr, "textutil: %s is not a file\n", argv[4]);
    return 1;
  }
  const std::string ext = lower_extension(path);
  std::string from;
  if (ext == "htm" || ext == "html")
    from = "html";
  else if (ext == "rtf" || ext == "docx" || ext == "odt")
    from = ext;
  if (!from.empty()) {
    const char* args[] = {"pandoc", "--from", from.c_str(), "--to", "plain", "--wrap=none", path.c_str(), nullptr};
    ::execv("/usr/bin/pandoc", const_cast<char* const*>(args));
    // Reached only when execv failed, as it does not return otherwise.
    std::perror("textutil: pandoc");
    return 1;
  }
  if (ext == "doc") {
    const char* args[] = {"catdoc", "-w", path.c_str(), nullptr};
    ::execv("/usr/bin/catdoc", const_cast<char* const*>(args));
    std::perror("textutil: catdoc");
    return 1;
  }
  std::fprintf(stderr, "textutil: cannot read %s as a document\n", argv[4]);
  return 1;
}

}  // namespace velk_mac
