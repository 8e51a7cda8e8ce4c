#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "common/programs.h"
#include "files_scene.h"
#include "pdf_support.h"
#include "picture_support.h"
#include "platform/linux/stand_in/pdf.h"

namespace {

namespace fs = std::filesystem;
using actions::Ran;
using files_support::write_file;
using testing_support::repeat;

std::string decode_base64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int have = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<uint32_t>(alphabet.find(c));
    have += 6;
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>((bits >> have) & 0xff);
    }
  }
  return out;
}

class Read : public files_scene::Scene {
 protected:
  tk::Json read(const fs::path& path) { return answer("mac_read_file", {{"path", path.string()}}); }
  std::string refused(const fs::path& path) { return refusal("mac_read_file", {{"path", path.string()}}); }
  fs::path at(const std::string& name) const { return desktop() / name; }
};

TEST_F(Read, TextIsTrimmedAndCutAtACharacterBoundary) {
  struct Case {
    std::string name, content;
    size_t kept;
    bool truncated;
  };
  const std::string euro = "\u20ac";       // three bytes
  const std::string emoji = "\U0001F600";  // four bytes
  const Case cases[] = {
      {"exact.txt", repeat("a", 150'000), 150'000, false},
      {"over.txt", repeat("a", 150'001), 150'000, true},
      {"three.txt", repeat("a", 149'999) + euro, 149'999, true},
      {"four.md", repeat("a", 149'998) + emoji + "b", 149'998, true},
      {"four-late.csv", repeat("a", 149'997) + emoji, 149'997, true},
      {"padded.txt", "  \n hello \n\t", 5, false},
  };
  for (const auto& c : cases) {
    write_file(at(c.name), c.content);
    const auto f = read(at(c.name));
    EXPECT_EQ(f["kind"], "text") << c.name;
    EXPECT_EQ(f["text"].get<std::string>().size(), c.kept) << c.name;
    EXPECT_EQ(f["truncated"], c.truncated) << c.name;
    EXPECT_EQ(f["name"], c.name);
  }
  EXPECT_EQ(read(at("padded.txt")).dump(),
            R"({"name":"padded.txt","kind":"text","text":"hello","picture":null,"pages":null,"pagesRead":null,)"
            R"("truncated":false,"seconds":null})");
}

TEST_F(Read, KindsComeFromTheExtensionFirst) {
  struct Case {
    std::string name, content, answer;  // answer: the kind, or the error
  };
  const Case cases[] = {
      {"Notes.TXT", "hi", "text"},
      {".bashrc", "alias x=y", "text"},
      {"README", "read me", "text"},
      {"archive.tar.gz", "not gz", "text"},
      {"ends.", "dot", "text"},
      {"zero-late.bin", repeat("a", 8192) + std::string(1, '\0'), "text"},
      {"zero-early.bin", repeat("a", 8191) + std::string(1, '\0'),
       "Velk reads text, documents, PDFs, pictures and recordings, and zero-early.bin is none of those."},
      {"blank.txt", " \n\n  ", "blank.txt has no words Velk can read."},
      {"empty.txt", "", "empty.txt has no words Velk can read."},
      {"fake.pdf", "%PDF-1.4 cut short", "fake.pdf could not be opened as a PDF."},
  };
  for (const auto& c : cases) {
    write_file(at(c.name), c.content);
    auto a = call("mac_read_file", {{"path", at(c.name).string()}});
    EXPECT_EQ(a.ok() ? a.value().json["kind"].get<std::string>() : a.error(), c.answer) << c.name;
  }
}

TEST_F(Read, WhatIsNoRegularFileIsNotReadAndNothingBlocks) {
  ASSERT_EQ(::mkfifo(at("a.txt").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", at("z.txt"));
  fs::create_symlink("/dev/zero", at("z.bin"));
  ASSERT_EQ(::mkfifo(at("d.docx").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(at("p.pdf").c_str(), 0644), 0);
  fs::create_directory(at("Photos.jpg"));
  EXPECT_EQ(refused(at("a.txt")), "a.txt could not be read.");
  EXPECT_EQ(refused(at("z.txt")), "z.txt could not be read.");
  EXPECT_EQ(refused(at("z.bin")), "z.bin could not be read.");
  EXPECT_EQ(refused(at("d.docx")), "d.docx could not be read as a document.");
  EXPECT_EQ(refused(at("p.pdf")), "p.pdf could not be opened as a PDF.");
  EXPECT_EQ(refused(at("Photos.jpg")), "That is a folder: hand Velk a file.");
  EXPECT_EQ(refused(at("gone.txt")), "That file is not there any more.");
  EXPECT_EQ(refusal("mac_read_file", {{"path", std::string("/etc/hosts\0x", 12)}}), "That file is not there any more.");
  EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(Read, InvalidUtf8InNameAndTextIsReplaced) {
  write_file(at("bad\xff.txt"), "ok \xfe text");
  const auto f = read(at("bad\xff.txt"));
  EXPECT_EQ(f["name"], "bad\uFFFD.txt");
  EXPECT_EQ(f["text"], "ok \uFFFD text");
}

TEST_F(Read, PicturesBecomeSmallJpegs) {
  ASSERT_TRUE(picture_support::draw_png(at("Shot.PNG").string(), 2400, 600, picture_support::grid()));
  write_file(at("text.png"), "not a picture");
  // A PNG that declares 100,000 x 100,000 pixels.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\x02\0\0\0", 29);
  write_file(at("huge.png"), png + std::string(4, '\0'));
  ASSERT_EQ(::mkfifo(at("pipe.png").c_str(), 0644), 0);
  runner.reset();  // from here the programs really run
  const auto f = read(at("Shot.PNG"));
  EXPECT_EQ(f["kind"], "picture");
  EXPECT_EQ(f["text"], nullptr);
  const std::string jpeg = decode_base64(f["picture"]);
  EXPECT_EQ(jpeg.substr(0, 3), "\xff\xd8\xff");
  EXPECT_EQ(picture_support::jpeg_size(jpeg), std::make_pair(1600, 400));
  for (const char* name : {"text.png", "huge.png", "pipe.png"})
    EXPECT_EQ(refused(at(name)), std::string(name) + " could not be read as a picture.");
}

TEST_F(Read, APictureNamedLikeAnOptionReachesSipsAsAPath) {
  write_file(home->path() / "-x.png", "x");
  ASSERT_EQ(::chdir(home->path().c_str()), 0);
  recorder.answer(actions::programs::sips(), Ran{"", "", false});
  EXPECT_EQ(refusal("mac_read_file", {{"path", "-x.png"}}), "-x.png could not be read as a picture.");
  const auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& args = calls[0].args;
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(args[8], "./-x.png");
}

TEST_F(Read, TheSizeLimitSparesRecordings) {
  const auto sized = [&](const std::string& name, uint64_t bytes) {
    write_file(at(name), "");
    fs::resize_file(at(name), bytes);
  };
  sized("exact.log", 104'857'600);
  sized("over.log", 104'857'601);
  sized("long.mov", 200u << 20);
  sized("huge.mov", 8'589'934'593);
  recorder.answer(actions::programs::afinfo(), Ran{"estimated duration: 12.5 sec\n", "", true});
  EXPECT_EQ(read(at("exact.log"))["text"].get<std::string>().size(), 150'000u);
  EXPECT_EQ(refused(at("over.log")), "That file is too big for Velk to read.");
  const auto mov = read(at("long.mov"));
  EXPECT_EQ(mov["kind"], "recording");
  EXPECT_EQ(mov["seconds"], 12.5);
  EXPECT_EQ(refused(at("huge.mov")), "huge.mov is too big for Velk to listen to.");
}

TEST_F(Read, TheLengthOfARecording) {
  struct Case {
    std::string out;
    bool ok;
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {"File: x\nestimated duration: 12.5 sec\n", true, 12.5},
      {"  estimated duration:   10 secsec  \r\n", true, 10},
      {"estimated duration: nan sec\nestimated duration: 3 sec\n", true, 3},
      {"estimated duration: inf\n", true, std::nullopt},
      {"estimated duration: -3\n", true, std::nullopt},
      {"estimated duration: 0 sec\n", true, std::nullopt},
      {"estimated duration: 0x10 sec\n", true, std::nullopt},
      {"estimated duration: 12 seconds\n", true, std::nullopt},
      {"estimated duration:12.5e1\n", true, 125},
      {"no such line\n", true, std::nullopt},
      {"estimated duration: 12.5 sec\n", false, std::nullopt},
  };
  write_file(at("clip.MP3"), "sound");
  for (const auto& c : cases) {
    actions::Recorder rec;
    actions::ScopedRunner scoped(rec);
    rec.answer(actions::programs::afinfo(), Ran{c.out, "", c.ok});
    const auto f = read(at("clip.MP3"));
    EXPECT_EQ(f["kind"], "recording");
    EXPECT_EQ(f["seconds"], c.seconds ? tk::Json(*c.seconds) : tk::Json(nullptr)) << c.out;
  }
  // No afinfo at all: still a recording, without a length.
  EXPECT_EQ(read(at("clip.MP3"))["seconds"], nullptr);
}

TEST_F(Read, APathThatLooksLikeAnOptionReachesProgramsAsAPath) {
  write_file(home->path() / "-x.mp3", "sound");
  write_file(home->path() / "-y.rtf", "{\\rtf1 hi}");
  recorder.answer(actions::programs::textutil(), Ran{"hi", "", true});
  ASSERT_EQ(::chdir(home->path().c_str()), 0);
  EXPECT_EQ(answer("mac_read_file", {{"path", "-x.mp3"}})["name"], "-x.mp3");
  EXPECT_EQ(answer("mac_read_file", {{"path", "-y.rtf"}})["text"], "hi");
  ASSERT_EQ(recorder.calls().size(), 2u);
  EXPECT_EQ(recorder.calls()[0].args, std::vector<std::string>{"./-x.mp3"});
  EXPECT_EQ(recorder.calls()[0].limit, std::chrono::seconds(5));
  EXPECT_EQ(recorder.calls()[1].args, (std::vector<std::string>{"-convert", "txt", "-stdout", "./-y.rtf"}));
  EXPECT_EQ(recorder.calls()[1].limit, std::chrono::seconds(20));
}

TEST_F(Read, DocumentsGoThroughTextutil) {
  write_file(at("Report.HTML"), "<p>x</p>");
  recorder.answer(actions::programs::textutil(), Ran{"  the words \n", "", true});
  recorder.answer(actions::programs::textutil(), Ran{"", "bad", false});
  recorder.answer(actions::programs::textutil(), velk::Err{"textutil did not finish within 20s"});
  const auto f = read(at("Report.HTML"));
  EXPECT_EQ(f["kind"], "document");
  EXPECT_EQ(f["text"], "the words");
  EXPECT_EQ(refused(at("Report.HTML")), "Report.HTML could not be read as a document.");
  EXPECT_EQ(refused(at("Report.HTML")), "textutil did not finish within 20s");
}

TEST_F(Read, ADocxReadsAsTextThroughVelkMac) {
  write_file(home->path() / "letter.md", "# Dear Sam\n\nThe *garden* is ready.\n");
  const std::string docx = (at("Letter.docx")).string();
  ASSERT_EQ(std::system(("pandoc -o '" + docx + "' '" + (home->path() / "letter.md").string() + "'").c_str()), 0);
  write_file(at("page.html"), "<html><body><p>Hello <b>there</b></p></body></html>");
  write_file(at("bundle.webarchive"), "not one we can read");
  runner.reset();  // from here the programs really run
  const auto f = read(at("Letter.docx"));
  EXPECT_EQ(f["kind"], "document");
  EXPECT_EQ(f["text"], "Dear Sam\n\nThe garden is ready.");
  EXPECT_EQ(read(at("page.html"))["text"], "Hello there");
  EXPECT_EQ(refused(at("bundle.webarchive")), "bundle.webarchive could not be read as a document.");
}

TEST_F(Read, PdfsAreReadPageByPage) {
  pdf_support::make_pdf(at("three.pdf"), {"first page", "second page", "third page"});
  const auto f = read(at("three.pdf"));
  EXPECT_EQ(f["kind"], "pdf");
  EXPECT_EQ(f["pages"], 3);
  EXPECT_EQ(f["pagesRead"], nullptr);
  EXPECT_EQ(f["truncated"], false);
  const std::string text = f["text"];
  EXPECT_LT(text.find("first page"), text.find("third page")) << text;

  // The loop stops at the page past 149,999 bytes: 3 of 4 pages of 50,000.
  const std::string page = repeat("abcdefghi ", 5'000);
  write_file(at("long.pdf"), pdf_support::raw_pdf({page, page, page, page}));
  const auto g = read(at("long.pdf"));
  EXPECT_EQ(g["pages"], 4);
  EXPECT_EQ(g["pagesRead"], 3);
  EXPECT_EQ(g["truncated"], true);
  EXPECT_LE(g["text"].get<std::string>().size(), 150'000u);

  pdf_support::make_scan(at("scan.pdf"));
  EXPECT_EQ(refused(at("scan.pdf")),
            "scan.pdf has no text to read: its pages may be scans. A picture of a page works.");
  pdf_support::lock_pdf(at("three.pdf"), at("locked.pdf"));
  EXPECT_EQ(refused(at("locked.pdf")), "locked.pdf is locked with a password.");
  write_file(at("loop.pdf"), pdf_support::looped_pdf());
  auto loop = call("mac_read_file", {{"path", at("loop.pdf").string()}});
  EXPECT_FALSE(loop.ok());
  const std::string whole = files_support::read_file(at("three.pdf"));
  write_file(at("short.pdf"), whole.substr(0, whole.size() / 3));
  auto cut = call("mac_read_file", {{"path", at("short.pdf").string()}});
  // poppler may recover what is left; either way one of the PDF answers.
  if (cut.ok()) {
    EXPECT_EQ(cut.value().json["kind"], "pdf");
  } else {
    EXPECT_TRUE(cut.error().starts_with("short.pdf ")) << cut.error();
  }
}

// Words that say where they stand: "w000000 w000001 ...", `chars` characters.
std::string numbered_words(size_t chars) {
  std::string text;
  for (size_t i = 0; text.size() < chars; ++i) text += fmt::format("w{:06} ", i);
  text.resize(chars);
  return text;
}

// The text without its white space: how lines were broken does not count.
std::string squeezed(std::string_view text) {
  std::string out;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

TEST_F(Read, ADensePageIsReadWhole) {
  // 100,000 characters of one point: twice what poppler reads of a page at once.
  const std::string dense = numbered_words(100'000);
  struct Case {
    std::string name;
    std::vector<pdf_support::RawPage> pages;
  };
  const Case cases[] = {
      {"dense.pdf", {{dense}}},
      {"five.pdf", {{"page one"}, {"page two"}, {dense}, {"page four"}, {"page five"}}},
      // The page as it is shown: its lines run down, or up, the page.
      {"quarter.pdf", {{dense, 1, 500, 90}}},
      {"upside-down.pdf", {{dense, 1, 500, 180}}},
      {"three-quarters.pdf", {{dense, 1, 500, 270}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(at(c.name), pdf_support::raw_pdf(c.pages));
    const auto f = read(at(c.name));
    std::string all;
    for (const auto& page : c.pages) all += page.text;
    const std::string got = squeezed(f["text"].get<std::string>()), wanted = squeezed(all);
    EXPECT_EQ(got.size(), wanted.size());
    const auto differ = std::mismatch(got.begin(), got.end(), wanted.begin(), wanted.end());
    EXPECT_EQ(differ.first, got.end()) << "they part at " << (differ.first - got.begin()) << ": "
                                       << got.substr(differ.first - got.begin(), 40);
    EXPECT_EQ(f["pages"], c.pages.size());
    EXPECT_EQ(f["truncated"], false);
    EXPECT_EQ(f["pagesRead"], nullptr);
  }
}

TEST_F(Read, APageThatCannotBeReadWholeIsTruncated) {
  // 60,000 characters of 0.005 point on one line: no band of the page holds
  // fewer of them than poppler drops past.
  const pdf_support::RawPage line{numbered_words(60'000), 0.005, 60'000};
  struct Case {
    std::string name;
    std::vector<pdf_support::RawPage> pages;
    uint64_t looked;
  };
  const Case cases[] = {
      {"line.pdf", {line}, 1},
      {"five-lines.pdf", {{"page one"}, {"page two"}, line, {"page four"}, {"page five"}}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(at(c.name), pdf_support::raw_pdf(c.pages));
    const auto f = read(at(c.name));
    EXPECT_LT(f["text"].get<std::string>().size(), line.text.size());
    EXPECT_EQ(f["pages"], c.pages.size());
    EXPECT_EQ(f["truncated"], true);
    EXPECT_EQ(f["pagesRead"], c.looked);
  }
}

// The numbered words of a text, each once: `mark` and six digits.
std::set<std::string> numbered_in(std::string_view text, std::string_view mark = "w") {
  std::set<std::string> out;
  for (size_t at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + 1)) {
    const std::string_view digits = text.substr(at + mark.size(), 6);
    if (digits.size() == 6 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      out.emplace(text.substr(at, mark.size() + 6));
  }
  return out;
}

// Each numbered word of `wanted` that `got` lacks, counted, and the first of them.
std::string lacking(const std::set<std::string>& wanted, const std::set<std::string>& got) {
  std::vector<std::string> missing;
  std::set_difference(wanted.begin(), wanted.end(), got.begin(), got.end(), std::back_inserter(missing));
  return missing.empty() ? ""
                         : fmt::format("{} of {} words missing, from {}", missing.size(), wanted.size(), missing[0]);
}

TEST_F(Read, APageDrawnOverItselfComesWhole) {
  // Some generators make bold by drawing each line again a hair to the right,
  // and a scan's recognised text may lie under its picture, invisibly, twice.
  // poppler counts each copy toward the tiny characters it keeps of one read
  // of a page, but gives the copies back once: what comes back is short.
  const std::string words = numbered_words(30'000);  // 3,750 words in 60 lines
  const std::string fewer = numbered_words(20'000);
  struct Case {
    std::string name;
    pdf_support::RawPage page;
  };
  const Case cases[] = {
      {"three-copies.pdf", {.text = words, .copies = 3}},
      {"four-copies.pdf", {.text = words, .copies = 4}},
      {"larger.pdf", {.text = fewer, .size = 2.5, .line = 400, .copies = 3}},
      // 16,000 characters shown, and the whole page's 36,000 twice under them.
      {"recognised.pdf", {.text = numbered_words(16'000), .hidden = numbered_words(36'000), .hidden_copies = 2}},
      {"in-a-form.pdf", {.text = fewer, .copies = 3, .in_form = true}},
      // The page's box far up its y axis. (ADensePageIsReadWhole holds the
      // bands to the page's turns.)
      {"higher.pdf", {.text = fewer, .copies = 3, .up = 5'000}},
      {"short.pdf", {.text = numbered_words(2'000), .copies = 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(at(c.name), pdf_support::raw_pdf({c.page}));
    const auto f = read(at(c.name));
    // The words a page shows whole: those no line's end cuts.
    std::string shown;
    for (const std::string* text : {&c.page.text, &c.page.hidden})
      for (size_t k = 0; k < text->size(); k += c.page.line) shown += text->substr(k, c.page.line) + "\n";
    EXPECT_EQ(lacking(numbered_in(shown), numbered_in(f["text"].get<std::string>())), "");
    EXPECT_EQ(f["truncated"], false);
    EXPECT_EQ(f["pagesRead"], nullptr);
  }

  // cairo's own fonts, one of them of two-byte codes: 2,500 words in 50 lines.
  std::vector<std::string> lines;
  std::string all;
  for (int line = 0; line < 50; ++line) {
    std::string text;
    for (int word = 0; word < 50; ++word) text += fmt::format("\u0436{:06} ", line * 50 + word);
    all += text;
    lines.push_back(std::move(text));
  }
  pdf_support::make_bold_pdf(at("cairo.pdf"), lines, 3);
  const auto f = read(at("cairo.pdf"));
  EXPECT_EQ(lacking(numbered_in(all, "\u0436"), numbered_in(f["text"].get<std::string>(), "\u0436")), "");
  EXPECT_EQ(f["truncated"], false);
}

TEST_F(Read, ASqueezedPageComesWholeOrTruncated) {
  // 12 points of Courier squeezed to a tenth of its width: 0.72 point a
  // character, where poppler takes a character within 1.2 points of the
  // same one before it for a copy. 2,500 words in 50 lines.
  const std::string words = numbered_words(20'000);
  struct Case {
    std::string name;
    double squeeze;
    bool whole;  // must come back whole; else whole or truncated
  };
  const Case cases[] = {
      {"tenth.pdf", 10, false},
      {"just-under.pdf", 16, false},
      {"fifth.pdf", 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pdf_support::RawPage page{.text = words, .size = 12, .line = 400, .squeeze = c.squeeze};
    write_file(at(c.name), pdf_support::raw_pdf({page}));
    const auto f = read(at(c.name));
    std::string shown;
    for (size_t k = 0; k < words.size(); k += page.line) shown += words.substr(k, page.line) + "\n";
    const std::string missing = lacking(numbered_in(shown), numbered_in(f["text"].get<std::string>()));
    if (c.whole) {
      EXPECT_EQ(missing, "");
      EXPECT_EQ(f["truncated"], false);
    } else if (!missing.empty()) {
      EXPECT_EQ(f["truncated"], true) << missing;
      EXPECT_EQ(f["pagesRead"], 1);
    }
  }
}

TEST_F(Read, APdfPastItsBudgetStopsWhereTheBudgetRanOut) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Each read takes a second of processor time on a clock of the test's own.
  auto cpu = std::make_shared<std::atomic<int64_t>>(0);
  const auto clock = [cpu] { return nanoseconds(cpu->load()); };
  const auto read_costs = [cpu] { *cpu += nanoseconds(seconds(1)).count(); };
  const pdf_support::RawPage dense{numbered_words(100'000)};
  struct Case {
    std::string name;
    std::vector<pdf_support::RawPage> pages;
    platform::pdf_budget::Budget budget;
    uint64_t looked;
    std::string last, unread;  // the last page's text read, the first one's not
  };
  const Case cases[] = {
      {"reads.pdf",
       {{"page one"}, {"page two"}, {"page three"}, {"page four"}},
       {.reads = 3},
       3,
       "page three",
       "page four"},
      // Past 2.5 s, at the end of the third read: no fourth begins.
      {"time.pdf",
       {{"page one"}, {"page two"}, {"page three"}, {"page four"}},
       {.cpu = nanoseconds(seconds(5)) / 2, .cpu_time = clock, .on_read = read_costs},
       3,
       "page three",
       "page four"},
      // The dense page is read once, then looked at for a blank line to
      // split it at, and no band of it is read.
      {"bands.pdf", {{"page one"}, dense, {"page three"}}, {.reads = 4}, 2, "w000000", "page three"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(at(c.name), pdf_support::raw_pdf(c.pages));
    const platform::stand_in::ScopedPdfBudget budget(c.budget);
    const auto f = read(at(c.name));
    const std::string text = f["text"];
    EXPECT_EQ(f["pages"], c.pages.size());
    EXPECT_EQ(f["truncated"], true);
    EXPECT_EQ(f["pagesRead"], c.looked);
    EXPECT_NE(text.find("page one"), std::string::npos) << text;
    EXPECT_NE(text.find(c.last), std::string::npos);
    EXPECT_EQ(text.find(c.unread), std::string::npos);
  }
}

// A page counts as read when a read of it began, whatever that gave. The
// budget's clock moves on each time it is looked at, as a real one moves
// between two looks: before a page's first read too, while the page is made
// and what it draws is counted, which is where a page of heavy drawing spends
// the rest of the budget. Each budget is tried, so that it runs out at every
// point of the reading of a page in turn.
TEST_F(Read, APageCountsAsReadWhenAReadOfItBegan) {
  using std::chrono::nanoseconds;
  std::vector<pdf_support::RawPage> pages;
  for (int i = 1; i <= 12; ++i) pages.push_back({fmt::format("page{:02}", i)});
  write_file(at("twelve.pdf"), pdf_support::raw_pdf(pages));
  // Under two looks not even the first page is read.
  for (int64_t looks = 2; looks <= 30; ++looks) {
    SCOPED_TRACE(fmt::format("a budget of {} looks at the clock", looks));
    auto clock = std::make_shared<std::atomic<int64_t>>(0);
    auto begun = std::make_shared<std::atomic<uint64_t>>(0);
    const platform::stand_in::ScopedPdfBudget budget({.cpu = nanoseconds(looks),
                                                      .cpu_time = [clock] { return nanoseconds(++*clock); },
                                                      .on_read = [begun] { ++*begun; }});
    const auto f = read(at("twelve.pdf"));
    const std::string text = f["text"];
    // One read a page: the reads that began are the pages begun.
    const uint64_t read_pages = begun->load();
    EXPECT_EQ(f["pages"], 12);
    EXPECT_EQ(f["truncated"], read_pages < 12);
    EXPECT_EQ(f["pagesRead"], read_pages < 12 ? tk::Json(read_pages) : tk::Json(nullptr));
    for (uint64_t i = 1; i <= 12; ++i)
      EXPECT_EQ(text.find(fmt::format("page{:02}", i)) != std::string::npos, i <= read_pages) << "page " << i;
  }
}

}  // namespace
