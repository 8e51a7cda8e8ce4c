/*
 * Reads and changes to-dos in Things through AppleScript. Both reading scripts answer in one
 * shape: records parted by character 30, and each to-do as six fields parted by character 31, in
 * the order list, id, title, due, when, notes. Times leave as whole seconds from the moment the
 * script took the date, so no date text in the person's locale has to be read back. The three
 * changing scripts answer a single plain text, so they carry no cleaning handler.
 */
#pragma once
// The Things scripts, each a fixed text after osascript's "-e"; the person's
// values follow only as arguments. The reading scripts run project, area and
// to-do names through `clean` (and notes with character 30 only) before
// joining them, so a name cannot add a record or shift the fields.
#include <string_view>

#include "personal/script_clean.h"

namespace things::scripts {

// Takes the kind, the name and the most open to-dos per list. The first two records hold the
// project names and the area names, and the to-do rows follow. Each property is read for the whole
// list at once and matched by index; the limit counts only open to-dos, not those skipped. Notes
// stand last because they may still hold character 31: whatever follows the fifth separator is
// notes. A due date six hours ahead gives 21600, a missing one an empty field. With "all", a to-do
// found in two of the four lists gives two rows.
inline constexpr std::string_view kOpen = R"(on run argv
  set theKind to item 1 of argv
  set theName to item 2 of argv
  set perList to (item 3 of argv) as integer
  set fieldSep to character id 31
  set rightNow to current date
  tell application "Things3"
    set projectNames to my clean(name of projects, false)
    set areaNames to my clean(name of areas, false)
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
          set theNote to my clean(item i of theNotes, true)
          if theNote is missing value then set theNote to ""
          set end of theRows to listName & fieldSep & (item i of theIds) & fieldSep & (my clean(item i of theNames, false)) & fieldSep & dueText & fieldSep & whenText & fieldSep & theNote
        end if
      end repeat
    end tell
  end repeat
  set AppleScript's text item delimiters to character id 30
  return theRows as text
end run
)" VELK_SCRIPT_CLEAN_HANDLER;

// Takes the seconds to look back and applies only that lower bound. Rows keep the six fields of
// kOpen, but no name records come first; due and notes stay empty and the completion time takes
// the fifth place, so a to-do ticked off an hour ago gives -3600. Only completion dates are read
// for the whole list; id and name are asked for matches alone. Today is searched too, since a
// completed to-do can stay there until it is logged.
inline constexpr std::string_view kDone = R"(on run argv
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
            set end of theRows to listName & fieldSep & (id of oneToDo) & fieldSep & (my clean(name of oneToDo, false)) & fieldSep & "" & fieldSep & (((doneAt - rightNow) as integer) as text) & fieldSep & ""
          end if
        end if
      end repeat
    end tell
  end repeat
  set AppleScript's text item delimiters to character id 30
  return theRows as text
end run
)" VELK_SCRIPT_CLEAN_HANDLER;

// Takes year, month, day, title, notes and list, in that order; a year of 0 leaves the to-do
// unscheduled. A project wins over an area of the same name, and both win over the built-in lists.
// A name that fits none is no error: the to-do is still made and the answer stays "Inbox".
inline constexpr std::string_view kAdd = R"(on run argv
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
end run)";

// The day goes to 1 before year and month change, because a day the new month lacks rolls over. On
// 31 January, setting February first would land in March, and a move to 15 February would end on
// 15 March.
inline constexpr std::string_view kMove = R"(on run argv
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
end run)";

// Answers the to-do's name, read after the status is set, so a name coming back means the change
// went through.
inline constexpr std::string_view kComplete = R"(on run argv
  set theId to item 1 of argv
  tell application "Things3"
    set theToDo to to do id theId
    set status of theToDo to completed
    return name of theToDo
  end tell
end run)";

}  // namespace things::scripts
