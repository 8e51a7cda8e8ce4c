#pragma once
// PDFs made in the tests: pages of text drawn with cairo, a scan (a page
// with a picture and no text), one locked with a password through qpdf, and
// broken ones written by hand.
#include <cairo-pdf.h>
#include <cairo.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace pdf_support {

// One page per text, drawn in lines of at most 1000 characters.
inline void make_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "monospace", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 0.5);
  for (const auto& text : pages) {
    double y = 10;
    for (size_t i = 0; i < text.size(); i += 1000) {
      cairo_move_to(cr, 10, y);
      cairo_show_text(cr, text.substr(i, 1000).c_str());
      y += 3;
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

// One page of lines drawn by cairo in its monospace font of one point, each
// line `copies` times, each copy 0.02 point right of the one before. cairo
// writes characters outside Latin-1 in fonts of two-byte codes.
inline void make_bold_pdf(const std::filesystem::path& path, const std::vector<std::string>& lines, int copies) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "monospace", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 1);
  double y = 10;
  for (const auto& line : lines) {
    for (int c = 0; c < copies; ++c) {
      cairo_move_to(cr, 10 + 0.02 * c, y);
      cairo_show_text(cr, line.c_str());
    }
    y += 1.2;
  }
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

// One page of a PDF written by hand: its text in Courier of `size` points, in
// lines of `line` characters from the page's top down.
struct RawPage {
  std::string text;
  double size = 1;
  size_t line = 500;
  int turn = 0;  // degrees clockwise, as the page shows
  // Each line drawn this many times, each copy a fiftieth of the size (0.02
  // point of 1-point text) right of the one before, as some generators make
  // bold.
  int copies = 1;
  // Drawn after `text`, invisibly (as a scan's recognised text under its
  // picture), in lines from the same top.
  std::string hidden;
  int hidden_copies = 1;
  // The text drawn in a form, which the page draws.
  bool in_form = false;
  // The lines follow one another along one baseline.
  bool one_line = false;
  // The page, and its text, this far up the page's y axis.
  double up = 0;
  // The horizontal scale of the text, in percent: below 100 it is squeezed.
  double squeeze = 100;
};

// The content that draws `text` as `page` says, `copies` times, in text
// rendering mode `mode` (3: invisible).
inline std::string raw_lines(const RawPage& page, const std::string& text, int copies, int mode) {
  std::string s = "BT /F1 " + std::to_string(page.size) + " Tf " + std::to_string(mode) + " Tr\n";
  if (page.squeeze != 100) s += std::to_string(page.squeeze) + " Tz\n";
  double x = 5, y = 780 + page.up - 1.2 * page.size;
  for (size_t k = 0; k < text.size(); k += page.line) {
    for (int c = 0; c < copies; ++c)
      s += "1 0 0 1 " + std::to_string(x + 0.02 * page.size * c) + " " + std::to_string(y) + " Tm (" +
           text.substr(k, page.line) + ") Tj\n";
    // Courier is 0.6 of its size wide.
    (page.one_line ? x : y) +=
        page.one_line ? 0.6 * page.size * page.squeeze / 100 * static_cast<double>(page.line) : -1.2 * page.size;
  }
  return s + "ET\n";
}

inline std::string raw_stream(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A PDF of the numbered objects given, from 1, the first its catalog.
inline std::string raw_objects(const std::vector<std::string>& objs) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> at;
  for (size_t i = 0; i < objs.size(); ++i) {
    at.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t a : at) {
    char b[32];
    std::snprintf(b, sizeof b, "%010zu 00000 n \n", a);
    out += b;
  }
  out += "trailer << /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return out;
}

// A PDF written by hand, its pages as given. Characters under 3 points are
// tiny to poppler, which reads at most 50,000 of them in one go.
inline std::string raw_pdf(const std::vector<RawPage>& pages) {
  std::vector<std::string> objs;
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 3 * i) + " 0 R ";
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    const RawPage& page = pages[i];
    const std::string form = std::to_string(6 + 3 * i) + " 0 R";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 " + std::to_string(page.up) + " 612 " +
                   std::to_string(792 + page.up) + "] /Rotate " + std::to_string(page.turn) +
                   " /Resources << /Font << /F1 3 0 R >> /XObject << /X " + form + " >> >> /Contents " +
                   std::to_string(5 + 3 * i) + " 0 R >>");
    std::string s = page.in_form ? "/X Do\n" : raw_lines(page, page.text, page.copies, 0);
    if (!page.hidden.empty()) s += raw_lines(page, page.hidden, page.hidden_copies, 3);
    objs.push_back(raw_stream("", s));
    objs.push_back(raw_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 " + std::to_string(792 + page.up) +
                                  "] /Resources << /Font << /F1 3 0 R >> >>",
                              page.in_form ? raw_lines(page, page.text, page.copies, 0) : ""));
  }
  return raw_objects(objs);
}

// One page per text, in lines of 500 characters of Courier at one point, so
// that a page holds many.
inline std::string raw_pdf(const std::vector<std::string>& pages) {
  std::vector<RawPage> raw;
  for (const auto& text : pages) raw.push_back({text});
  return raw_pdf(raw);
}

// A page with a drawn shape and no text, as a scan has.
inline void make_scan(const std::filesystem::path& path) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_rectangle(cr, 50, 50, 300, 400);
  cairo_fill(cr);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

// Through qpdf, in pdf_support.cpp (library velk_pdf_support).
void lock_pdf(const std::filesystem::path& from, const std::filesystem::path& to);
int page_count(const std::filesystem::path& path);

// A PDF whose page tree points back at itself.
inline std::string looped_pdf() {
  return "%PDF-1.4\n"
         "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
         "2 0 obj << /Type /Pages /Kids [2 0 R 3 0 R] /Count 2 >> endobj\n"
         "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >> endobj\n"
         "trailer << /Root 1 0 R >>\n%%EOF\n";
}

}  // namespace pdf_support
