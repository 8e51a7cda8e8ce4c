#pragma once
// The handler that the Mail, Things and Notes scripts append to their text:
// `my clean(value, rowsOnly)` gives a text with every character 30 (and,
// unless `rowsOnly`, every character 31) replaced by one space, a list with
// each item so cleaned, and any other value unchanged. The apps' texts are
// joined raw with those separators, so a name or subject holding one would
// otherwise add a row or shift the fields. It puts back the text item
// delimiters it found, also when it fails.
//
// Written as a literal that follows a script's "end run" and its line feed.
#define VELK_SCRIPT_CLEAN_HANDLER                                          \
  "\non clean(theValue, rowsOnly)\n"                                       \
  "  if class of theValue is list then\n"                                  \
  "    set cleaned to {}\n"                                                \
  "    repeat with anItem in theValue\n"                                   \
  "      set end of cleaned to my clean(contents of anItem, rowsOnly)\n"   \
  "    end repeat\n"                                                       \
  "    return cleaned\n"                                                   \
  "  end if\n"                                                             \
  "  if class of theValue is not text then return theValue\n"              \
  "  set savedDelimiters to AppleScript's text item delimiters\n"          \
  "  try\n"                                                                \
  "    set theBreaks to {character id 30}\n"                               \
  "    if not rowsOnly then set end of theBreaks to character id 31\n"     \
  "    repeat with theBreak in theBreaks\n"                                \
  "      set AppleScript's text item delimiters to contents of theBreak\n" \
  "      set thePieces to text items of theValue\n"                        \
  "      set AppleScript's text item delimiters to \" \"\n"                \
  "      set theValue to thePieces as text\n"                              \
  "    end repeat\n"                                                       \
  "  on error errText number errNumber\n"                                  \
  "    set AppleScript's text item delimiters to savedDelimiters\n"        \
  "    error errText number errNumber\n"                                   \
  "  end try\n"                                                            \
  "  set AppleScript's text item delimiters to savedDelimiters\n"          \
  "  return theValue\n"                                                    \
  "end clean"
