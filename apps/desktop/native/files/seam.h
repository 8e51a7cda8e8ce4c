#pragma once
// The one seam of the file actions: a hook called after a free name was
// looked up and before the write that uses it, where another program could
// take the name. The program leaves it empty; the test controls in
// stand_in/seam.h fill it.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace files::seam {

// Gets the folder's descriptor and the name about to be written there.
using Hook = std::function<void(int folder, const std::string& name)>;

struct Slot {
  std::mutex mu;
  std::shared_ptr<const Hook> hook;
};

// Never destroyed: pool threads may still be writing at exit.
Slot& slot();

// Runs the hook, if there is one.
void before_write(int folder, const std::string& name);

}  // namespace files::seam
