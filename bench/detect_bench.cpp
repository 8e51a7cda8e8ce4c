// What one copied text costs the data detectors: detect::detect on 4,000
// characters of mixed text (English and French prose, CJK, emoji, phone
// numbers, links, an e-mail address), and the detector and the tagger apart.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/data_detector.h"
#include "screen/detect.h"
#include "util/text.h"

namespace {

std::string mixed_text(size_t scalars) {
  const std::string snippets[] = {
      "Meeting moved to Thursday; call +1 415-555-0132 if you are late. ",
      "Le dossier est sur https://example.com/docs/rapport?id=42, merci de le relire avant midi. ",
      "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89 ",
      "会议改到星期四下午三点，请准时参加。",
      "Write to jean.dupont@example.fr or ring +44 20 7946 0958. ",
      "The quick brown fox jumps over the lazy dog while the rain keeps falling on the town. ",
      "Voir aussi www.example.org/page (section 3). ",
  };
  std::string text;
  for (size_t i = 0; velk::text::scalar_count(text) < scalars; ++i) text += snippets[i % std::size(snippets)];
  return std::string(velk::text::first_scalars(text, scalars));
}

void BM_Detect(benchmark::State& state) {
  const std::string text = mixed_text(static_cast<size_t>(state.range(0)));
  size_t found = 0;
  for (auto _ : state) {
    auto j = detect::detect(text);
    found = j["found"].size();
    benchmark::DoNotOptimize(j);
  }
  state.counters["found"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
// 4,000 characters, and a text 2.5 times longer of which only as much is read.
BENCHMARK(BM_Detect)->Arg(4000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_DetectorOnly(benchmark::State& state) {
  const std::string text = mixed_text(4000);
  for (auto _ : state) benchmark::DoNotOptimize(platform::detect_data(text));
}
BENCHMARK(BM_DetectorOnly)->Unit(benchmark::kMicrosecond);

void BM_TaggerOnly(benchmark::State& state) {
  const std::string text = mixed_text(4000);
  for (auto _ : state) benchmark::DoNotOptimize(platform::dominant_language(text));
}
BENCHMARK(BM_TaggerOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
