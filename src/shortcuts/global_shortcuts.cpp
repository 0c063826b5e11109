/*
 * Holds the process's one shared facility behind a mutex; callers get their own reference, so a
 * replaced facility lives on until the last of them lets go.
 */
#include "shortcuts/global_shortcuts.h"

#include <mutex>

namespace talvira {
namespace {

std::mutex facility_mutex;

std::shared_ptr<GlobalShortcuts>& facility() {
  static std::shared_ptr<GlobalShortcuts> installed;
  return installed;
}

}  // namespace

std::shared_ptr<GlobalShortcuts> global_shortcuts() {
  std::lock_guard lock(facility_mutex);
  return facility();
}

void install_global_shortcuts(std::shared_ptr<GlobalShortcuts> installed) {
  std::shared_ptr<GlobalShortcuts> previous;
  {
    std::lock_guard lock(facility_mutex);
    previous = std::exchange(facility(), std::move(installed));
  }
  // `previous` stops here, outside the lock.
}

}  // namespace talvira
