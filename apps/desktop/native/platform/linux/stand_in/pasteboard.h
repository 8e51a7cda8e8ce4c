#pragma once
// Test controls of the pasteboards: one with given contents, and for the
// general one what other apps copy, what it holds, and a hook on the
// program's clearing.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/pasteboard_world.h"

namespace platform::stand_in {

// A pasteboard with given contents, as a Services entry hands over.
using PasteboardContents = world::PasteboardContents;
std::shared_ptr<Pasteboard> make_pasteboard(PasteboardContents contents);

using PasteboardItem = world::PasteboardItem;

// Another app copies: the pasteboard is cleared (one change) and holds these.
void copy_to_general(std::vector<PasteboardItem> items);
std::vector<PasteboardItem> general_items();
// Empty, with the change count at `count`.
void reset_general(int64_t count = 0);
// Runs at the start of each clearContents the program asks for, before it
// changes anything (so a test can slip a copy in); empty: none.
void on_general_clear(std::function<void()> hook);
// How many times the program cleared the pasteboard.
size_t general_clears();

}  // namespace platform::stand_in
