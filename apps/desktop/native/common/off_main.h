#pragma once
// The blocking-pool wrapper of the feature modules: the root off_main with
// the same sentence when the work dies.
#include "toolkit/runtime.h"

namespace actions {

template <class T>
void off_main(tk::Runtime& rt, velk::OnceFn<velk::Result<T>()> work, velk::OnceFn<void(velk::Result<T>)> done) {
  tk::off_main<T>(rt, std::move(work), std::move(done), std::string(tk::kDidNotFinish));
}

}  // namespace actions
