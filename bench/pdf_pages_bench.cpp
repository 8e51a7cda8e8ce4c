// Pages of PDFs as the program reads them: how many of a page's words come
// back, whether the page is marked cut, and how long the reading takes, by
// this build's PDF module beside another build's, in one run.
//   bench_pdf_pages --other PATH-TO-libvelk_pdf.so [--runs N] [FILE.pdf ...]
// Each PDF made here is one page; files given are read too (their words
// counted, and their pages marked cut). Pages are read as the program reads
// a PDF's pages (their text far under the program's cap); the time is the
// median of N readings (default 5), opening the document included.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pdf_support.h"
#include "platform/linux/pdf_module.h"

namespace {

using Table = platform::pdf_module::Table;

const Table* load(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "bench_pdf_pages: %s\n", dlerror());
    return nullptr;
  }
  auto entry = reinterpret_cast<const Table* (*)()>(dlsym(handle, platform::pdf_module::kEntry));
  return entry ? entry() : nullptr;
}

struct Read {
  std::string text;
  uint64_t pages = 0;
  uint64_t cut = 0;  // pages not read whole
  double seconds = 0;
};

Read read(const Table& pdf, const std::string& bytes, int runs) {
  Read out;
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const auto doc = pdf.open(bytes);
    out = Read{};
    for (uint64_t i = 0; doc && i < pdf.pages(*doc); ++i)
      if (const auto page = pdf.page_text(*doc, i, 150'000)) {
        out.text += page->text + "\n";
        ++out.pages;
        out.cut += !page->whole;
      }
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  out.seconds = times[times.size() / 2];
  return out;
}

// The numbered words ("w000042", or `mark` and six digits) of a text.
std::set<std::string> words(const std::string& text, const std::string& mark) {
  std::set<std::string> out;
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const size_t digits = at + mark.size();
    size_t end = digits;
    while (end < text.size() && end - digits < 6 && text[end] >= '0' && text[end] <= '9') ++end;
    if (end - digits == 6) out.insert(text.substr(at, end - at));
  }
  return out;
}

std::string numbered(size_t chars) {
  std::string text;
  for (size_t i = 0; text.size() < chars; ++i) text += fmt::format("w{:06} ", i);
  text.resize(chars);
  return text;
}

struct Page {
  std::string name;
  std::string pdf;
  std::string shown;       // the words it shows, lines broken as drawn
  std::string mark = "w";  // none: a file, its words counted
};

size_t count_words(const std::string& text) {
  size_t n = 0;
  for (size_t at = text.find_first_not_of(" \t\n\r\f\v"); at != std::string::npos;
       at = text.find_first_not_of(" \t\n\r\f\v", text.find_first_of(" \t\n\r\f\v", at)))
    ++n;
  return n;
}

Page raw(std::string name, const pdf_support::RawPage& page) {
  std::string shown;
  for (const std::string* text : {&page.text, &page.hidden})
    for (size_t k = 0; k < text->size(); k += page.line) shown += text->substr(k, page.line) + "\n";
  return {std::move(name), pdf_support::raw_pdf({page}), std::move(shown)};
}

}  // namespace

int main(int argc, char** argv) {
  const char* other = nullptr;
  int runs = 5;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--other") == 0 && i + 1 < argc) {
      other = argv[++i];
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      files.push_back(argv[i]);
    }
  }
  if (!other) {
    std::fprintf(stderr, "usage: bench_pdf_pages --other PATH-TO-libvelk_pdf.so [--runs N] [FILE.pdf ...]\n");
    return 2;
  }
  const Table* theirs = load(other);
  const Table* ours = load(VELK_PDF_MODULE);
  if (!theirs || !ours) return 1;

  const std::string words_30k = numbered(30'000);
  std::vector<Page> pages = {
      raw("a letter: 3,200 characters of 10 points", {.text = numbered(3'200), .size = 10, .line = 80}),
      raw("100,000 characters of 1 point", {.text = numbered(100'000)}),
      raw("30,000 of 1 point, each line 3 times", {.text = words_30k, .copies = 3}),
      raw("30,000 of 1 point, each line 4 times", {.text = words_30k, .copies = 4}),
      raw("20,000 of 2.5 points, each line 3 times", {.text = numbered(20'000), .size = 2.5, .line = 400, .copies = 3}),
      raw("16,000 shown, 36,000 twice invisibly",
          {.text = numbered(16'000), .hidden = numbered(36'000), .hidden_copies = 2}),
      raw("one line of 30,000 tiny, each piece 3 times",
          {.text = words_30k, .size = 0.005, .copies = 3, .one_line = true}),
  };
  // cairo's own fonts, one of two-byte codes.
  {
    const std::string dir = fmt::format("/tmp/bench_pdf_pages-{}", getpid());
    std::filesystem::create_directories(dir);
    std::vector<std::string> lines;
    std::string shown;
    for (int line = 0; line < 75; ++line) {
      std::string text;
      for (int word = 0; word < 50; ++word) text += fmt::format("\u0436{:06} ", line * 50 + word);
      shown += text + "\n";
      lines.push_back(std::move(text));
    }
    const std::string path = dir + "/cairo.pdf";
    pdf_support::make_bold_pdf(path, lines, 3);
    std::ifstream in(path, std::ios::binary);
    pages.push_back({"cairo: 3,750 words of 1 point, each line 3 times",
                     std::string(std::istreambuf_iterator<char>(in), {}), shown, "\u0436"});
    std::filesystem::remove_all(dir);
  }
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    pages.push_back(
        {std::filesystem::path(file).filename().string(), std::string(std::istreambuf_iterator<char>(in), {}), "", ""});
  }

  std::printf("%-50s | %-34s | %-34s\n", "page", "other build", "this build");
  for (const Page& page : pages) {
    const auto wanted = words(page.shown, page.mark);
    auto column = [&](const Table& pdf) {
      const Read r = read(pdf, page.pdf, runs);
      if (page.mark.empty())
        return fmt::format("{:>6} words, {}/{} cut {:>7.1f} ms", count_words(r.text), r.cut, r.pages, r.seconds * 1000);
      const auto got = words(r.text, page.mark);
      size_t found = 0;
      for (const auto& w : wanted) found += got.count(w);
      return fmt::format("{:>5}/{:<5} words {:<5} {:>7.1f} ms", found, wanted.size(), r.cut ? "cut" : "whole",
                         r.seconds * 1000);
    };
    const std::string before = column(*theirs), after = column(*ours);
    std::printf("%-50s | %-34s | %-34s\n", page.name.c_str(), before.c_str(), after.c_str());
  }
  return 0;
}
