/*
 * Four AppleScript texts that read Mail's inbox and act on single messages in it. The inbox script
 * answers with rows split by character 30 and fields split by character 31; its ids are what the
 * other three take as their one argument. The message script answers with one record of five
 * fields, and the last two answer with a single value. A script that has no data answers with a
 * bare word such as "gone", "changed" or "no accounts", which holds no separator.
 */
#pragma once
// The Mail scripts, each a fixed text after osascript's "-e"; the id, the
// seconds, the kind and the text follow only as arguments. The inbox and
// message scripts run what Mail gives for subjects, senders and recipients
// through `clean` before joining it, so a character 30 or 31 in them cannot
// make a row or a field of its own.
#include <string_view>

#include "personal/script_clean.h"

namespace mail::scripts {

// Each property comes from its own query over the whole inbox, so the five lists match only by
// position; if their counts differ, mail moved in between and the answer is "changed". Error -1728
// leaves the lists empty and the total 0. Whether Mail runs is asked before the tell block, which
// would start it. Of 2000 matches, rows 1 to 750 and 1251 to 2000 are sent, while the head row
// still says 2000. The delimiter is set to character 30 last, because it decides how the final
// list is joined into text.
inline constexpr std::string_view kInbox = R"(on run argv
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
      set theSubject to my clean(item i of theSubjects, false)
      if theSubject is missing value then set theSubject to ""
      set theSender to my clean(item i of theSenders, false)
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
end run
)" VELK_SCRIPT_CLEAN_HANDLER;

// The body goes last and is not run through `clean`, so a character 31 in it can only fall after
// the four fields before it; a reader must stop splitting at the fifth. Recipients, the body and
// the age each have their own try block and fall back to an empty text or 0, so one unreadable
// part does not lose the message. The recipients are joined with ", " first and cleaned as one
// text. `clean` passes a missing value through unchanged, hence the later tests that make it
// empty.
inline constexpr std::string_view kMessage = R"(on run argv
  set wantedId to (item 1 of argv) as integer
  tell application "Mail"
    set theMatches to (messages of inbox whose id is wantedId)
    if (count of theMatches) is 0 then return "gone"
    set theMessage to item 1 of theMatches
    set theSubject to my clean(subject of theMessage, false)
    set theSender to my clean(sender of theMessage, false)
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
    set toLine to my clean(theTo as text, false)
  end try
  set fieldSep to character id 31
  return theSubject & fieldSep & theSender & fieldSep & (theAge as text) & fieldSep & toLine & fieldSep & theBody
end run
)" VELK_SCRIPT_CLEAN_HANDLER;

// Changes nothing in Mail: it only gives back the Message-ID, the text from which message_link
// builds a link. An id no longer in the inbox answers "gone". With one value and no separators in
// the answer, no cleaning handler is appended.
inline constexpr std::string_view kShow = R"(on run argv
  set wantedId to (item 1 of argv) as integer
  tell application "Mail"
    set theMatches to (messages of inbox whose id is wantedId)
    if (count of theMatches) is 0 then return "gone"
    return message id of (item 1 of theMatches)
  end tell
end run)";

// Opens a reply window and brings Mail to the front; the script itself sends nothing. The fixed
// word "opened" tells success apart from "gone".
inline constexpr std::string_view kReply = R"(on run argv
  set wantedId to (item 1 of argv) as integer
  tell application "Mail"
    set theMatches to (messages of inbox whose id is wantedId)
    if (count of theMatches) is 0 then return "gone"
    reply (item 1 of theMatches) with opening window
    activate
  end tell
  return "opened"
end run)";

}  // namespace mail::scripts
