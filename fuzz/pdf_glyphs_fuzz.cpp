// A page's content as a hostile PDF could write it, counted for what it
// draws: the count must answer or give up within its bounds, never crash.
// The input is drawn as the page, as a form the page can draw (inside
// itself too), as a soft mask, a tiling pattern and an annotation, with
// fonts of one and two byte codes, one of an embedded CMap, a Type 3 one
// and one without widths at hand.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pdf_support.h"
#include "platform/linux/pdf_glyphs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pdf_support::raw_stream;
  const std::string content(reinterpret_cast<const char*>(data), size);
  const std::string resources =
      "<< /Font << /C 5 0 R /W 6 0 R /U 7 0 R /M 9 0 R /T 13 0 R /H 14 0 R >> /XObject << /X 11 0 R >> "
      "/ExtGState << /G << /Font [6 0 R 4] >> /S << /SMask << /S /Alpha /G 11 0 R >> >> >> /Pattern << /P 12 0 R >> >>";
  const std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R /AcroForm << /NeedAppearances true >> >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotate 90 /Resources " + resources +
          " /Contents 4 0 R /Annots [<< /Subtype /Widget /Rect [0 0 9 9] /V (field) /AP << /N 11 0 R >> >>] >>",
      raw_stream("", content),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /FirstChar 32 /LastChar 40 /Widths [600 0 -600 1e9 3 600] "
      "/FontDescriptor << /MissingWidth -1e300 >> >>",
      "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [8 0 R] >>",
      "<< /Type /Font /Subtype /CIDFontType2 /DW 500 /W [1 [100 200] 5 9 300 4 4 1 3 [] 70000 80000 5] "
      "/DW2 [880 -1e9] /W2 [1 [-500 300 880] 3 9 -2000 300 880 4 []] >>",
      "<< /Type /Font /Subtype /Type0 /Encoding 10 0 R /DescendantFonts [8 0 R] >>",
      raw_stream("/WMode 1", "1 begincodespacerange <00> <80> <8140> <9FFC> <> <FF> endcodespacerange"),
      raw_stream("/Type /XObject /Subtype /Form /BBox [0 0 9 9] /Matrix [0 1 -1 0 5 5] /Resources " + resources,
                 content),
      raw_stream("/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1 1] /XStep 1 /YStep 1 /Resources " + resources,
                 content),
      "<< /Type /Font /Subtype /Type3 /FontMatrix [0.001 0 0 -0.5 0 0] /FirstChar 97 /LastChar 99 /Widths [500 0 "
      "2e308] /CharProcs << >> /Encoding << /Differences [97 /m /a] >> >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Helvetica /Encoding << /Differences [40 /x 300 /y -5 /z] >> "
      "/FontDescriptor << /Flags 4 >> >>",
  };
  const std::string pdf = pdf_support::raw_objects(objs);  // qpdf reads from it while the pages live
  platform::pdf_glyphs::Pages pages(pdf);
  for (size_t i = 0; i < pages.count(); ++i)
    if (const auto tiny = pages.tiny(i)) (void)tiny->between(0, 792);
  return 0;
}
