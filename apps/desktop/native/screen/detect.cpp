/*
 * Runs the system's data detectors over the start of a text and turns the matches into typed
 * records, then into JSON. detect_records() repairs and shortens the text, cuts each match's words
 * back out of it by UTF-16 offsets, and asks for the main language on its own, so a failed
 * detection doesn't cost the language. found_of() decides which matches have enough to be kept.
 */
#include "screen/detect.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/data_detector.h"
#include "util/text.h"
#include "util/utf16.h"

namespace detect {
namespace {

// The first 4,000 scalar values, invalid bytes replaced. Each of them takes
// at most 4 bytes of the input, so the rest is never decoded.
std::string prefix_of(std::string_view text) {
  // The cut at 16,000 bytes can split a character, but the stray bytes, three at most, come after
  // at least 15,997 others. Those hold 4,000 characters or more, so the resize below removes the
  // damaged end.
  std::string clean = velk::text::utf8_lossy(text.substr(0, kPrefixScalars * 4));
  clean.resize(velk::text::first_scalars(clean, kPrefixScalars).size());
  return clean;
}

// What the platform hands back is made valid UTF-8 before it goes anywhere.
std::optional<std::string> clean(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return velk::text::utf8_lossy(*s);
}

// A date without a time and a link without a URL are dropped, while a missing phone number falls
// back to the matched words.
std::optional<Found> found_of(const platform::DetectorMatch& m, std::string text) {
  switch (m.type) {
    case platform::kMatchDate:
      if (!m.date) return std::nullopt;
      // Seconds become milliseconds: 1.5 is stored as 1500.
      return Date{std::move(text), *m.date * 1000};
    case platform::kMatchAddress: return Address{std::move(text)};
    case platform::kMatchLink:
      if (!m.url) return std::nullopt;
      return Link{std::move(text), velk::text::utf8_lossy(*m.url)};
    case platform::kMatchPhoneNumber: {
      // Built before `text` is moved from, since it may have to be a copy of it.
      std::string number = m.phone_number ? velk::text::utf8_lossy(*m.phone_number) : text;
      return Phone{std::move(text), std::move(number)};
    }
    case platform::kMatchTransit: return Flight{std::move(text), clean(m.airline), clean(m.flight)};
    default: return std::nullopt;
  }
}

}  // namespace

Detected detect_records(std::string_view text) {
  Detected detected;
  const std::string prefix = prefix_of(text);
  if (velk::text::trim(prefix).empty()) return detected;

  // Match ranges count UTF-16 units, so the words are cut from a copy in that form. An emoji
  // outside the basic plane is 2 units there but 4 bytes in UTF-8.
  const std::u16string units = velk::utf16::from_utf8(prefix);
  const uint64_t size = units.size();
  if (auto matches = platform::detect_data(prefix)) {
    for (const auto& m : *matches) {
      // Counts the records kept, so matches that were dropped don't use up the six places.
      if (detected.found.size() == kMaxFound) break;
      const uint64_t start = std::min(m.location, size);
      // Held within the text, with the sum stopped at the maximum before it could wrap. For 10
      // units, location 8 and length 5 end at 10; location 12 gives an empty range, which is
      // skipped below.
      const uint64_t end =
          std::min(m.length > std::numeric_limits<uint64_t>::max() - start ? std::numeric_limits<uint64_t>::max()
                                                                           : start + m.length,
                   size);
      const std::string words = velk::utf16::to_utf8(std::u16string_view(units).substr(start, end - start));
      const std::string_view trimmed = velk::text::trim(words);
      if (trimmed.empty()) continue;
      if (auto found = found_of(m, std::string(trimmed))) detected.found.push_back(std::move(*found));
    }
  }

  auto tag = platform::dominant_language(prefix);
  // "und" is the standard tag for an undetermined language and is treated like no answer.
  if (tag && !tag->empty() && *tag != "und") detected.language = velk::text::utf8_lossy(*tag);
  return detected;
}

void to_json(tk::Json& j, const Found& found) {
  j = tk::Json::object();
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Date>) {
          j["kind"] = "date";
          j["text"] = f.text;
          j["at"] = f.at;
        } else if constexpr (std::is_same_v<T, Flight>) {
          j["kind"] = "flight";
          j["text"] = f.text;
          j["airline"] = tk::or_null(f.airline);
          j["flight"] = tk::or_null(f.flight);
        } else if constexpr (std::is_same_v<T, Phone>) {
          j["kind"] = "phone";
          j["text"] = f.text;
          j["number"] = f.number;
        } else if constexpr (std::is_same_v<T, Link>) {
          j["kind"] = "link";
          j["text"] = f.text;
          j["url"] = f.url;
        } else {
          // Reached by whatever alternative has no branch above, today only Address; a new kind in
          // Found needs its own branch or it is labelled an address.
          j["kind"] = "address";
          j["text"] = f.text;
        }
      },
      found);
}

void to_json(tk::Json& j, const Detected& detected) {
  tk::Json found = tk::Json::array();
  for (const auto& f : detected.found) found.push_back(tk::Json(f));
  j = tk::Json::object();
  j["found"] = std::move(found);
  j["language"] = tk::or_null(detected.language);
}

tk::Json detect(std::string_view text) { return tk::Json(detect_records(text)); }

}  // namespace detect
