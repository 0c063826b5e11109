#pragma once
// One connection to the X server named by DISPLAY, used by one thread at a time and closed
// when the object goes. X protocol errors on it are recorded for `take_error` instead of
// reaching the process-wide handler (whose default ends the process); errors on other
// connections, GTK's included, still go to the handler that was there before.
#include <memory>

struct _XDisplay;

namespace talvira {

class X11Display {
 public:
  // Nothing when the server cannot be reached.
  static std::unique_ptr<X11Display> open();
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  _XDisplay* get() const { return display_; }
  // Waits until the server has handled every request sent so far, then returns the code of
  // the first error since the last call (0: none) and forgets it.
  int sync_and_take_error();

 private:
  explicit X11Display(_XDisplay* display) : display_(display) {}
  _XDisplay* display_;
};

}  // namespace talvira
