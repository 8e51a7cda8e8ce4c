// libphonenumber and CLD2, for the data detectors.
#include "platform/linux/detector_libraries.h"

#include <cstdio>  // compact_lang_det.h uses FILE without including it

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>
#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>

#include <climits>

namespace platform::detector_libraries {

// Collects the matches that pass the VALID check. INT_MAX tries keeps the matcher from giving up
// after a run of invalid candidates, so a long text is searched to its end. A text without numbers
// gives an empty vector, not nothing.
std::optional<std::vector<PhoneNumber>> phone_numbers(std::string_view text, const std::string& region) {
  using i18n::phonenumbers::PhoneNumberMatch;
  using i18n::phonenumbers::PhoneNumberMatcher;
  using i18n::phonenumbers::PhoneNumberUtil;
  // The utility is a process-wide singleton, safe to share between threads;
  // a matcher holds one search's state.
  PhoneNumberMatcher matcher(*PhoneNumberUtil::GetInstance(), std::string(text), region, PhoneNumberMatcher::VALID,
                             INT_MAX);
  std::vector<PhoneNumber> numbers;
  while (matcher.HasNext()) {
    PhoneNumberMatch found;
    if (!matcher.Next(&found)) break;
    // A negative start would turn into a huge offset in the cast to size_t.
    if (found.start() < 0) continue;
    numbers.push_back({static_cast<size_t>(found.start()), found.raw_string()});
  }
  return numbers;
}

std::optional<std::string> language(std::string_view text) {
  // No hints are given, so the text alone decides.
  CLD2::CLDHints hints{nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
  CLD2::Language top3[3];
  int percent3[3];
  double scores3[3];
  int text_bytes = 0, valid_prefix = 0;
  bool reliable = false;
  // The text goes in by pointer and length, so it need not end in a NUL. This variant checks the
  // UTF-8 as it goes and gives the unknown language for ill-formed text.
  const CLD2::Language found =
      CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), static_cast<int>(text.size()), true, &hints, 0, top3,
                                              percent3, scores3, nullptr, &text_bytes, &reliable, &valid_prefix);
  const char* code = CLD2::LanguageCode(found);
  // A std::string cannot be built from a null pointer.
  return std::string(code == nullptr ? "" : code);
}

}  // namespace platform::detector_libraries
