#pragma once
// The characters a PDF page draws, counted from its content as qpdf reads it.
// One read of a page by poppler keeps at most 50,000 characters smaller than
// 3 points and drops the rest; it counts every copy of a character drawn over
// itself (as some generators make bold) but gives the copies back once. So
// only what the page draws, not what a read gives, tells a cut read from a
// short one. poppler also drops a character it takes for a copy of one just
// before it, which text squeezed tight enough (a small horizontal scale)
// makes of distinct characters: the count says where that may happen.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::pdf_glyphs {

// How many tiny characters one read of poppler keeps; it drops the rest.
inline constexpr uint64_t kMostKept = 50'000;

// Characters under 3 points both along and across their line: poppler's tiny ones.
struct Tiny {
  // Characters between two heights of the page's default user space (its y
  // axis, in points), both included.
  struct Run {
    double low = 0;
    double high = 0;
    uint64_t count = 0;
  };
  std::vector<Run> runs;
  // Characters whose height the count does not follow (those of annotations
  // and soft masks, and text running up or down the page past a character of
  // unknown width): they may be anywhere.
  uint64_t anywhere = 0;
  // Some character stands so close to the same one a little before it that
  // poppler may take it for a copy and drop it: no read gives the page whole.
  bool merged = false;

  // At most how many of them a read of the page meets that keeps what lies
  // between heights `low` and `high`.
  uint64_t between(double low, double high) const;
  uint64_t total() const;
};

// A PDF's pages as qpdf reads them.
class Pages {
 public:
  // `bytes` must outlive this.
  explicit Pages(std::string_view bytes);
  ~Pages();
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  // How many pages qpdf finds: none when it cannot read the PDF.
  size_t count() const;
  // The tiny characters page `index` draws; nothing when they cannot be
  // counted: the page cannot be read, or it draws more, deeper or in ways
  // (text in a tiling pattern) than the count follows.
  std::optional<Tiny> tiny(size_t index);

 private:
  class Reader;
  std::unique_ptr<Reader> reader_;
};

}  // namespace platform::pdf_glyphs
