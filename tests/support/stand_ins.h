#pragma once
// Every stand-in and test control back to its starting state. The tests' main
// runs it before each test, so no fixture resets them by hand; a fixture
// sets only the scene it needs.
namespace stand_in {

void reset_all();

}  // namespace stand_in
