// Converting pictures and merging PDFs, beside the usual tools run on the
// same files:
//   finder_convert_images of N mixed 4000 x 3000 pictures to JPEG at 1600
//   pixels, beside a loop of `gm convert -resize 1600x1600 -quality 75`;
//   finder_merge_pdfs of N PDFs of 10 pages, beside
//   `qpdf --empty --pages ... -- out.pdf`.
// Usage: bench_files [N] (default 100). Prints the times and the ratios.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "files/finder.h"
#include "pdf_support.h"
#include "platform/pdf.h"
#include "util/scratch.h"

namespace fs = std::filesystem;

namespace {

// The pages of a PDF as the program reads them; -1 when it cannot.
int pages_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto doc = platform::pdf::open(std::move(bytes));
  return doc ? static_cast<int>(platform::pdf::pages(*doc)) : -1;
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100;
  auto scratch = velk::ScratchDir::make("velk-files-bench-");
  if (!scratch.ok()) return 2;
  const fs::path dir = scratch.value().path();
  const fs::path ours = dir / "ours", theirs = dir / "theirs", pdfs = dir / "pdfs";
  fs::create_directories(ours);
  fs::create_directories(theirs);
  fs::create_directories(pdfs);

  // Pictures: one of each kind made, then copied.
  const char* kinds[] = {"png", "jpg", "tiff", "webp", "bmp"};
  for (const char* kind : kinds) {
    if (run({"gm", "convert", "-size", "4000x3000", "gradient:#1040a0-#f0c020",
             (dir / (std::string("seed.") + kind)).string()}) != 0) {
      std::fprintf(stderr, "gm is missing (Debian package graphicsmagick)\n");
      return 2;
    }
  }
  std::vector<std::string> pictures;
  for (int i = 0; i < n; ++i) {
    const std::string kind = kinds[i % 5];
    const fs::path p = ours / ("p" + std::to_string(i) + "." + kind);
    fs::copy_file(dir / ("seed." + kind), p);
    fs::copy_file(p, theirs / p.filename());
    pictures.push_back(p.string());
  }
  // One picture at a time, each beside its gm run, so that a change of the
  // machine's load meets both alike.
  double convert_ours = 0, convert_theirs = 0;
  size_t made = 0;
  for (int i = 0; i < n; ++i) {
    auto t = std::chrono::steady_clock::now();
    auto one = finder::convert_images({pictures[static_cast<size_t>(i)]}, std::string("jpeg"), 1600);
    convert_ours += seconds_since(t);
    if (one.ok()) made += one.value().size();
    const std::string kind = kinds[i % 5];
    const fs::path p = theirs / ("p" + std::to_string(i) + "." + kind);
    t = std::chrono::steady_clock::now();
    run({"gm", "convert", p.string(), "-resize", "1600x1600", "-quality", "75",
         (theirs / ("p" + std::to_string(i) + " 1600px.jpg")).string()});
    convert_theirs += seconds_since(t);
  }
  std::printf("convert %d pictures: velk %.2f s (%zu made), gm loop %.2f s, ratio %.2f (goal <= 1.10)\n", n,
              convert_ours, made, convert_theirs, convert_ours / convert_theirs);

  // PDFs of ten pages each.
  std::vector<std::string> texts;
  for (int p = 0; p < 10; ++p) texts.push_back("Page " + std::to_string(p) + " of a bench document, some words.");
  const std::string pdf = pdf_support::raw_pdf(texts);
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    const fs::path p = pdfs / ("d" + std::to_string(i) + ".pdf");
    std::ofstream(p, std::ios::binary) << pdf;
    paths.push_back(p.string());
  }
  auto t = std::chrono::steady_clock::now();
  auto merged = finder::merge_pdfs(paths, "Merged");
  const double merge_ours = seconds_since(t);
  std::vector<std::string> qpdf = {"qpdf", "--empty", "--pages"};
  qpdf.insert(qpdf.end(), paths.begin(), paths.end());
  qpdf.push_back("--");
  qpdf.push_back((dir / "qpdf.pdf").string());
  t = std::chrono::steady_clock::now();
  const int qpdf_status = run(qpdf);
  const double merge_theirs = seconds_since(t);
  const int ours_pages = merged.ok() ? pages_of(merged.value()) : -1;
  const int theirs_pages = qpdf_status == 0 ? pages_of(dir / "qpdf.pdf") : -1;
  std::printf("merge %d PDFs of 10 pages: velk %.3f s (%d pages), qpdf %.3f s (%d pages), ratio %.2f (goal <= 1.20)\n",
              n, merge_ours, ours_pages, merge_theirs, theirs_pages, merge_ours / merge_theirs);
  return 0;
}
