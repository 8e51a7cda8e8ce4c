#pragma once
// The Notes search script, a fixed text after osascript's "-e"; the mode and
// the words follow only as arguments. Each note's name and folder go through
// `clean`, and its text with character 30 only, so a note cannot add rows of
// its own to the answer.
#include <string_view>

#include "personal/script_clean.h"

namespace notes::scripts {

inline constexpr std::string_view kSearch = R"(on run argv
  set fieldBreak to (ASCII character 31)
  set rowBreak to (ASCII character 30)
  set theCount to count of argv
  set anyWord to (item 1 of argv) is "any"
  with timeout of 35 seconds
    tell application id "com.apple.Notes"
      set w1 to item 2 of argv
      set w2 to w1
      set w3 to w1
      if theCount > 2 then set w2 to item 3 of argv
      if theCount > 3 then set w3 to item 4 of argv
      try
        if anyWord then
          set theMatches to (notes whose name contains w1 or plaintext contains w1 or name contains w2 or plaintext contains w2 or name contains w3 or plaintext contains w3)
        else
          set theMatches to (notes whose (name contains w1 or plaintext contains w1) and (name contains w2 or plaintext contains w2) and (name contains w3 or plaintext contains w3))
        end if
      on error
        -- A Notes that will not search the words: the titles alone.
        if anyWord then
          set theMatches to (notes whose name contains w1 or name contains w2 or name contains w3)
        else
          set theMatches to (notes whose name contains w1 and name contains w2 and name contains w3)
        end if
      end try
      set out to (count of theMatches) as text
      set shown to 0
      repeat with theNote in theMatches
        if shown is 6 then exit repeat
        set shown to shown + 1
        set isLocked to password protected of theNote
        set theText to ""
        if not isLocked then
          set theText to my clean(plaintext of theNote, true)
          if (length of theText) > 8000 then set theText to text 1 thru 8000 of theText
        end if
        set theFolder to ""
        try
          set theFolder to my clean(name of container of theNote, false)
        end try
        set theAge to ((current date) - (modification date of theNote)) as integer
        set out to out & rowBreak & (id of theNote) & fieldBreak & (my clean(name of theNote, false)) & fieldBreak & theFolder & fieldBreak & theAge & fieldBreak & isLocked & fieldBreak & theText
      end repeat
    end tell
  end timeout
  return out
end run
)" VELK_SCRIPT_CLEAN_HANDLER;

}  // namespace notes::scripts
