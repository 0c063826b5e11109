#include "local_service/engines/whisper/workers.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace local_service::whisper {
namespace {

class Workers {
 public:
  explicit Workers(int threads) {
    for (int i = 1; i < threads; ++i) std::thread([this] { work(); }).detach();
    size_ = std::max(1, threads);
  }

  int size() const { return size_; }

  void run(int count, const std::function<void(int)>& task) {
    std::unique_lock busy(run_mutex_, std::try_to_lock);
    if (size_ == 1 || count == 1 || !busy.owns_lock()) {
      for (int i = 0; i < count; ++i) task(i);
      return;
    }
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      task_ = &task;
      count_ = count;
      done_ = 0;
      generation = ++generation_;
      next_.store(generation << 32);
    }
    wake_.notify_all();
    const int mine = take_all(task, count, generation);
    std::unique_lock lock(mutex_);
    done_ += mine;
    finished_.wait(lock, [&] { return done_ == count_; });
    task_ = nullptr;
  }

 private:
  // Takes the tasks of one run until none is left; a worker that comes late, when its run
  // is over and another has begun, takes none of the other's.
  int take_all(const std::function<void(int)>& task, int count, std::uint64_t generation) {
    int ran = 0;
    std::uint64_t claim = next_.load();
    while ((claim >> 32) == generation && static_cast<int>(claim & 0xffffffffU) < count) {
      if (!next_.compare_exchange_weak(claim, claim + 1)) continue;
      task(static_cast<int>(claim & 0xffffffffU));
      ++ran;
      claim = next_.load();
    }
    return ran;
  }

  void work() {
    std::uint64_t seen = 0;
    while (true) {
      const std::function<void(int)>* task = nullptr;
      int count = 0;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        task = task_;
        count = count_;
      }
      if (task == nullptr) continue;
      const int ran = take_all(*task, count, seen);
      std::lock_guard lock(mutex_);
      if (generation_ != seen) continue;  // its run ended without this worker
      done_ += ran;
      if (done_ == count_) finished_.notify_all();
    }
  }

  int size_ = 1;
  std::mutex run_mutex_;  // one split loop at a time
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::uint64_t generation_ = 0;
  const std::function<void(int)>* task_ = nullptr;
  int count_ = 0;
  std::atomic<std::uint64_t> next_{0};  // the run's generation, then the next task's index
  int done_ = 0;
};

std::mutex g_setting;
int g_threads = 2;
Workers* g_workers = nullptr;  // made on first use, never destroyed: its threads live with the process

Workers& workers() {
  std::lock_guard lock(g_setting);
  if (g_workers == nullptr) {
    openblas_set_num_threads(1);
    g_workers = new Workers(g_threads);  // NOLINT(cppcoreguidelines-owning-memory): lives with the process
  }
  return *g_workers;
}

}  // namespace

void set_compute_threads(int threads) {
  std::lock_guard lock(g_setting);
  if (g_workers == nullptr) g_threads = std::clamp(threads, 1, 64);
}

int compute_threads() { return workers().size(); }

void run_tasks(int count, const std::function<void(int)>& task) {
  if (count <= 0) return;
  workers().run(count, task);
}

}  // namespace local_service::whisper
