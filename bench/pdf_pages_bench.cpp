// Pages of PDFs as the program reads them: how many of a page's words come
// back, whether the page is marked cut, how many pages the read looked at, and
// how long the reading takes (the time that passed, and the processor's), by
// this build's PDF module beside another build's, in one run, in turns.
//   bench_pdf_pages --other PATH-TO-libvelk_pdf.so [--runs N] [--only TEXT] [FILE.pdf ...]
// Each PDF made here is one page but for the ten-page file; files given are
// read too (their words counted, and their pages marked cut). Pages are read
// as the program reads a PDF's pages: up to 150,000 bytes of text, and, in
// this build, until the document's budget of reads is spent. The times are
// the medians of N readings (default 5; one for the rows marked heavy),
// opening the document included. --only keeps the rows whose name holds TEXT.
// The machine's load is printed at the start and after each row.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pdf_support.h"
#include "platform/linux/pdf_module.h"

namespace {

namespace pdf = platform::pdf;

// What the bench calls of a module.
struct Module {
  decltype(&pdf::open) open = nullptr;
  decltype(&pdf::pages) pages = nullptr;
  decltype(&pdf::page_text) page_text = nullptr;
  // Where the document's budget is spent, the program reads no further page.
  decltype(&pdf::spent) spent = nullptr;
  // Whether a page's text says that no read of it began (this build's only).
  bool tells_begun = false;
};

// The table of a build whose tables began with a stamp of their build.
struct StampedTable {
  std::uint64_t tag;
  const char* build;
  decltype(&pdf::open) open;
  decltype(&pdf::locked) locked;
  decltype(&pdf::pages) pages;
  decltype(&pdf::page_text) page_text;
};
constexpr std::uint64_t kStampTag = 0xf0e1d2c3'564c4b53ULL;

bool load(const char* path, bool ours, Module& out) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "bench_pdf_pages: %s\n", dlerror());
    return false;
  }
  auto entry = reinterpret_cast<const void* (*)()>(dlsym(handle, platform::pdf_module::kEntry));
  const void* table = entry ? entry() : nullptr;
  if (!table) return false;
  if (static_cast<const StampedTable*>(table)->tag == kStampTag) {
    const auto* old = static_cast<const StampedTable*>(table);
    out = {old->open, old->pages, old->page_text};
    return true;
  }
  // Every build's table without a stamp holds what this one does up to its
  // page_text; only this build's has `spent`.
  const auto* t = static_cast<const platform::pdf_module::Table*>(table);
  out = {t->open, t->pages, t->page_text, ours ? t->spent : nullptr, ours};
  return true;
}

double thread_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Read {
  std::string text;
  uint64_t pages = 0;
  uint64_t looked = 0;  // pages looked at
  uint64_t cut = 0;     // pages not read whole
  double seconds = 0;
  double cpu = 0;
};

// One reading, as files::pdf reads a PDF.
Read read_once(const Module& pdf, const std::string& bytes) {
  constexpr size_t kTextCap = 150'000;
  Read out;
  const auto start = std::chrono::steady_clock::now();
  const double cpu = thread_seconds();
  const auto doc = pdf.open(bytes);
  out.pages = doc ? pdf.pages(*doc) : 0;
  out.looked = out.pages;
  for (uint64_t i = 0; i < out.pages; ++i) {
    if (pdf.spent && pdf.spent(*doc)) {
      out.looked = i;
      break;
    }
    if (const auto page = pdf.page_text(*doc, i, kTextCap - std::min(kTextCap, out.text.size()))) {
      if (pdf.tells_begun && !page->begun) {
        out.looked = i;
        break;
      }
      out.text += page->text + "\n\n";
      out.cut += !page->whole;
    }
    if (out.text.size() > kTextCap - 1) {
      out.looked = i + 1;
      break;
    }
  }
  out.cpu = thread_seconds() - cpu;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  std::string mark = "w";  // none: its words counted
  bool heavy = false;      // read once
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

// A page of 100 MB of text of 0.05 point, in lines of 2,000 words: past what
// the count of what a page draws reads, so no read of it is vouched for.
Page hundred_megabytes(const std::string& name) {
  const pdf_support::RawPage page{.text = numbered(100'000'000), .size = 0.05, .line = 16'000};
  return {name, pdf_support::raw_pdf({page}), "", "", true};
}

// 60,000 characters of 1 point Courier turned 30 degrees by the text matrix.
Page turned(const std::string& name) {
  const std::string text = numbered(60'000);
  std::string content = "BT /F1 1 Tf 1.2 TL 0.866025 0.5 -0.5 0.866025 5 300 Tm\n", shown;
  for (size_t k = 0; k < text.size(); k += 500) {
    content += "(" + text.substr(k, 500) + ") Tj T*\n";
    shown += text.substr(k, 500) + "\n";
  }
  content += "ET";
  const std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
      pdf_support::raw_stream("", content),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
  };
  return {name, pdf_support::raw_objects(objs), shown};
}

// Ten pages, each drawing one form 1,000 times over itself: 500 characters
// of 10 points of Courier (its widths given), in five lines.
Page ten_pages(const std::string& name) {
  std::string widths;
  for (int c = 32; c <= 126; ++c) widths += "600 ";
  std::string form = "BT /F1 10 Tf 12 TL 20 700 Td\n";
  for (int line = 0; line < 5; ++line) {
    std::string words;
    for (int word = 0; word < 20; ++word)
      words += std::string(4, static_cast<char>('a' + (line * 20 + word) % 26)) + " ";
    form += "(" + words.substr(0, 99) + ") '\n";
  }
  form += "ET";
  std::string draws;
  for (int i = 0; i < 1'000; ++i) draws += "/X Do\n";
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>", "",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /FirstChar 32 /LastChar 126 "
      "/Widths [" +
          widths + "] >>",
      pdf_support::raw_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 "
                              "3 0 R >> >>",
                              form),
      pdf_support::raw_stream("", draws)};
  std::string kids;
  for (int page = 0; page < 10; ++page) {
    kids += std::to_string(6 + page) + " 0 R ";
    objs.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> /XObject "
        "<< /X 4 0 R >> >> /Contents 5 0 R >>");
  }
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count 10 >>";
  return {name, pdf_support::raw_objects(objs), "", "", true};
}

// cairo's own fonts, one of two-byte codes: 3,750 words of 1 point, each line 3 times.
Page cairo(const std::string& name) {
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
  Page page{name, std::string(std::istreambuf_iterator<char>(in), {}), shown, "\u0436"};
  std::filesystem::remove_all(dir);
  return page;
}

}  // namespace

int main(int argc, char** argv) {
  const char* other = nullptr;
  int runs = 5;
  std::string only;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--other") == 0 && i + 1 < argc) {
      other = argv[++i];
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      files.push_back(argv[i]);
    }
  }
  if (!other) {
    std::fprintf(stderr,
                 "usage: bench_pdf_pages --other PATH-TO-libvelk_pdf.so [--runs N] [--only TEXT] [FILE.pdf ...]\n");
    return 2;
  }
  Module theirs, ours;
  if (!load(other, false, theirs) || !load(VELK_PDF_MODULE, true, ours)) return 1;

  using Name = const std::string&;
  const std::vector<std::pair<std::string, std::function<Page(Name)>>> makers = {
      {"a letter: 3,200 characters of 10 points",
       [](Name name) { return raw(name, {.text = numbered(3'200), .size = 10, .line = 80}); }},
      {"100,000 characters of 1 point", [](Name name) { return raw(name, {.text = numbered(100'000)}); }},
      {"30,000 of 1 point, each line 3 times",
       [](Name name) { return raw(name, {.text = numbered(30'000), .copies = 3}); }},
      {"30,000 of 1 point, each line 4 times",
       [](Name name) { return raw(name, {.text = numbered(30'000), .copies = 4}); }},
      {"20,000 of 2.5 points, each line 3 times",
       [](Name name) { return raw(name, {.text = numbered(20'000), .size = 2.5, .line = 400, .copies = 3}); }},
      {"16,000 shown, 36,000 twice invisibly",
       [](Name name) { return raw(name, {.text = numbered(16'000), .hidden = numbered(36'000), .hidden_copies = 2}); }},
      {"one line of 30,000 tiny, each piece 3 times",
       [](Name name) { return raw(name, {.text = numbered(30'000), .size = 0.005, .copies = 3, .one_line = true}); }},
      {"cairo: 3,750 words of 1 point, each line 3 times", cairo},
      {"20,000 of 12 points squeezed to a tenth",
       [](Name name) { return raw(name, {.text = numbered(20'000), .size = 12, .line = 400, .squeeze = 10}); }},
      {"60,000 of 1 point turned 30 degrees", turned},
      {"ten pages, a form drawn 1,000 times on each", ten_pages},
      {"100 MB of 0.05 point", hundred_megabytes},
  };

  std::printf("load %s\n", load_average().c_str());
  std::printf("%-50s | %-52s | %-52s\n", "page", "other build", "this build");
  auto row = [&](const Page& page) {
    const auto wanted = words(page.shown, page.mark);
    const int n = page.heavy ? 1 : runs;
    Read last[2];
    std::vector<double> seconds[2], cpu[2];
    // In turns: theirs, then ours, N times.
    for (int run = 0; run < n; ++run)
      for (int which = 0; which < 2; ++which) {
        last[which] = read_once(which == 0 ? theirs : ours, page.pdf);
        seconds[which].push_back(last[which].seconds);
        cpu[which].push_back(last[which].cpu);
      }
    auto column = [&](int which) {
      const Read& r = last[which];
      const std::string pages = fmt::format("{}/{} read, {} cut", r.looked, r.pages, r.cut);
      const std::string times = fmt::format("{:>8.2f} s {:>7.2f} cpu", median(seconds[which]), median(cpu[which]));
      if (page.mark.empty()) return fmt::format("{:>7} words {:<18} {}", count_words(r.text), pages, times);
      const auto got = words(r.text, page.mark);
      size_t found = 0;
      for (const auto& w : wanted) found += got.count(w);
      return fmt::format("{:>5}/{:<5} {:<20} {}", found, wanted.size(), pages, times);
    };
    const std::string before = column(0), after = column(1);
    std::printf("%-50s | %-52s | %-52s\n", page.name.c_str(), before.c_str(), after.c_str());
    std::printf("%-50s   load %s\n", "", load_average().c_str());
    std::fflush(stdout);
  };
  for (const auto& [name, make] : makers)
    if (name.find(only) != std::string::npos) row(make(name));
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    row({std::filesystem::path(file).filename().string(), std::string(std::istreambuf_iterator<char>(in), {}), "", ""});
  }
  return 0;
}
