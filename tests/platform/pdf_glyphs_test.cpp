// The count of what a PDF page draws, against what poppler's text output
// meets on the same pages: every copy, through forms and annotations, tiny as
// poppler takes it, at the heights the page shows it, and no count where the
// page draws more than the count follows.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf_support.h"
#include "platform/linux/pdf_glyphs.h"
#include "platform/linux/stand_in/pdf.h"
#include "platform/pdf.h"

namespace {

using pdf_support::raw_objects;
using pdf_support::raw_stream;

// Objects 1 to 8 of every PDF here; the page's content is object 4, what
// else a case needs goes from 9 on.
std::string pdf(const std::string& content, const std::string& more_resources = "",
                const std::vector<std::string>& more = {}, const std::string& page_extra = "") {
  std::string widths;
  for (int c = 32; c <= 126; ++c) widths += "600 ";
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /C 5 0 R /W 6 0 R /U 7 0 R >> " +
          more_resources + " >> /Contents 4 0 R " + page_extra + " >>",
      raw_stream("", content),
      // Courier with no widths of its own: poppler's are not known here.
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
      // Courier with its widths.
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /FirstChar 32 /LastChar 126 /Widths [" + widths + "] >>",
      // Two bytes a code, as cairo writes what Latin-1 lacks.
      "<< /Type /Font /Subtype /Type0 /BaseFont /Mono /Encoding /Identity-H /DescendantFonts [8 0 R] >>",
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Mono /DW 600 "
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> >>",
  };
  objs.insert(objs.end(), more.begin(), more.end());
  return raw_objects(objs);
}

std::string form(const std::string& content, const std::string& resources = "<< /Font << /C 5 0 R >> >>") {
  return raw_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources " + resources, content);
}

std::optional<platform::pdf_glyphs::Tiny> count(const std::string& bytes) {
  platform::pdf_glyphs::Pages pages(bytes);
  EXPECT_EQ(pages.count(), 1u);
  return pages.tiny(0);
}

// A chain of `depth` forms, from object 9, each drawing the next `times`
// times; the last shows four characters.
std::vector<std::string> chain(int depth, int times) {
  std::vector<std::string> forms;
  for (int k = 0; k < depth; ++k) {
    if (k + 1 == depth) {
      forms.push_back(form("BT /C 1 Tf 5 700 Td (abcd) Tj ET"));
      break;
    }
    std::string draws;
    for (int t = 0; t < times; ++t) draws += "/X Do ";
    forms.push_back(form(draws, "<< /XObject << /X " + std::to_string(10 + k) + " 0 R >> >>"));
  }
  return forms;
}

TEST(PdfGlyphs, EveryCodeShownIsCountedAsPopplerMeetsIt) {
  struct Case {
    std::string name, content, resources;
    std::vector<std::string> more;
    uint64_t tiny;
  };
  const Case cases[] = {
      // Copies a hair apart, spaces included.
      {"copies", "BT /C 1 Tf 1 0 0 1 5 700 Tm (abc def) Tj 1 0 0 1 5.02 700 Tm (abc def) Tj ET", "", {}, 14},
      {"invisible", "BT /C 1 Tf 3 Tr 5 700 Td (abcd) Tj ET", "", {}, 4},
      {"lines", "BT /C 1 Tf 2 TL 5 700 Td (ab) ' (cd) ' 1 2 (ef) \" T* [(gh) -300 (ij)] TJ ET", "", {}, 10},
      // Tiny is an advance under 3 points: 600/1000 of 4 points is, of 6 is not,
      // nor 4 points stretched twice as wide; 6 points shrunk by half is.
      {"advance",
       "BT /W 4 Tf 5 700 Td (ab) Tj /W 6 Tf (cdefg) Tj /W 4 Tf 200 Tz (hi) Tj 100 Tz ET "
       "q 0.5 0 0 0.5 0 0 cm BT /W 6 Tf 5 700 Td (jkl) Tj ET Q",
       "",
       {},
       5},
      {"two-byte codes", "BT /U 1 Tf 5 700 Td <0041004200430044> Tj ET", "", {}, 4},
      // Forms: each time they are drawn, but not inside themselves.
      {"form thrice",
       "/X Do /X Do q 1 0 0 1 0.02 0 cm /X Do Q",
       "/XObject << /X 9 0 R >>",
       {form("BT /C 1 Tf 5 700 Td (abcd) Tj ET")},
       12},
      {"form inside itself",
       "/X Do",
       "/XObject << /X 9 0 R >>",
       {form("BT /C 1 Tf 5 700 Td (abcd) Tj ET /X Do", "<< /Font << /C 5 0 R >> /XObject << /X 9 0 R >> >>")},
       4},
      {"forms 100 deep", "/X Do", "/XObject << /X 9 0 R >>", chain(100, 1), 4},
      {"forms 101 deep", "/X Do", "/XObject << /X 9 0 R >>", chain(101, 1), 0},
      // A font set through a graphics state.
      {"font of a state", "/G gs BT 5 700 Td (abcd) Tj ET", "/ExtGState << /G << /Font [5 0 R 1] >> >>", {}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tiny = count(pdf(c.content, c.resources, c.more));
    ASSERT_TRUE(tiny.has_value());
    EXPECT_EQ(tiny->total(), c.tiny);
  }
}

TEST(PdfGlyphs, CharactersStandWhereThePageShowsThem) {
  // Two lines near the top of the page, one near its bottom.
  const auto lines = count(pdf("BT /C 1 Tf 5 700 Td (abcd) Tj 0 -1.2 Td (efgh) Tj 0 -600 Td (ij) Tj ET"));
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->between(690, 710), 8u);
  EXPECT_EQ(lines->between(699.5, 700.5), 4u);
  EXPECT_EQ(lines->between(98, 99), 2u);
  EXPECT_EQ(lines->between(200, 600), 0u);
  EXPECT_EQ(lines->anywhere, 0u);

  // A line turned to run up the page, 0.6 point a character: characters of
  // known width stand each at its own height.
  const auto up = count(pdf("q 0 1 -1 0 300 100 cm BT /W 1 Tf (abcdefghij) Tj ET Q"));
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->total(), 10u);
  EXPECT_EQ(up->anywhere, 0u);
  EXPECT_LE(up->between(100, 101), 3u);
  EXPECT_EQ(up->between(100, 107), 10u);
  EXPECT_EQ(up->between(110, 300), 0u);
  // Of unknown width, where the line's characters stand is not known.
  const auto unknown = count(pdf("q 0 1 -1 0 300 100 cm BT /C 1 Tf (abcdefghij) Tj ET Q"));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->between(600, 700), 10u);

  // An annotation's appearance: all of it, anywhere.
  const auto noted = count(pdf("", "", {form("BT /C 20 Tf 5 700 Td (abcd) Tj ET")},
                               "/Annots [<< /Type /Annot /Subtype /FreeText /Rect [0 0 10 10] /AP << /N 9 0 R >> >>]"));
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(noted->anywhere, 4u);
}

// A tiling pattern is drawn once a tile: text in one cannot be counted.
const std::string kTextPattern = raw_stream(
    "/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1 1] /XStep 1 /YStep 1 "
    "/Resources << /Font << /C 5 0 R >> >>",
    "BT /C 1 Tf (a) Tj ET");

TEST(PdfGlyphs, AShortContentThatDrawsFormsCountsThemEachTime) {
  // 100 characters drawn four times by 24 bytes of content; in a tiling
  // pattern, more than can be counted.
  const std::string hundred = "BT /C 1 Tf 5 700 Td (" + std::string(100, 'a') + ") Tj ET";
  struct Case {
    std::string name, content, resources;
    std::vector<std::string> more;
    std::optional<uint64_t> tiny;
  };
  const Case cases[] = {
      {"form", "/X Do /X Do /X Do /X Do", "/XObject << /X 9 0 R >>", {form(hundred)}, 400},
      {"soft mask",
       "/M gs /M gs /M gs /M gs",
       "/ExtGState << /M << /SMask << /S /Alpha /G 9 0 R >> >> >>",
       {form(hundred)},
       400},
      {"pattern", "/Pattern cs /P scn 0 0 9 9 re f", "/Pattern << /P 9 0 R >>", {kTextPattern}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tiny = count(pdf(c.content, c.resources, c.more));
    EXPECT_EQ(tiny.has_value(), c.tiny.has_value());
    if (tiny && c.tiny) {
      EXPECT_EQ(tiny->total(), *c.tiny);
    }
  }
}

TEST(PdfGlyphs, APageThatDrawsMoreThanTheCountFollowsIsNotCounted) {
  struct Case {
    std::string name, content, resources;
    std::vector<std::string> more;
  };
  const Case cases[] = {
      // Forms drawing the next twice, 40 deep: 2^39 times four characters.
      {"doubling forms", "/X Do", "/XObject << /X 9 0 R >>", chain(40, 2)},
      {"text in a pattern", "/Pattern cs /P scn 0 0 612 792 re f", "/Pattern << /P 9 0 R >>", {kTextPattern}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(count(pdf(c.content, c.resources, c.more)).has_value());
  }
}

TEST(PdfGlyphs, APageNotCountedIsReadButNotVouchedFor) {
  const std::string words = "BT /C 10 Tf 5 700 Td (a short page) Tj ET ";
  for (const bool pattern : {false, true}) {
    SCOPED_TRACE(pattern ? "with text in a pattern" : "plain");
    const auto doc = platform::pdf::open(
        pdf(words + (pattern ? "/Pattern cs /P scn 0 0 10 10 re f" : ""), "/Pattern << /P 9 0 R >>", {kTextPattern}));
    ASSERT_NE(doc, nullptr);
    const auto page = platform::pdf::page_text(*doc, 0, 150'000);
    ASSERT_TRUE(page.has_value());
    EXPECT_NE(page->text.find("a short page"), std::string::npos) << page->text;
    EXPECT_EQ(page->whole, !pattern);
  }
}

// The text without its white space.
std::string squeezed(std::string_view text) {
  std::string out;
  for (const char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

TEST(PdfGlyphs, CharactersSqueezedOntoTheSameOneAreSeenWherePopplerDropsThem) {
  // poppler takes a character that stands within a tenth of the font size of
  // the same one before it, in a run of such close ones, for a copy drawn
  // over it, and drops it. 12 points of Courier advance 7.2 a character.
  const std::string squeezed_words = "5 700 Td (w000000 w000001) Tj ET";
  const std::string helvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  const std::string as_helvetica = "/ExtGState << /H << /Font [9 0 R 12] >> >>";
  struct Case {
    std::string name, content, resources;
    std::vector<std::string> more;
    std::string page_extra, shown;
    bool drops;
  };
  const Case cases[] = {
      {"a tenth as wide", "BT /C 12 Tf 10 Tz " + squeezed_words, "", {}, "", "w000000w000001", true},
      {"of widths of its own", "BT /W 12 Tf 10 Tz " + squeezed_words, "", {}, "", "w000000w000001", true},
      {"of two-byte codes", "BT /U 12 Tf 10 Tz 5 700 Td <0077003000300030> Tj ET", "", {}, "", "w000", true},
      {"of Helvetica, whose widths are not known",
       "/H gs BT 10 Tz " + squeezed_words,
       as_helvetica,
       {helvetica},
       "",
       "w000000w000001",
       true},
      {"squeezed by the text matrix",
       "BT /C 12 Tf 0.1 0 0 1 5 700 Tm (w000000 w000001) Tj ET",
       "",
       {},
       "",
       "w000000w000001",
       true},
      {"turned a quarter",
       "q 0 1 -1 0 300 100 cm BT /C 12 Tf 10 Tz (w000000 w000001) Tj ET Q",
       "",
       {},
       "",
       "w000000w000001",
       true},
      {"the same one two before", "BT /C 12 Tf 5 Tz 5 700 Td (0a0b0c) Tj ET", "", {}, "", "0a0b0c", true},
      {"across a space", "BT /C 12 Tf 5 Tz 5 700 Td (a a) Tj ET", "", {}, "", "aa", true},
      {"in a form",
       "/X Do",
       "/XObject << /X 9 0 R >>",
       {form("BT /C 12 Tf 10 Tz " + squeezed_words)},
       "",
       "w000000w000001",
       true},
      {"in an annotation",
       "",
       "",
       {form("BT /C 12 Tf 10 Tz " + squeezed_words)},
       "/Annots [<< /Type /Annot /Subtype /FreeText /Rect [0 0 612 792] /AP << /N 9 0 R >> >>]",
       "w000000w000001",
       true},
      // Close, but not as close as poppler takes for a copy.
      {"a fifth as wide", "BT /C 12 Tf 20 Tz " + squeezed_words, "", {}, "", "w000000w000001", false},
      {"tracked tight", "BT /C 12 Tf -1 Tc " + squeezed_words, "", {}, "", "w000000w000001", false},
      {"turned a quarter, not squeezed",
       "q 0 1 -1 0 300 100 cm BT /C 12 Tf (w000000 w000001) Tj ET Q",
       "",
       {},
       "",
       "w000000w000001",
       false},
      {"double letters of Helvetica",
       "/H gs BT 5 700 Td (committee balloon) Tj ET",
       as_helvetica,
       {helvetica},
       "",
       "committeeballoon",
       false},
      // Copies a hair apart are what poppler means to drop.
      {"a line drawn twice",
       "BT /C 1 Tf 1 0 0 1 5 700 Tm (abc def) Tj 1 0 0 1 5.02 700 Tm (abc def) Tj ET",
       "",
       {},
       "",
       "abcdef",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = pdf(c.content, c.resources, c.more, c.page_extra);
    const auto tiny = count(bytes);
    ASSERT_TRUE(tiny.has_value());
    EXPECT_EQ(tiny->merged, c.drops);
    // What poppler gives: short where the count says it drops characters.
    const auto doc = platform::pdf::open(bytes);
    ASSERT_NE(doc, nullptr);
    const auto page = platform::pdf::page_text(*doc, 0, 150'000);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(squeezed(page->text) != c.shown, c.drops) << page->text;
    EXPECT_EQ(page->whole, !c.drops);
  }
}

TEST(PdfGlyphs, APageNoBandCanVouchForIsReadOnce) {
  // 30,000 characters of one point, in lines of 500: more than a read of a
  // page that is not counted may give whole.
  std::string lines;
  for (int line = 0; line < 60; ++line) lines += "(" + std::string(500, 'a' + line % 26) + ") Tj T* ";
  // 60,000 turned 30 degrees, of unknown width: where each stands is not known.
  std::string turned;
  for (int line = 0; line < 120; ++line) turned += "(" + std::string(500, 'a' + line % 26) + ") Tj T* ";
  struct Case {
    std::string name, content;
  };
  const Case cases[] = {
      {"not counted: text in a tiling pattern",
       "BT /C 1 Tf 1.2 TL 5 780 Td " + lines + "ET /Pattern cs /P scn 0 0 10 10 re f"},
      {"turned", "BT /C 1 Tf 1.2 TL 0.866 0.5 -0.5 0.866 5 300 Tm " + turned + "ET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    const platform::stand_in::ScopedPdfBudget budget({.on_read = [&reads] { ++reads; }});
    const auto doc = platform::pdf::open(pdf(c.content, "/Pattern << /P 9 0 R >>", {kTextPattern}));
    ASSERT_NE(doc, nullptr);
    const auto page = platform::pdf::page_text(*doc, 0, 150'000);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(reads, 1);
    EXPECT_FALSE(page->whole);
    EXPECT_NE(page->text.find("aaaa"), std::string::npos);
  }
}

}  // namespace
