/*
 * Holds the AppleScript sources sent to osascript to their expected texts. Scripts that return
 * several fields pass some of them through a clean handler; the first test strips the handler and
 * its calls, compares the rest with a plain copy kept here, and counts the calls so that a dropped
 * or bare one shows. The second test compares the scripts that return a single value letter for
 * letter. A change to a script's logic therefore has to be made in its copy too, and a new clean
 * call raises the count in the table.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "personal/mail_scripts.h"
#include "personal/notes_scripts.h"
#include "personal/things_scripts.h"

namespace {

// The scripts as the apps' own texts, before the separators were cleaned.
constexpr std::string_view kPlainInbox = R"(on run argv
  set secondsBack to (item 1 of argv) as integer
  set theFilter to item 2 of argv
  set theWanted to item 3 of argv
  set wasRunning to application "Mail" is running
  set cutoff to (current date) - secondsBack
  set theIds to {}
  set theSubjects to {}
  set theSenders to {}
  set theDates to {}
  set theReads to {}
  tell application "Mail"
    if (count of accounts) is 0 then return "no accounts"
    set unreadAll to unread count of inbox
    try
      if theFilter is "new" then
        set theIds to id of (messages of inbox whose read status is false and date received > cutoff)
        set theSubjects to subject of (messages of inbox whose read status is false and date received > cutoff)
        set theSenders to sender of (messages of inbox whose read status is false and date received > cutoff)
        set theDates to date received of (messages of inbox whose read status is false and date received > cutoff)
        set theReads to read status of (messages of inbox whose read status is false and date received > cutoff)
      else if theFilter is "from" then
        set theIds to id of (messages of inbox whose date received > cutoff and sender contains theWanted)
        set theSubjects to subject of (messages of inbox whose date received > cutoff and sender contains theWanted)
        set theSenders to sender of (messages of inbox whose date received > cutoff and sender contains theWanted)
        set theDates to date received of (messages of inbox whose date received > cutoff and sender contains theWanted)
        set theReads to read status of (messages of inbox whose date received > cutoff and sender contains theWanted)
      else if theFilter is "about" then
        set theIds to id of (messages of inbox whose date received > cutoff and subject contains theWanted)
        set theSubjects to subject of (messages of inbox whose date received > cutoff and subject contains theWanted)
        set theSenders to sender of (messages of inbox whose date received > cutoff and subject contains theWanted)
        set theDates to date received of (messages of inbox whose date received > cutoff and subject contains theWanted)
        set theReads to read status of (messages of inbox whose date received > cutoff and subject contains theWanted)
      else
        set theIds to id of (messages of inbox whose date received > cutoff)
        set theSubjects to subject of (messages of inbox whose date received > cutoff)
        set theSenders to sender of (messages of inbox whose date received > cutoff)
        set theDates to date received of (messages of inbox whose date received > cutoff)
        set theReads to read status of (messages of inbox whose date received > cutoff)
      end if
    on error number -1728
      -- Nothing matched.
    end try
  end tell
  set total to count of theIds
  if (count of theSubjects) is not total or (count of theSenders) is not total or (count of theDates) is not total or (count of theReads) is not total then return "changed"
  set rightNow to current date
  set fieldSep to character id 31
  set theRows to {(unreadAll as text) & fieldSep & (total as text) & fieldSep & (wasRunning as text)}
  repeat with i from 1 to total
    if total <= 1500 or i <= 750 or i > total - 750 then
      set theSubject to item i of theSubjects
      if theSubject is missing value then set theSubject to ""
      set theSender to item i of theSenders
      if theSender is missing value then set theSender to ""
      set theAge to 0
      try
        set theAge to (rightNow - (item i of theDates)) as integer
      end try
      set end of theRows to ((item i of theIds) as text) & fieldSep & theSubject & fieldSep & theSender & fieldSep & (theAge as text) & fieldSep & ((item i of theReads) as text)
    end if
  end repeat
  set AppleScript's text item delimiters to character id 30
  return theRows as text
end run)";

// Returns gone when the inbox has no message with the id, otherwise subject, sender, age in
// seconds, recipients and body, joined by character 31. Recipients, body and age are each read in
// a try of their own, so one that fails leaves an empty text or 0 and the rest still comes back.
// The comma delimiter turns the list of recipients into one line; the fields are then joined with
// &, which the delimiter does not affect.
constexpr std::string_view kPlainMessage = R"(on run argv
  set wantedId to (item 1 of argv) as integer
  tell application "Mail"
    set theMatches to (messages of inbox whose id is wantedId)
    if (count of theMatches) is 0 then return "gone"
    set theMessage to item 1 of theMatches
    set theSubject to subject of theMessage
    set theSender to sender of theMessage
    set theDate to date received of theMessage
    set theTo to {}
    try
      set theTo to address of every to recipient of theMessage
    end try
    set theBody to ""
    try
      set theBody to (content of theMessage) as text
    end try
  end tell
  if theSubject is missing value then set theSubject to ""
  if theSender is missing value then set theSender to ""
  if theBody is missing value then set theBody to ""
  set theAge to 0
  try
    set theAge to ((current date) - theDate) as integer
  end try
  set toLine to ""
  try
    set AppleScript's text item delimiters to ", "
    set toLine to theTo as text
  end try
  set fieldSep to character id 31
  return theSubject & fieldSep & theSender & fieldSep & (theAge as text) & fieldSep & toLine & fieldSep & theBody
end run)";

// The first argument picks any or all, the others are one to three words. A word not given is
// filled with the first, so both conditions can name three: with budget alone, w1, w2 and w3 are
// all budget and the matches stay the same. The count is taken before the loop and covers all
// matches, while rows stop at six, so a count of 9 comes with six rows. A locked note is sent
// without its text. The timeout of 35 seconds lies under the 40 seconds that the notes tests
// expect for the run.
constexpr std::string_view kPlainNotesSearch = R"(on run argv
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
          set theText to plaintext of theNote
          if (length of theText) > 8000 then set theText to text 1 thru 8000 of theText
        end if
        set theFolder to ""
        try
          set theFolder to name of container of theNote
        end try
        set theAge to ((current date) - (modification date of theNote)) as integer
        set out to out & rowBreak & (id of theNote) & fieldBreak & (name of theNote) & fieldBreak & theFolder & fieldBreak & theAge & fieldBreak & isLocked & fieldBreak & theText
      end repeat
    end tell
  end timeout
  return out
end run)";

// The first record has the project names and the second the area names, each joined by character
// 31; to-dos follow. The delimiter has to be 31 while the name lists turn into text and 30 only
// when the records are joined at the end. Each property is fetched as a whole list, and index i
// picks the same to-do in all of them. Only open to-dos count toward perList. Dates go out as
// seconds from one rightNow, so a deadline an hour ago reads -3600, and a missing date is an empty
// field.
constexpr std::string_view kPlainThingsOpen = R"(on run argv
  set theKind to item 1 of argv
  set theName to item 2 of argv
  set perList to (item 3 of argv) as integer
  set fieldSep to character id 31
  set rightNow to current date
  tell application "Things3"
    set projectNames to name of projects
    set areaNames to name of areas
  end tell
  set AppleScript's text item delimiters to fieldSep
  set theRows to {projectNames as text, areaNames as text}
  if theKind is "all" then
    set wanted to {"Today", "Inbox", "Upcoming", "Anytime"}
  else
    set wanted to {theName}
  end if
  repeat with oneName in wanted
    set listName to contents of oneName
    tell application "Things3"
      if theKind is "project" then
        set theToDos to a reference to to dos of project listName
      else if theKind is "area" then
        set theToDos to a reference to to dos of area listName
      else
        set theToDos to a reference to to dos of list listName
      end if
      set theStates to status of theToDos
      set theIds to id of theToDos
      set theNames to name of theToDos
      set theDue to due date of theToDos
      set theWhen to activation date of theToDos
      set theNotes to notes of theToDos
      set kept to 0
      repeat with i from 1 to count of theIds
        if kept is not less than perList then exit repeat
        if item i of theStates is open then
          set kept to kept + 1
          set dueText to ""
          if item i of theDue is not missing value then set dueText to (((item i of theDue) - rightNow) as integer) as text
          set whenText to ""
          if item i of theWhen is not missing value then set whenText to (((item i of theWhen) - rightNow) as integer) as text
          set theNote to item i of theNotes
          if theNote is missing value then set theNote to ""
          set end of theRows to listName & fieldSep & (item i of theIds) & fieldSep & (item i of theNames) & fieldSep & dueText & fieldSep & whenText & fieldSep & theNote
        end if
      end repeat
    end tell
  end repeat
  set AppleScript's text item delimiters to character id 30
  return theRows as text
end run)";

// Rows have the same six fields as the open to-dos, with the deadline left empty and the
// completion moment in the start field: a to-do done 90 seconds ago sends -90. No name records
// lead the answer, so nothing done gives an empty text. The completion dates come as one list; id
// and name are then asked for only inside the look-back, by the place i in the list. A to-do found
// in both lists gives two rows.
constexpr std::string_view kPlainThingsDone = R"(on run argv
  set secondsBack to (item 1 of argv) as integer
  set rightNow to current date
  set fromDate to rightNow - secondsBack
  set fieldSep to character id 31
  set theRows to {}
  repeat with oneName in {"Logbook", "Today"}
    set listName to contents of oneName
    tell application "Things3"
      set doneDates to completion date of to dos of list listName
      repeat with i from 1 to count of doneDates
        set doneAt to item i of doneDates
        if doneAt is not missing value then
          if doneAt is greater than or equal to fromDate then
            set oneToDo to to do i of list listName
            set end of theRows to listName & fieldSep & (id of oneToDo) & fieldSep & (name of oneToDo) & fieldSep & "" & fieldSep & (((doneAt - rightNow) as integer) as text) & fieldSep & ""
          end if
        end if
      end repeat
    end tell
  end repeat
  set AppleScript's text item delimiters to character id 30
  return theRows as text
end run)";

// A script without its `clean` handler and with each `my clean(x, flag)`
// call unwrapped to its `x`.
std::string unwrapped(std::string_view script) {
  std::string s(script);
  // The handler has to be the last thing in the script, since the erase below takes everything
  // from here on. The blank line before it is part of the search, so what remains ends in end run
  // like the plain copies.
  const size_t handler = s.find("\n\non clean(theValue, rowsOnly)\n");
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
  // string. The erase needs its own check for that reason: erasing at npos would throw.
  EXPECT_NE(handler, std::string::npos);
  EXPECT_TRUE(s.ends_with("\nend clean"));
  if (handler != std::string::npos) s.erase(handler);
  // The lazy match ends at the first true or false flag, so an x with brackets of its own comes
  // out whole: my clean((item 1 of theList), true) becomes (item 1 of theList). A dot does not
  // match a line break, so each call has to stand on one line.
  return std::regex_replace(s, std::regex(R"(my clean\((.+?), (true|false)\))"), "$1");
}

size_t count(std::string_view s, std::string_view piece) {
  size_t n = 0;
  for (size_t at = s.find(piece); at != std::string_view::npos; at = s.find(piece, at + 1)) ++n;
  return n;
}

struct Script {
  const char* name;
  std::string_view sent, plain;
  // Calls in the body of the script, without the one the handler makes to itself.
  size_t calls;
};

TEST(ScriptTexts, CleaningIsTheOnlyChange) {
  // The counts are needed beside the comparison, as a script whose fields lost their clean calls
  // would still unwrap to the same plain text.
  for (const auto& s : {Script{"inbox", mail::scripts::kInbox, kPlainInbox, 2},
                        Script{"message", mail::scripts::kMessage, kPlainMessage, 3},
                        Script{"notes search", notes::scripts::kSearch, kPlainNotesSearch, 3},
                        Script{"things open", things::scripts::kOpen, kPlainThingsOpen, 4},
                        Script{"things done", things::scripts::kDone, kPlainThingsDone, 1}}) {
    EXPECT_EQ(unwrapped(s.sent), s.plain) << s.name;
    // The handler's own recursive call aside.
    EXPECT_EQ(count(s.sent, "my clean("), s.calls + 1) << s.name;
    // The piece with a leading space also matches the on clean( line of the handler, hence one
    // more: the inbox script with 2 calls has 3 with my and 4 in this count. Inside a tell block a
    // bare call would go to the application instead of the script.
    EXPECT_EQ(count(s.sent, " clean("), s.calls + 2) << s.name << ": every call goes through `my`";
    EXPECT_FALSE(s.sent.ends_with("\n")) << s.name;
  }
}

// These return a single value, so their answers have no field or row breaks that a text could be
// mistaken for.
TEST(ScriptTexts, ScriptsWithoutAppTextsAreSentAsTheyAre) {
  // The number passed in finds the message in the inbox; what comes back is its message id, a
  // separate text and not that number.
  EXPECT_EQ(mail::scripts::kShow, R"(on run argv
  set wantedId to (item 1 of argv) as integer
  tell application "Mail"
    set theMatches to (messages of inbox whose id is wantedId)
    if (count of theMatches) is 0 then return "gone"
    return message id of (item 1 of theMatches)
  end tell
end run)");
  // The day is set to 1 before year and month because the date starts as today: on 31 January,
  // setting the month to February would spill into March. A year of 0 means no day. A project wins
  // over an area of the same name, and both win over Today, Anytime and Someday. With any other
  // name the to-do is still made, no move follows and the answer stays Inbox.
  EXPECT_EQ(things::scripts::kAdd, R"(on run argv
  set theYear to (item 1 of argv) as integer
  set theMonth to (item 2 of argv) as integer
  set theDay to (item 3 of argv) as integer
  set theTitle to item 4 of argv
  set theNotes to item 5 of argv
  set theList to item 6 of argv
  set wentTo to "Inbox"
  tell application "Things3"
    if theList is not "" and (exists project theList) then
      set newToDo to make new to do with properties {name:theTitle, notes:theNotes} at beginning of project theList
      set wentTo to theList
    else if theList is not "" and (exists area theList) then
      set newToDo to make new to do with properties {name:theTitle, notes:theNotes} at beginning of area theList
      set wentTo to theList
    else
      set newToDo to make new to do with properties {name:theTitle, notes:theNotes}
      if theList is in {"Today", "Anytime", "Someday"} then
        move newToDo to list theList
        set wentTo to theList
      end if
    end if
  end tell
  if theYear > 0 then
    set theDate to current date
    set day of theDate to 1
    set year of theDate to theYear
    set month of theDate to theMonth
    set day of theDate to theDay
    set time of theDate to 0
    tell application "Things3" to schedule newToDo for theDate
  end if
  return wentTo
end run)");
  // The id comes first here, whereas the script that adds takes the date first. A day past the end
  // of the month is carried over: 30 February 2026 becomes 2 March.
  EXPECT_EQ(things::scripts::kMove, R"(on run argv
  set theId to item 1 of argv
  set theDate to current date
  set day of theDate to 1
  set year of theDate to (item 2 of argv) as integer
  set month of theDate to (item 3 of argv) as integer
  set day of theDate to (item 4 of argv) as integer
  set time of theDate to 0
  tell application "Things3"
    set theToDo to to do id theId
    schedule theToDo for theDate
    return name of theToDo
  end tell
end run)");
  EXPECT_EQ(things::scripts::kComplete, R"(on run argv
  set theId to item 1 of argv
  tell application "Things3"
    set theToDo to to do id theId
    set status of theToDo to completed
    return name of theToDo
  end tell
end run)");
  // The reply is opened in a window and left there; no send follows. The answer tells a message
  // that is gone from a reply that was opened.
  EXPECT_EQ(mail::scripts::kReply, R"(on run argv
  set wantedId to (item 1 of argv) as integer
  tell application "Mail"
    set theMatches to (messages of inbox whose id is wantedId)
    if (count of theMatches) is 0 then return "gone"
    reply (item 1 of theMatches) with opening window
    activate
  end tell
  return "opened"
end run)");
}

}  // namespace
