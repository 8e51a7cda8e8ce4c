/*
 * Pins down how text is clipped, counted, trimmed and rid of a half-written last character, how
 * the home folder is taken from HOME, and how work sent off the main thread reports back. The text
 * and home tests loop over tables of input and expected answer. The last test sends work through
 * two wrappers on one tk::Runtime and blocks on a promise until the callback has delivered the
 * Result, be it a value, an error or the account of an exception.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/helpers.h"
#include "common/off_main.h"
#include "util/text.h"

using velk::Err;
using velk::Result;

namespace {

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before anything is set, since setenv and unsetenv may
  // invalidate what getenv returned. A variable that was unset leaves old_ empty, and the
  // destructor then unsets it again.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // A bare pointer, read again by the destructor, so the name must outlive the object; a literal
  // does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

// The limit counts the text kept, and the ellipsis comes on top of it: "abcdef" at 3 gives four
// characters. Blank text at 0 stays empty, as trimming leaves nothing to cut.
TEST(Clip, TrimsThenCutsByCharactersWithAnEllipsis) {
  struct Case {
    std::string text;
    size_t max;
    std::string clipped;
  } cases[] = {
      {"  hello  ", 10, "hello"},
      {"abcdef", 3, "abc\u2026"},
      {"abc", 3, "abc"},
      {"a b c", 2, "a \u2026"},  // the cut is not trimmed again
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},
      {"xyz", 0, "\u2026"},
      {" \t\n ", 0, ""},
      {"", 5, ""},
      // Every White_Space character, on both sides; U+200B and U+FEFF are not White_Space.
      {"\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000x\u3000\u00a0", 5, "x"},
      {"\u200bx\ufeff", 5, "\u200bx\ufeff"},
      {"\U0001F600\U0001F600\U0001F600", 1, "\U0001F600\u2026"},  // a 4-byte character is never split
  };
  for (const auto& c : cases) EXPECT_EQ(actions::clip(c.text, c.max), c.clipped) << c.text << " / " << c.max;
}

TEST(TextHelpers, CountAndCutInScalarValuesAndDropACutTail) {
  using namespace velk::text;
  EXPECT_EQ(scalar_count("a\u00e9\u20ac\U0001F600"), 4u);
  // The literal is split because a hex escape takes in as many hex digits as follow it, and b is
  // one.
  EXPECT_EQ(scalar_count("a\xFF"
                         "b"),
            3u);  // an invalid byte counts as the one it becomes
  EXPECT_EQ(first_scalars("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
  EXPECT_EQ(first_scalars("ab", 5), "ab");
  EXPECT_EQ(trim("\xFF "), "\xFF");
  EXPECT_EQ(trim(" \u3000"), "");

  struct Case {
    std::string in, out;
  } cases[] = {
      {"ab\xC3", "ab"},
      {"ab\xE2\x82", "ab"},
      {"ab\xF0\x9F\x98", "ab"},
      {"ab\xC3\xA9", "ab\xC3\xA9"},
      {"ab\xFF", "ab\xFF"},          // not a cut sequence: left for replacement
      {"ab\xE0\x80", "ab\xE0\x80"},  // never the start of a valid one
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_cut_tail(c.in), c.out) << c.in;
}

TEST(Home, AnAbsoluteHomeAsItIsAndOtherwiseTheSentence) {
  const std::string missing = "this Mac has no home folder set";
  struct Case {
    std::optional<std::string> value;
    std::string answer;
  } cases[] = {
      {"/no/such/folder", "/no/such/folder"},
      {"/Users/velk/../velk/", "/Users/velk/../velk/"},  // not canonicalised
      {"relative/home", missing},
      {"", missing},
      {std::nullopt, missing},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so HOME is back to its old value before the next one starts.
    ScopedEnv env("HOME", c.value);
    auto home = actions::home();
    EXPECT_EQ(home.ok() ? home.value() : home.error(), c.answer) << c.value.value_or("(unset)");
  }
}

namespace {

// One work through actions::off_main or the root off_main, waited for.
Result<int> through(bool actions_wrapper, tk::Runtime& rt, velk::OnceFn<Result<int>()> work) {
  // Shared with the callback so that the promise still exists while set_value finishes, even if
  // the waiting side has already returned.
  auto promise = std::make_shared<std::promise<Result<int>>>();
  velk::OnceFn<void(Result<int>)> done = [promise](Result<int> r) { promise->set_value(std::move(r)); };
  if (actions_wrapper) {
    actions::off_main<int>(rt, std::move(work), std::move(done));
  } else {
    tk::off_main<int>(rt, std::move(work), std::move(done));
  }
  return promise->get_future().get();
}

}  // namespace

TEST(OffMain, BothWrappersPassAnswersThroughAndNameAWorkThatDied) {
  tk::Runtime rt(2, 4);
  for (bool actions_wrapper : {true, false}) {
    EXPECT_EQ(through(actions_wrapper, rt, [] { return Result<int>(7); }).value(), 7);
    EXPECT_EQ(through(actions_wrapper, rt, [] { return Result<int>(Err{"There is no app in front."}); }).error(),
              "There is no app in front.");
    const auto died = through(actions_wrapper, rt, []() -> Result<int> { throw std::runtime_error("gone"); });
    ASSERT_FALSE(died.ok());
    EXPECT_TRUE(died.error().starts_with("the action did not finish: task ")) << died.error();
    // What stands between "task " and this ending is left unchecked.
    EXPECT_TRUE(died.error().ends_with(" panicked with message \"gone\"")) << died.error();
  }
  // A sentence of the caller's own.
  auto promise = std::make_shared<std::promise<Result<int>>>();
  // An int has no what() to quote, so only the start of the sentence is compared below.
  tk::off_main<int>(
      rt, []() -> Result<int> { throw 1; }, [promise](Result<int> r) { promise->set_value(std::move(r)); },
      "the audio thread did not finish");
  const auto r = promise->get_future().get();
  EXPECT_TRUE(r.error().starts_with("the audio thread did not finish: task ")) << r.error();
}
